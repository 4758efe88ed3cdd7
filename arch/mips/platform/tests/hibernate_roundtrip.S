/*
 * int hib_roundtrip(u32 seen[16]): runs swsusp_arch_suspend with known values in s0-s7 and fp;
 * on its first return clobbers them, moves sp and calls swsusp_arch_resume, which must come
 * back from the same suspend call. Records: seen[0..7] s0-s7, [8] fp, [9] sp, [10] gp after the
 * second return; [11], [12] the two results; [13] sp and [14] gp at the call. Returns the number
 * of returns seen.
 */
#include <asm/regdef.h>

	.text
	.set	noreorder

	.globl	hib_roundtrip
	.ent	hib_roundtrip
hib_roundtrip:
	addiu	sp, sp, -64
	sw	ra, 60(sp)
	sw	s0, 16(sp)
	sw	s1, 20(sp)
	sw	s2, 24(sp)
	sw	s3, 28(sp)
	sw	s4, 32(sp)
	sw	s5, 36(sp)
	sw	s6, 40(sp)
	sw	s7, 44(sp)
	sw	fp, 48(sp)
	sw	a0, 52(sp)
	la	t0, hib_returns
	sw	zero, 0(t0)
	sw	sp, 52(a0)
	sw	gp, 56(a0)
	li	s0, 0x5a000010
	li	s1, 0x5a000011
	li	s2, 0x5a000012
	li	s3, 0x5a000013
	li	s4, 0x5a000014
	li	s5, 0x5a000015
	li	s6, 0x5a000016
	li	s7, 0x5a000017
	li	fp, 0x5a00001e
	jal	swsusp_arch_suspend
	 nop
	la	t0, hib_returns
	lw	t1, 0(t0)
	addiu	t1, t1, 1
	sw	t1, 0(t0)
	lw	a0, 52(sp)
	sll	t2, t1, 2
	addu	t2, a0, t2
	sw	v0, 40(t2)		/* seen[10 + n] */
	li	t3, 1
	bne	t1, t3, 2f
	 nop
	move	s0, zero
	move	s1, zero
	move	s2, zero
	move	s3, zero
	move	s4, zero
	move	s5, zero
	move	s6, zero
	move	s7, zero
	move	fp, zero
	addiu	sp, sp, -32
	jal	swsusp_arch_resume
	 nop
	/* not reached */
1:	b	1b
	 nop
2:	sw	s0, 0(a0)
	sw	s1, 4(a0)
	sw	s2, 8(a0)
	sw	s3, 12(a0)
	sw	s4, 16(a0)
	sw	s5, 20(a0)
	sw	s6, 24(a0)
	sw	s7, 28(a0)
	sw	fp, 32(a0)
	sw	sp, 36(a0)
	sw	gp, 40(a0)
	lw	ra, 60(sp)
	lw	s0, 16(sp)
	lw	s1, 20(sp)
	lw	s2, 24(sp)
	lw	s3, 28(sp)
	lw	s4, 32(sp)
	lw	s5, 36(sp)
	lw	s6, 40(sp)
	lw	s7, 44(sp)
	lw	fp, 48(sp)
	move	v0, t1
	jr	ra
	 addiu	sp, sp, 64
	.end	hib_roundtrip

	.data
	.align	2
hib_returns:
	.word	0
