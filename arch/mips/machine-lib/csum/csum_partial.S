/*
 * Internet checksum partial sums: csum_partial over a buffer, and the copy-and-sum body shared
 * by csum_partial_copy_nocheck and the fault-aware __csum_partial_copy_{kernel,from_user,to_user}.
 *
 * Sums are 32-bit words with end-around carry (ADDC). v0 accumulates, v1 is ADDC's carry.
 *
 * csum_partial: a0 buffer, a1 length, a2 the caller's sum. A buffer that starts at an odd address
 * has its first byte added in the high half of a 16-bit word and the sum's bytes swapped within
 * each half at the end (t7 remembers this); buffers below 8 bytes go straight to the tail.
 *
 * Copy body: a0 source, a1 destination, a2 length, a3 the caller's sum; AT = source end and the
 * fifth argument (the error word pointer) at 16(sp), both only for the fault-aware names. Bytes
 * at the ends are added shifted by 8 x (destination address & 3); whole words are stored at
 * aligned destinations and added as they are; so an odd destination makes the swap (t8) that
 * brings the sum back to even order. Within a block all loads come before the stores and the
 * sum and pointers move after the last store, so a load fault finds a0/a1 at the block start.
 */
#include <asm/regdef.h>
#include <asm/extable.h>
#include <asm/uaccess-asm.h>

#define ADDC(sum, reg)		\
	addu	sum, sum, reg;	\
	sltu	v1, sum, reg;	\
	addu	sum, sum, v1

/* Loads from and stores to memory that may be bad, for the fault-aware copy. */
#define LD(insn...) EX(.Lsrc_fault, insn)
#define ST(insn...) EX(.Ldst_fault, insn)

/* Sum 16 aligned bytes at off(a0): two pairs added into one another, then into the sum. */
#define CSUM_CHUNK(off)		\
	lw	t0, (off)(a0);	\
	lw	t1, (off) + 4(a0);	\
	lw	t2, (off) + 8(a0);	\
	lw	t3, (off) + 12(a0);	\
	ADDC(t0, t1);		\
	ADDC(v0, t0);		\
	ADDC(t2, t3);		\
	ADDC(v0, t2)

	.text
	.set	noreorder
	.set	noat

	.globl	csum_partial
	.type	csum_partial, @function
	.ent	csum_partial
csum_partial:
	bltz	a1, .Lnothing
	 move	v0, a2
	move	v0, zero
	move	t7, zero
	sltiu	t8, a1, 8
	bnez	t8, .Ltail
	 nop

	andi	t7, a0, 1
	beqz	t7, 1f
	 nop
	lbu	t0, 0(a0)
	addiu	a0, a0, 1
	addiu	a1, a1, -1
	sll	t0, t0, 8
	ADDC(v0, t0)
1:	andi	t8, a0, 2
	beqz	t8, 2f
	 nop
	lhu	t0, 0(a0)
	addiu	a0, a0, 2
	addiu	a1, a1, -2
	ADDC(v0, t0)
2:	sltiu	t8, a1, 56
	bnez	t8, .Lwords_all
	 nop
	andi	t8, a0, 4
	beqz	t8, 3f
	 nop
	lw	t0, 0(a0)
	addiu	a0, a0, 4
	addiu	a1, a1, -4
	ADDC(v0, t0)
3:	andi	t8, a0, 8
	beqz	t8, 4f
	 nop
	lw	t0, 0(a0)
	lw	t1, 4(a0)
	addiu	a0, a0, 8
	addiu	a1, a1, -8
	ADDC(t0, t1)
	ADDC(v0, t0)
4:	andi	t8, a0, 16
	beqz	t8, 5f
	 nop
	CSUM_CHUNK(0)
	addiu	a0, a0, 16
	addiu	a1, a1, -16

5:	/* 128-byte blocks */
	srl	t9, a1, 7
	beqz	t9, 6f
	 nop
.Lblock128:
	CSUM_CHUNK(0)
	CSUM_CHUNK(16)
	CSUM_CHUNK(32)
	CSUM_CHUNK(48)
	CSUM_CHUNK(64)
	CSUM_CHUNK(80)
	CSUM_CHUNK(96)
	CSUM_CHUNK(112)
	addiu	t9, t9, -1
	bnez	t9, .Lblock128
	 addiu	a0, a0, 128
6:	andi	t8, a1, 64
	beqz	t8, 7f
	 nop
	CSUM_CHUNK(0)
	CSUM_CHUNK(16)
	CSUM_CHUNK(32)
	CSUM_CHUNK(48)
	addiu	a0, a0, 64
7:	andi	t8, a1, 32
	beqz	t8, .Lwords
	 nop
	CSUM_CHUNK(0)
	CSUM_CHUNK(16)
	addiu	a0, a0, 32

.Lwords:
	/* The blocks left a1's upper bits alone: the words left are length bits 4..2. */
	b	8f
	 andi	t9, a1, 0x1c
.Lwords_all:
	/* Fewer than 56 bytes after the first alignment: every whole word goes through the loop. */
	srl	t9, a1, 2
	sll	t9, t9, 2
8:	andi	a1, a1, 3
9:	beqz	t9, .Ltail
	 nop
	lw	t0, 0(a0)
	addiu	a0, a0, 4
	addiu	t9, t9, -4
	ADDC(v0, t0)
	b	9b
	 nop

.Ltail:
	/* Up to 7 bytes: a full unaligned word when 4 or more remain, then a halfword in the upper
	   half of a word and a last byte in its low 8 bits. */
	sltiu	t8, a1, 4
	bnez	t8, 1f
	 nop
	lwr	t0, 0(a0)
	lwl	t0, 3(a0)
	addiu	a0, a0, 4
	addiu	a1, a1, -4
	ADDC(v0, t0)
1:	move	t0, zero
	sltiu	t8, a1, 2
	bnez	t8, 2f
	 nop
	lbu	t0, 0(a0)
	lbu	t1, 1(a0)
	addiu	a0, a0, 2
	addiu	a1, a1, -2
	sll	t1, t1, 8
	or	t0, t0, t1
	sll	t0, t0, 16
2:	beqz	a1, 3f
	 nop
	lbu	t1, 0(a0)
	or	t0, t0, t1
3:	ADDC(v0, t0)

	beqz	t7, 4f
	 nop
	lui	t8, 0x00ff
	ori	t8, t8, 0x00ff
	and	t0, v0, t8
	sll	t0, t0, 8
	srl	t1, v0, 8
	and	t1, t1, t8
	or	v0, t0, t1
4:	ADDC(v0, a2)
.Lnothing:
	jr	ra
	 nop
	.end	csum_partial
	.size	csum_partial, . - csum_partial


	.globl	__csum_partial_copy_kernel
	.type	__csum_partial_copy_kernel, @function
	.globl	__csum_partial_copy_from_user
	.type	__csum_partial_copy_from_user, @function
	.globl	__csum_partial_copy_to_user
	.type	__csum_partial_copy_to_user, @function
	.ent	__csum_partial_copy_kernel
__csum_partial_copy_kernel:
__csum_partial_copy_from_user:
__csum_partial_copy_to_user:
	addu	AT, a0, a2
	.globl	csum_partial_copy_nocheck
	.type	csum_partial_copy_nocheck, @function
csum_partial_copy_nocheck:
	bltz	a2, .Lcopy_nothing
	 move	v0, a3
	move	v0, zero
	andi	t8, a1, 1

.Lcopy_head:
	/* Bytes until the destination is word aligned. */
	andi	t9, a1, 3
	beqz	t9, .Lcopy_aligned
	 nop
	beqz	a2, .Lcopy_done
	 nop
	LD(lbu	t0, 0(a0))
	ST(sb	t0, 0(a1))
	sll	t9, t9, 3
	sllv	t0, t0, t9
	ADDC(v0, t0)
	addiu	a0, a0, 1
	addiu	a1, a1, 1
	b	.Lcopy_head
	 addiu	a2, a2, -1

.Lcopy_aligned:
	andi	t9, a0, 3
	bnez	t9, .Lcopy_u
	 nop

	/* Word-aligned source: 32-byte blocks, then words. */
1:	sltiu	t9, a2, 32
	bnez	t9, 2f
	 nop
	LD(lw	t0, 0(a0))
	LD(lw	t1, 4(a0))
	LD(lw	t2, 8(a0))
	LD(lw	t3, 12(a0))
	LD(lw	t4, 16(a0))
	LD(lw	t5, 20(a0))
	LD(lw	t6, 24(a0))
	LD(lw	t7, 28(a0))
	ST(sw	t0, 0(a1))
	ST(sw	t1, 4(a1))
	ST(sw	t2, 8(a1))
	ST(sw	t3, 12(a1))
	ST(sw	t4, 16(a1))
	ST(sw	t5, 20(a1))
	ST(sw	t6, 24(a1))
	ST(sw	t7, 28(a1))
	ADDC(t0, t1)
	ADDC(v0, t0)
	ADDC(t2, t3)
	ADDC(v0, t2)
	ADDC(t4, t5)
	ADDC(v0, t4)
	ADDC(t6, t7)
	ADDC(v0, t6)
	addiu	a0, a0, 32
	addiu	a1, a1, 32
	b	1b
	 addiu	a2, a2, -32
2:	sltiu	t9, a2, 4
	bnez	t9, .Lcopy_tail
	 nop
	LD(lw	t0, 0(a0))
	ST(sw	t0, 0(a1))
	ADDC(v0, t0)
	addiu	a0, a0, 4
	addiu	a1, a1, 4
	b	2b
	 addiu	a2, a2, -4

.Lcopy_u:
	/* Unaligned source: the same with load pairs. */
1:	sltiu	t9, a2, 32
	bnez	t9, 2f
	 nop
	LD(lwr	t0, 0(a0))
	LD(lwl	t0, 3(a0))
	LD(lwr	t1, 4(a0))
	LD(lwl	t1, 7(a0))
	LD(lwr	t2, 8(a0))
	LD(lwl	t2, 11(a0))
	LD(lwr	t3, 12(a0))
	LD(lwl	t3, 15(a0))
	LD(lwr	t4, 16(a0))
	LD(lwl	t4, 19(a0))
	LD(lwr	t5, 20(a0))
	LD(lwl	t5, 23(a0))
	LD(lwr	t6, 24(a0))
	LD(lwl	t6, 27(a0))
	LD(lwr	t7, 28(a0))
	LD(lwl	t7, 31(a0))
	ST(sw	t0, 0(a1))
	ST(sw	t1, 4(a1))
	ST(sw	t2, 8(a1))
	ST(sw	t3, 12(a1))
	ST(sw	t4, 16(a1))
	ST(sw	t5, 20(a1))
	ST(sw	t6, 24(a1))
	ST(sw	t7, 28(a1))
	ADDC(t0, t1)
	ADDC(v0, t0)
	ADDC(t2, t3)
	ADDC(v0, t2)
	ADDC(t4, t5)
	ADDC(v0, t4)
	ADDC(t6, t7)
	ADDC(v0, t6)
	addiu	a0, a0, 32
	addiu	a1, a1, 32
	b	1b
	 addiu	a2, a2, -32
2:	sltiu	t9, a2, 4
	bnez	t9, .Lcopy_tail
	 nop
	LD(lwr	t0, 0(a0))
	LD(lwl	t0, 3(a0))
	ST(sw	t0, 0(a1))
	ADDC(v0, t0)
	addiu	a0, a0, 4
	addiu	a1, a1, 4
	b	2b
	 addiu	a2, a2, -4

.Lcopy_tail:
	/* Up to 3 bytes at an aligned destination: byte i is added shifted left by 8 x i. */
	beqz	a2, .Lcopy_done
	 nop
	LD(lbu	t0, 0(a0))
	ST(sb	t0, 0(a1))
	andi	t9, a1, 3
	sll	t9, t9, 3
	sllv	t0, t0, t9
	ADDC(v0, t0)
	addiu	a0, a0, 1
	addiu	a1, a1, 1
	b	.Lcopy_tail
	 addiu	a2, a2, -1

.Lcopy_done:
	beqz	t8, 1f
	 nop
	lui	t9, 0x00ff
	ori	t9, t9, 0x00ff
	and	t0, v0, t9
	sll	t0, t0, 8
	srl	t1, v0, 8
	and	t1, t1, t9
	or	v0, t0, t1
1:	ADDC(v0, a3)
.Lcopy_nothing:
	jr	ra
	 nop

	/* A load faulted: copy and sum byte by byte up to the bad address, zero the rest of the
	   destination, report -EFAULT and return the sum of what was copied. */
.Lsrc_fault:
	LOAD_BUADDR(t0)
6:	sltu	t1, a0, t0
	beqz	t1, .Lsrc_fault_count
	 nop
	EX(.Lsrc_fault_here, lbu	t1, 0(a0))
	EX(.Ldst_fault, sb	t1, 0(a1))
	andi	t2, a1, 3
	sll	t2, t2, 3
	sllv	t1, t1, t2
	ADDC(v0, t1)
	addiu	a0, a0, 1
	b	6b
	 addiu	a1, a1, 1
.Lsrc_fault_here:
	move	t0, a0
.Lsrc_fault_count:
	subu	t1, AT, t0
7:	beqz	t1, 8f
	 nop
	EX(8f, sb	zero, 0(a1))
	addiu	t1, t1, -1
	b	7b
	 addiu	a1, a1, 1
8:	lw	t1, 16(sp)
	li	t2, -14
	sw	t2, 0(t1)
	b	.Lcopy_done
	 nop

	/* A store faulted: report -EFAULT and an invalid sum. */
.Ldst_fault:
	lw	t1, 16(sp)
	li	t2, -14
	sw	t2, 0(t1)
	li	v0, -1
	jr	ra
	 nop
	.end	__csum_partial_copy_kernel
	.size	__csum_partial_copy_kernel, . - __csum_partial_copy_kernel
