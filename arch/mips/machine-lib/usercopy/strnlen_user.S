/*
 * __strnlen_user_asm and __strnlen_user_nocheck_asm: length of a user string within n bytes.
 *
 * Result: the length including the terminating 0 when a 0 comes within n bytes, n + 1 when none
 * does; 0 on a fault. The checked entry also returns 0 for a start address with a bit of the
 * address limit. Both stop where user addresses end (see __strlen_user_asm): reaching the
 * limit before n bytes and without a 0 is a fault.
 */
#include <asm/regdef.h>
#include <asm/extable.h>
#include <asm/uaccess-asm.h>

	.text
	.set	noreorder

	.globl	__strnlen_user_asm
	.type	__strnlen_user_asm, @function
	.globl	__strnlen_kernel_asm
	.type	__strnlen_kernel_asm, @function
	.ent	__strnlen_user_asm
__strnlen_user_asm:
__strnlen_kernel_asm:
	lw	t2, TI_ADDR_LIMIT(gp)
	and	t0, a0, t2
	bnez	t0, .Lfault
	 nop
	b	.Lscan
	 nop
	.end	__strnlen_user_asm
	.size	__strnlen_user_asm, . - __strnlen_user_asm
	.size	__strnlen_kernel_asm, . - __strnlen_kernel_asm

	.globl	__strnlen_user_nocheck_asm
	.type	__strnlen_user_nocheck_asm, @function
	.globl	__strnlen_kernel_nocheck_asm
	.type	__strnlen_kernel_nocheck_asm, @function
	.ent	__strnlen_user_nocheck_asm
__strnlen_user_nocheck_asm:
__strnlen_kernel_nocheck_asm:
	lw	t2, TI_ADDR_LIMIT(gp)
.Lscan:
	/* t1 walks the string, t3 = s + n; t2 = the first address past user memory. */
	addu	t3, a0, a1
	move	t1, a0
1:	beq	t1, t3, .Lnone
	 nop
	beq	t1, t2, .Lfault
	 nop
	EX(.Lfault, lb	t0, 0(t1))
	bnez	t0, 1b
	 addiu	t1, t1, 1
	jr	ra
	 subu	v0, t1, a0
.Lnone:
	jr	ra
	 addiu	v0, a1, 1
/* Faults (listed in the exception table) and refused addresses end here. */
.Lfault:
	jr	ra
	 move	v0, zero
	.end	__strnlen_user_nocheck_asm
	.size	__strnlen_user_nocheck_asm, . - __strnlen_user_nocheck_asm
	.size	__strnlen_kernel_nocheck_asm, . - __strnlen_kernel_nocheck_asm
