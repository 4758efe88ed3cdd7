/*
 * Entry and exit of the in-kernel tests' user-mode fixture (user_mode.cpp): save the test's
 * context, enter user mode through the kernel's restore_all, and come back to that context
 * from the fixture's syscall stub or from the kernel's exit of the program.
 */
#include <asm/regdef.h>

	.text
	.set	noreorder

	.macro	SAVE_CONTEXT
	lui	t0, %hi(ut_jmpbuf)
	addiu	t0, t0, %lo(ut_jmpbuf)
	sw	s0, 0(t0)
	sw	s1, 4(t0)
	sw	s2, 8(t0)
	sw	s3, 12(t0)
	sw	s4, 16(t0)
	sw	s5, 20(t0)
	sw	s6, 24(t0)
	sw	s7, 28(t0)
	sw	$30, 32(t0)
	sw	gp, 36(t0)
	sw	sp, 40(t0)
	sw	ra, 44(t0)
	mfc0	t1, $12
	sw	t1, 48(t0)
	.endm

/* int ut_enter(struct pt_regs *frame) */
	.globl	ut_enter
ut_enter:
	SAVE_CONTEXT
	move	sp, a0
	j	restore_all
	nop

/* int ut_call(void (*fn)(void *), void *arg) */
	.globl	ut_call
ut_call:
	SAVE_CONTEXT
	move	t9, a0
	jalr	t9
	move	a0, a1
	b	ut_resume
	li	v0, 1

	.globl	ut_escape
ut_escape:
	b	ut_resume
	li	v0, 0

/* Back in the saved context with v0 as the result; Status as it was (kernel, EXL clear). */
ut_resume:
	lui	t0, %hi(ut_jmpbuf)
	addiu	t0, t0, %lo(ut_jmpbuf)
	lw	s0, 0(t0)
	lw	s1, 4(t0)
	lw	s2, 8(t0)
	lw	s3, 12(t0)
	lw	s4, 16(t0)
	lw	s5, 20(t0)
	lw	s6, 24(t0)
	lw	s7, 28(t0)
	lw	$30, 32(t0)
	lw	gp, 36(t0)
	lw	sp, 40(t0)
	lw	ra, 44(t0)
	lw	t1, 48(t0)
	mtc0	t1, $12
	ehb
	jr	ra
	nop

/* Exception code 8 while a program runs: record its registers and leave. */
	.globl	ut_syscall_exit
ut_syscall_exit:
	.set	push
	.set	noat
	lui	k0, %hi(ut_pass_syscalls)
	lw	k0, %lo(ut_pass_syscalls)(k0)
	beqz	k0, 1f
	li	k0, 0x7E57
	beq	v0, k0, 1f
	nop
	j	handle_sys
	nop
1:
	lui	k0, %hi(ut_syscall_regs)
	addiu	k0, k0, %lo(ut_syscall_regs)
	sw	$0, 0(k0)
	sw	$1, 4(k0)
	sw	$2, 8(k0)
	sw	$3, 12(k0)
	sw	$4, 16(k0)
	sw	$5, 20(k0)
	sw	$6, 24(k0)
	sw	$7, 28(k0)
	sw	$8, 32(k0)
	sw	$9, 36(k0)
	sw	$10, 40(k0)
	sw	$11, 44(k0)
	sw	$12, 48(k0)
	sw	$13, 52(k0)
	sw	$14, 56(k0)
	sw	$15, 60(k0)
	sw	$16, 64(k0)
	sw	$17, 68(k0)
	sw	$18, 72(k0)
	sw	$19, 76(k0)
	sw	$20, 80(k0)
	sw	$21, 84(k0)
	sw	$22, 88(k0)
	sw	$23, 92(k0)
	sw	$24, 96(k0)
	sw	$25, 100(k0)
	sw	$28, 112(k0)
	sw	$29, 116(k0)
	sw	$30, 120(k0)
	sw	$31, 124(k0)
	mfc0	k1, $14
	sw	k1, 128(k0)
	mfc0	k1, $13
	sw	k1, 132(k0)
	.set	pop
	b	ut_resume
	li	v0, 1
