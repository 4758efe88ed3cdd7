/*
 * __strncpy_from_user_asm and __strncpy_from_user_nocheck_asm: copy a user string of at most n
 * bytes, each byte stored as soon as it is read, up to and including its 0.
 *
 * Result: the bytes copied not counting the 0, n when no 0 came within n bytes; -EFAULT (-14)
 * on a fault, for a source address with a bit of the address limit (checked entry only), and
 * for a string that runs out of the half of the address space it starts in (user into kernel,
 * or past the top). Such a string is refused before the first byte of the other half is read.
 * Bytes copied before a fault stay in the destination.
 */
#include <asm/regdef.h>
#include <asm/extable.h>
#include <asm/uaccess-asm.h>

#define EFAULT 14

	.text
	.set	noreorder

	.globl	__strncpy_from_user_asm
	.type	__strncpy_from_user_asm, @function
	.globl	__strncpy_from_kernel_asm
	.type	__strncpy_from_kernel_asm, @function
	.ent	__strncpy_from_user_asm
__strncpy_from_user_asm:
__strncpy_from_kernel_asm:
	lw	t0, TI_ADDR_LIMIT(gp)
	and	t0, a1, t0
	bnez	t0, .Lfault
	 nop
	b	.Lcopy
	 nop
	.end	__strncpy_from_user_asm
	.size	__strncpy_from_user_asm, . - __strncpy_from_user_asm
	.size	__strncpy_from_kernel_asm, . - __strncpy_from_kernel_asm

	.globl	__strncpy_from_user_nocheck_asm
	.type	__strncpy_from_user_nocheck_asm, @function
	.globl	__strncpy_from_kernel_nocheck_asm
	.type	__strncpy_from_kernel_nocheck_asm, @function
	.ent	__strncpy_from_user_nocheck_asm
__strncpy_from_user_nocheck_asm:
__strncpy_from_kernel_nocheck_asm:
.Lcopy:
	/* t3 = the first address of the other half: 0x80000000 for a user source, 0 (the wrap)
	   for a kernel one. v0 counts the bytes copied, t1 = a1 + v0. */
	lui	t3, 0x8000
	and	t2, a1, t3
	addu	t3, t2, t3
	move	v0, zero
1:	beq	v0, a2, .Lfull
	 addu	t1, a1, v0
	beq	t1, t3, .Lfault
	 addu	t2, a0, v0
	EX(.Lfault, lb	t0, 0(t1))
	sb	t0, 0(t2)
	bnez	t0, 1b
	 addiu	v0, v0, 1
	jr	ra
	 addiu	v0, v0, -1
.Lfull:
	/* n bytes without a 0: refused when source + n lies in the other half. */
	xor	t0, a1, t1
	bltz	t0, .Lfault
	 nop
	jr	ra
	 nop
/* Faults (listed in the exception table) and refused addresses end here. */
.Lfault:
	jr	ra
	 li	v0, -EFAULT
	.end	__strncpy_from_user_nocheck_asm
	.size	__strncpy_from_user_nocheck_asm, . - __strncpy_from_user_nocheck_asm
	.size	__strncpy_from_kernel_nocheck_asm, . - __strncpy_from_kernel_nocheck_asm
