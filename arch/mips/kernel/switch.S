/*
 * resume(prev, next, next's thread_info): the register switch between two tasks. Saves the
 * callee-saved registers, sp, fp, ra and Status in prev's thread_struct, loads next's, points gp
 * and this CPU's kernelsp at next's stack, and returns prev (in v0) on next's stack at next's
 * saved return address. The caller saves the FPU and DSP state first (the switch sequence).
 */
#include <asm/asm-offsets.h>
#include <asm/regdef.h>
#include <asm/thread_info_offsets.h>

	.text
	.set	noreorder

	.align	5
	.globl	resume
	.ent	resume
resume:
	mfc0	t1, $12
	sw	t1, THREAD_STATUS(a0)
	sw	s0, THREAD_REG16(a0)
	sw	s1, THREAD_REG17(a0)
	sw	s2, THREAD_REG18(a0)
	sw	s3, THREAD_REG19(a0)
	sw	s4, THREAD_REG20(a0)
	sw	s5, THREAD_REG21(a0)
	sw	s6, THREAD_REG22(a0)
	sw	s7, THREAD_REG23(a0)
	sw	sp, THREAD_REG29(a0)
	sw	$30, THREAD_REG30(a0)
	sw	ra, THREAD_REG31(a0)

	move	gp, a2
	lw	s0, THREAD_REG16(a1)
	lw	s1, THREAD_REG17(a1)
	lw	s2, THREAD_REG18(a1)
	lw	s3, THREAD_REG19(a1)
	lw	s4, THREAD_REG20(a1)
	lw	s5, THREAD_REG21(a1)
	lw	s6, THREAD_REG22(a1)
	lw	s7, THREAD_REG23(a1)
	lw	sp, THREAD_REG29(a1)
	lw	$30, THREAD_REG30(a1)
	lw	ra, THREAD_REG31(a1)

	/* This CPU's kernelsp: its slot is Context >> 23 (the CPU number times 4). */
	addiu	t0, gp, THREAD_SIZE - 32
	mfc0	t1, $4
	srl	t1, t1, 23
	lui	t2, %hi(kernelsp)
	addu	t2, t2, t1
	sw	t0, %lo(kernelsp)(t2)

	/* The interrupt mask and enable stay the CPU's; every other bit is next's. */
	mfc0	t1, $12
	li	a3, 0xff01
	and	t1, t1, a3
	lw	a2, THREAD_STATUS(a1)
	nor	a3, zero, a3
	and	a2, a2, a3
	or	a2, a2, t1
	mtc0	a2, $12
	ehb
	jr	ra
	move	v0, a0
	.end	resume
