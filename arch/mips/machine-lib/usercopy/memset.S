/*
 * memset and the fault-tolerant fill __bzero (one body).
 *
 * a0 destination, a1 the fill word (the byte in all four lanes; 0 for __bzero), a2 bytes left.
 * On return a2 holds the bytes not set: 0 unless a store faulted.
 *
 * Whole words go out in 64-byte blocks of 16 stores; the words that remain after the blocks
 * are written by jumping into the tail of the same 16 stores. Both phases keep, for a fault
 * continuation, t1 = the end of the region the sequence is filling and t9 = the bytes that come
 * after that region, so the bytes not set are t9 + (t1 - bad address) in either.
 */
#include <asm/regdef.h>
#include <asm/extable.h>
#include <asm/uaccess-asm.h>

#define STW(off) EX(.Lwords_fault, sw a1, off(a0))

	.text
	.set	noreorder
	.set	noat

	.globl	memset
	.type	memset, @function
	.ent	memset
memset:
	beqz	a1, __bzero
	 move	v0, a0
	andi	a1, a1, 0xff
	sll	t0, a1, 8
	or	a1, a1, t0
	sll	t0, a1, 16
	or	a1, a1, t0

	.globl	__bzero
	.type	__bzero, @function
__bzero:
	sltiu	t0, a2, 4
	bnez	t0, .Lbytes
	 andi	t0, a0, 3
	beqz	t0, .Laligned
	 li	t2, 4
	/* One partial store fills up to the next word boundary; if it faults, nothing was set. */
	EX(.Lfault_ret, swr	a1, 0(a0))
	subu	t2, t2, t0
	subu	a2, a2, t2
	addu	a0, a0, t2

.Laligned:
	andi	t9, a2, 63
	subu	t1, a2, t9
	beqz	t1, .Lpartial
	 addu	t1, a0, t1		/* end of the 64-byte blocks */
.Lblock:
	addiu	a0, a0, 64
.Lstores:
	STW(-64)
	STW(-60)
	STW(-56)
	STW(-52)
	STW(-48)
	STW(-44)
	STW(-40)
	STW(-36)
	STW(-32)
	STW(-28)
	STW(-24)
	STW(-20)
	STW(-16)
	STW(-12)
	STW(-8)
	STW(-4)
.Lstores_end:
	bne	a0, t1, .Lblock
	 nop

.Lpartial:
	/* Whole words left: run only the last (bytes / 4) stores of the sequence, each 4 bytes of
	   code filling 4 bytes, with a0 at the end of the words. Afterwards the loop test above
	   falls through (a0 == t1) and brings us back here with t9 < 4. */
	andi	t0, t9, 0x3c
	beqz	t0, .Ltail
	 andi	t9, t9, 3
	addu	a0, a0, t0
	move	t1, a0
	la	t2, .Lstores_end
	subu	t2, t2, t0
	jr	t2
	 nop

.Ltail:
	/* The last 1 to 3 bytes: one SWL ending at the last byte. */
	beqz	t9, .Ldone
	 addu	t0, a0, t9
	EX(.Ltail_fault, swl	a1, -1(t0))
.Ldone:
	jr	ra
	 move	a2, zero

.Lbytes:
	/* Fewer than 4 bytes, one at a time; a2 counts the bytes from the current one on. */
	beqz	a2, .Ldone
	 nop
1:	EX(.Lfault_ret, sb	a1, 0(a0))
	addiu	a2, a2, -1
	bnez	a2, 1b
	 addiu	a0, a0, 1
	jr	ra
	 nop
	.end	memset
	.size	memset, . - memset
	.size	__bzero, . - __bzero

	.section .fixup, "ax"
.Lwords_fault:
	LOAD_BUADDR(t0)
	subu	t1, t1, t0
	jr	ra
	 addu	a2, t9, t1
.Ltail_fault:
	jr	ra
	 move	a2, t9
.Lfault_ret:
	jr	ra
	 nop
