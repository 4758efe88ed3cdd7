/*
 * Building and restoring the exception frame (struct pt_regs, <asm/ptrace.h>) in assembly.
 *
 * Before the frame exists only k0 and k1 may be used. An exception came from kernel mode
 * exactly when Status.CU0 was set: the frame then goes just below the interrupted stack
 * pointer; from user mode it goes below this CPU's kernelsp word (CPU number in Context bits
 * 31..25, so Context >> 23 is the word's byte offset).
 */
#pragma once

#include <asm/ptrace.h>
#include <asm/regdef.h>
#include <asm/thread_info_offsets.h>

/* The partial save: what the system-call entry needs. Leaves gp = current thread_info. */
	.macro	SAVE_SOME
	.set	push
	.set	noat
	.set	noreorder
	mfc0	k0, $12
	sll	k0, k0, 3		/* CU0 into the sign bit */
	bltz	k0, 8f
	move	k1, sp
	mfc0	k1, $4			/* Context */
	srl	k1, k1, 23
	lui	k0, %hi(kernelsp)
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
8:	move	k0, sp
	addiu	sp, k1, -PT_SIZE
	sw	k0, PT_R(29)(sp)
	sw	v1, PT_R(3)(sp)
	sw	zero, PT_R(0)(sp)
	mfc0	v1, $12
	sw	v0, PT_R(2)(sp)
	sw	v1, PT_STATUS(sp)
	sw	a0, PT_R(4)(sp)
	mfc0	v1, $13
	sw	a1, PT_R(5)(sp)
	sw	v1, PT_CAUSE(sp)
	sw	a2, PT_R(6)(sp)
	mfc0	v1, $14
	sw	a3, PT_R(7)(sp)
	sw	v1, PT_EPC(sp)
	sw	t9, PT_R(25)(sp)
	sw	gp, PT_R(28)(sp)
	sw	ra, PT_R(31)(sp)
	ori	gp, sp, THREAD_MASK
	xori	gp, gp, THREAD_MASK
	.set	pop
	.endm

	.macro	SAVE_AT
	.set	push
	.set	noat
	sw	$1, PT_R(1)(sp)
	.set	pop
	.endm

	.macro	SAVE_TEMP
	mfhi	v1
	sw	t0, PT_R(8)(sp)
	sw	t1, PT_R(9)(sp)
	sw	v1, PT_HI(sp)
	mflo	v1
	sw	t2, PT_R(10)(sp)
	sw	t3, PT_R(11)(sp)
	sw	v1, PT_LO(sp)
	sw	t4, PT_R(12)(sp)
	sw	t5, PT_R(13)(sp)
	sw	t6, PT_R(14)(sp)
	sw	t7, PT_R(15)(sp)
	sw	t8, PT_R(24)(sp)
	.endm

	.macro	SAVE_STATIC
	sw	s0, PT_R(16)(sp)
	sw	s1, PT_R(17)(sp)
	sw	s2, PT_R(18)(sp)
	sw	s3, PT_R(19)(sp)
	sw	s4, PT_R(20)(sp)
	sw	s5, PT_R(21)(sp)
	sw	s6, PT_R(22)(sp)
	sw	s7, PT_R(23)(sp)
	sw	$30, PT_R(30)(sp)
	.endm

	.macro	SAVE_ALL
	SAVE_SOME
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

	.macro	RESTORE_TEMP
	lw	t8, PT_LO(sp)
	mtlo	t8
	lw	t8, PT_HI(sp)
	mthi	t8
	lw	t0, PT_R(8)(sp)
	lw	t1, PT_R(9)(sp)
	lw	t2, PT_R(10)(sp)
	lw	t3, PT_R(11)(sp)
	lw	t4, PT_R(12)(sp)
	lw	t5, PT_R(13)(sp)
	lw	t6, PT_R(14)(sp)
	lw	t7, PT_R(15)(sp)
	lw	t8, PT_R(24)(sp)
	.endm

	.macro	RESTORE_AT
	.set	push
	.set	noat
	lw	$1, PT_R(1)(sp)
	.set	pop
	.endm

	.macro	RESTORE_STATIC
	lw	s0, PT_R(16)(sp)
	lw	s1, PT_R(17)(sp)
	lw	s2, PT_R(18)(sp)
	lw	s3, PT_R(19)(sp)
	lw	s4, PT_R(20)(sp)
	lw	s5, PT_R(21)(sp)
	lw	s6, PT_R(22)(sp)
	lw	s7, PT_R(23)(sp)
	lw	$30, PT_R(30)(sp)
	.endm

/*
 * Status for the return: kernel mode with interrupts off first; then CU1, FR and the interrupt
 * mask from the live Status (they follow changes made in the kernel), everything else (EXL,
 * the user-mode bit, IE of the interrupted context) from the frame.
 */
	.macro	RESTORE_SOME
	.set	push
	.set	noreorder
	mfc0	a0, $12
	ori	a0, a0, 0x1f
	xori	a0, a0, 0x1f
	mtc0	a0, $12
	ehb
	li	v1, (ST0_CU1 | ST0_FR | ST0_IM)
	and	a0, a0, v1
	lw	v0, PT_STATUS(sp)
	nor	v1, zero, v1
	and	v0, v0, v1
	or	v0, v0, a0
	mtc0	v0, $12
	ehb
	lw	v1, PT_EPC(sp)
	mtc0	v1, $14
	lw	ra, PT_R(31)(sp)
	lw	gp, PT_R(28)(sp)
	lw	t9, PT_R(25)(sp)
	lw	a3, PT_R(7)(sp)
	lw	a2, PT_R(6)(sp)
	lw	a1, PT_R(5)(sp)
	lw	a0, PT_R(4)(sp)
	lw	v1, PT_R(3)(sp)
	lw	v0, PT_R(2)(sp)
	.set	pop
	.endm

	.macro	RESTORE_SP_AND_RET
	.set	push
	.set	noreorder
	lw	sp, PT_R(29)(sp)
	eret
	.set	pop
	.endm

/* Kernel mode, interrupts off (clears IE, EXL, ERL and KSU; sets CU0). */
	.macro	CLI
	mfc0	t0, $12
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, $12
	ehb
	.endm

/* Kernel mode, interrupts on. */
	.macro	STI
	mfc0	t0, $12
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, $12
	ehb
	.endm

/* Kernel mode, interrupt enable as in the interrupted context. */
	.macro	KMODE
	mfc0	t0, $12
	li	t1, ST0_CU0 | 0x1e
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, $12
	ehb
	.endm

/* Interrupts off without touching anything else (the return paths). */
	.macro	LOCAL_IRQ_DISABLE
	mfc0	t0, $12
	ori	t0, t0, 1
	xori	t0, t0, 1
	mtc0	t0, $12
	ehb
	.endm

	.macro	LOCAL_IRQ_ENABLE
	mfc0	t0, $12
	ori	t0, t0, 1
	mtc0	t0, $12
	ehb
	.endm
