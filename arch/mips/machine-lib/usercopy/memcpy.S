/*
 * memcpy, memmove and the fault-tolerant user copy __copy_user.
 *
 * memcpy and __copy_user share one body. Registers inside it:
 *   a0 destination, a1 source, a2 bytes left; at = source + length (set by the caller of
 *   __copy_user, never written here); v1 = 1 for the in-atomic variant (no zero fill after a
 *   source fault); t0-t7 block data; t8, t9 scratch.
 *
 * Within a block all loads come before the stores, the length is reduced for the whole block
 * before the first store and both pointers advance after the last. So when a store faults, the
 * bytes not copied are a2 plus the part of the block not stored, which each store's
 * continuation adds back; when a load faults, a1 and a0 still point at the block start and the
 * continuation finishes the block byte by byte up to the bad address.
 */
#include <asm/regdef.h>
#include <asm/extable.h>
#include <asm/uaccess-asm.h>

/* A load from the source; a store to the destination that leaves `back` bytes of its block
   unstored when it faults. */
#define LD(insn...) EX(.Lsrc_fault, insn)
#define ST(back, insn...) EX(.Ldst_fault_##back, insn)

	.text
	.set	noreorder
	.set	noat

	.globl	__copy_user_inatomic
	.type	__copy_user_inatomic, @function
	.ent	__copy_user_inatomic
__copy_user_inatomic:
	b	.Lcopy
	 li	v1, 1
	.end	__copy_user_inatomic
	.size	__copy_user_inatomic, . - __copy_user_inatomic

	.globl	memcpy
	.type	memcpy, @function
	.ent	memcpy
memcpy:
	move	v0, a0
	.globl	__copy_user
	.type	__copy_user, @function
__copy_user:
	li	v1, 0
.Lcopy:
	sltiu	t8, a2, 4
	bnez	t8, .Lbytes
	 andi	t8, a0, 3
	beqz	t8, .Ldst_aligned
	 andi	t9, a1, 3

	/* Destination not word aligned: one unaligned source word, of which the partial store
	   takes the 4 - (a0 & 3) bytes up to the destination's word boundary. */
	LD(lwr	t0, 0(a1))
	LD(lwl	t0, 3(a1))
	li	t2, 4
	subu	t2, t2, t8
	ST(0, swr	t0, 0(a0))
	subu	a2, a2, t2
	addu	a0, a0, t2
	beqz	a2, .Ldone
	 addu	a1, a1, t2
	/* Equal low bits at the start leave the source aligned too. */
	bne	t8, t9, .Lsrc_unaligned
	 nop
	b	.Lboth_aligned
	 nop

.Ldst_aligned:
	bnez	t9, .Lsrc_unaligned
	 nop

.Lboth_aligned:
	sltiu	t8, a2, 32
	bnez	t8, .Lblock16
	 nop
1:	LD(lw	t0, 0(a1))
	LD(lw	t1, 4(a1))
	LD(lw	t2, 8(a1))
	LD(lw	t3, 12(a1))
	LD(lw	t4, 16(a1))
	LD(lw	t5, 20(a1))
	LD(lw	t6, 24(a1))
	LD(lw	t7, 28(a1))
	addiu	a2, a2, -32
	ST(32, sw	t0, 0(a0))
	ST(28, sw	t1, 4(a0))
	ST(24, sw	t2, 8(a0))
	ST(20, sw	t3, 12(a0))
	ST(16, sw	t4, 16(a0))
	ST(12, sw	t5, 20(a0))
	ST(8, sw	t6, 24(a0))
	ST(4, sw	t7, 28(a0))
	addiu	a1, a1, 32
	sltiu	t8, a2, 32
	beqz	t8, 1b
	 addiu	a0, a0, 32

.Lblock16:
	sltiu	t8, a2, 16
	bnez	t8, .Lwords
	 nop
	LD(lw	t0, 0(a1))
	LD(lw	t1, 4(a1))
	LD(lw	t2, 8(a1))
	LD(lw	t3, 12(a1))
	addiu	a2, a2, -16
	ST(16, sw	t0, 0(a0))
	ST(12, sw	t1, 4(a0))
	ST(8, sw	t2, 8(a0))
	ST(4, sw	t3, 12(a0))
	addiu	a1, a1, 16
	addiu	a0, a0, 16

.Lwords:
	/* Whole words while more than length mod 4 bytes are left. */
	andi	t9, a2, 3
	beq	a2, t9, .Llast
	 nop
2:	LD(lw	t0, 0(a1))
	addiu	a2, a2, -4
	ST(4, sw	t0, 0(a0))
	addiu	a1, a1, 4
	bne	a2, t9, 2b
	 addiu	a0, a0, 4

.Llast:
	/* 1 to 3 bytes: the aligned source word (it cannot cross a page) shifted so that its first
	   bytes are the high ones, then one SWL ending at the last destination byte. */
	beqz	a2, .Ldone
	 sll	t8, a2, 3
	LD(lw	t0, 0(a1))
	li	t1, 32
	subu	t8, t1, t8
	sllv	t0, t0, t8
	addu	t1, a0, a2
	ST(0, swl	t0, -1(t1))
	move	a2, zero
.Ldone:
	jr	ra
	 nop

.Lsrc_unaligned:
	/* Destination aligned, source not: 16-byte blocks of unaligned load pairs. */
	sltiu	t8, a2, 16
	bnez	t8, .Luwords
	 nop
3:	LD(lwr	t0, 0(a1))
	LD(lwl	t0, 3(a1))
	LD(lwr	t1, 4(a1))
	LD(lwl	t1, 7(a1))
	LD(lwr	t2, 8(a1))
	LD(lwl	t2, 11(a1))
	LD(lwr	t3, 12(a1))
	LD(lwl	t3, 15(a1))
	addiu	a2, a2, -16
	ST(16, sw	t0, 0(a0))
	ST(12, sw	t1, 4(a0))
	ST(8, sw	t2, 8(a0))
	ST(4, sw	t3, 12(a0))
	addiu	a1, a1, 16
	sltiu	t8, a2, 16
	beqz	t8, 3b
	 addiu	a0, a0, 16

.Luwords:
	sltiu	t8, a2, 4
	bnez	t8, .Lbytes
	 nop
4:	LD(lwr	t0, 0(a1))
	LD(lwl	t0, 3(a1))
	addiu	a2, a2, -4
	ST(4, sw	t0, 0(a0))
	addiu	a1, a1, 4
	sltiu	t8, a2, 4
	beqz	t8, 4b
	 addiu	a0, a0, 4

.Lbytes:
	beqz	a2, .Ldone
	 nop
5:	LD(lb	t0, 0(a1))
	addiu	a2, a2, -1
	ST(1, sb	t0, 0(a0))
	addiu	a1, a1, 1
	bnez	a2, 5b
	 addiu	a0, a0, 1
	jr	ra
	 nop
	.end	memcpy
	.size	memcpy, . - memcpy
	.size	__copy_user, . - __copy_user

	.section .fixup, "ax"
/*
 * A source load faulted. The bytes of the current block from a1 up to the bad address were
 * loaded but not stored: copy them a byte at a time (should one of them fault as well, its own
 * address is where the copy ends). Then at - that address bytes were not copied; unless this
 * is the in-atomic variant, the destination from the matching position on is zero-filled.
 */
.Lsrc_fault:
	LOAD_BUADDR(t0)
6:	sltu	t1, a1, t0
	beqz	t1, .Lsrc_fault_count
	 nop
	EX(.Lsrc_fault_here, lb	t1, 0(a1))
	EX(.Lsrc_fault_dst, sb	t1, 0(a0))
	addiu	a1, a1, 1
	b	6b
	 addiu	a0, a0, 1
.Lsrc_fault_here:
	move	t0, a1
.Lsrc_fault_count:
	subu	a2, AT, t0
	bnez	v1, .Lfixup_ret
	 move	t1, a2
7:	beqz	t1, .Lfixup_ret
	 nop
	EX(.Lfixup_ret, sb	zero, 0(a0))
	addiu	t1, t1, -1
	b	7b
	 addiu	a0, a0, 1
.Lsrc_fault_dst:
	/* The destination went bad while the block was finished: nothing from a1 on arrived. */
	subu	a2, AT, a1
.Lfixup_ret:
	jr	ra
	 nop

/* A destination store faulted: add back what its block did not store. */
.Ldst_fault_32:
	addiu	a2, a2, 4
.Ldst_fault_28:
	addiu	a2, a2, 4
.Ldst_fault_24:
	addiu	a2, a2, 4
.Ldst_fault_20:
	addiu	a2, a2, 4
.Ldst_fault_16:
	addiu	a2, a2, 4
.Ldst_fault_12:
	addiu	a2, a2, 4
.Ldst_fault_8:
	addiu	a2, a2, 4
.Ldst_fault_4:
	addiu	a2, a2, 4
.Ldst_fault_0:
	jr	ra
	 nop
.Ldst_fault_1:
	jr	ra
	 addiu	a2, a2, 1

	.text
/*
 * memmove: ranges that do not overlap go to memcpy; overlapping ones are moved a byte at a time,
 * backwards when the source lies below the destination, so no byte is read after it was
 * overwritten.
 */
	.globl	memmove
	.type	memmove, @function
	.ent	memmove
memmove:
	addu	t0, a0, a2
	sltu	t0, a1, t0		/* src < dst + len */
	addu	t1, a1, a2
	sltu	t1, a0, t1		/* dst < src + len (never both when len is 0) */
	and	t0, t0, t1
	beqz	t0, memcpy
	 sltu	t0, a1, a0
	beqz	t0, 2f
	 move	v0, a0
	/* Source below the destination: from the end backwards. */
	addu	a1, a1, a2
	addu	t1, a0, a2
1:	lb	t2, -1(a1)
	addiu	t1, t1, -1
	addiu	a1, a1, -1
	bne	t1, a0, 1b
	 sb	t2, 0(t1)
	jr	ra
	 nop
	/* Source at or above the destination: from the start forwards. */
2:	addu	t1, a0, a2
	move	t3, a0
3:	lb	t2, 0(a1)
	addiu	t3, t3, 1
	addiu	a1, a1, 1
	bne	t3, t1, 3b
	 sb	t2, -1(t3)
	jr	ra
	 nop
	.end	memmove
	.size	memmove, . - memmove
