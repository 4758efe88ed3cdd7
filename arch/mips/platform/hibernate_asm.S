/*
 * Hibernation's register save and the restore of the image. swsusp_arch_suspend keeps the
 * callee-saved registers, gp, sp, fp and ra in saved_regs and goes on in swsusp_save;
 * swsusp_arch_resume copies every page of restore_pblist home and returns 0 through the saved
 * registers, into the caller of swsusp_arch_suspend.
 */
#include <asm/ptrace.h>
#include <asm/regdef.h>

	.text
	.set	noreorder

	.globl	swsusp_arch_suspend
	.ent	swsusp_arch_suspend
swsusp_arch_suspend:
	la	t0, saved_regs
	sw	ra, PT_R(31)(t0)
	sw	sp, PT_R(29)(t0)
	sw	fp, PT_R(30)(t0)
	sw	gp, PT_R(28)(t0)
	sw	s0, PT_R(16)(t0)
	sw	s1, PT_R(17)(t0)
	sw	s2, PT_R(18)(t0)
	sw	s3, PT_R(19)(t0)
	sw	s4, PT_R(20)(t0)
	sw	s5, PT_R(21)(t0)
	sw	s6, PT_R(22)(t0)
	j	swsusp_save
	 sw	s7, PT_R(23)(t0)
	.end	swsusp_arch_suspend

/* Entries of restore_pblist: loaded copy, home address, next. */
#define PBE_ADDRESS 0
#define PBE_ORIG_ADDRESS 4
#define PBE_NEXT 8

	.globl	swsusp_arch_resume
	.ent	swsusp_arch_resume
swsusp_arch_resume:
	jal	swsusp_flush_tlb
	 nop
	la	t0, restore_pblist
	lw	t0, 0(t0)
1:	beqz	t0, 3f
	 nop
	lw	t1, PBE_ADDRESS(t0)
	lw	t2, PBE_ORIG_ADDRESS(t0)
	addiu	t3, t1, 4096
2:	lw	t8, 0(t1)
	sw	t8, 0(t2)
	addiu	t1, t1, 4
	bne	t1, t3, 2b
	 addiu	t2, t2, 4
	lw	t0, PBE_NEXT(t0)
	b	1b
	 nop
3:	la	t0, saved_regs
	lw	ra, PT_R(31)(t0)
	lw	sp, PT_R(29)(t0)
	lw	fp, PT_R(30)(t0)
	lw	gp, PT_R(28)(t0)
	lw	s0, PT_R(16)(t0)
	lw	s1, PT_R(17)(t0)
	lw	s2, PT_R(18)(t0)
	lw	s3, PT_R(19)(t0)
	lw	s4, PT_R(20)(t0)
	lw	s5, PT_R(21)(t0)
	lw	s6, PT_R(22)(t0)
	lw	s7, PT_R(23)(t0)
	jr	ra
	 move	v0, zero
	.end	swsusp_arch_resume
