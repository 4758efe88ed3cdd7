/*
 * __strlen_user_asm: length of a string in user memory, counting its terminating 0.
 *
 * The address limit is the single top address bit (user tasks) or 0 (kernel accesses), so the
 * first address at or above the start that has a limit bit is the limit value itself, and with
 * a limit of 0 that value is where the scan would wrap around. The scan ends there: a string
 * that runs up to it unterminated is a fault, and kernel memory beyond it is never read.
 *
 * Result: the length including the 0; 0 when the start address has a limit bit or a byte
 * faults.
 */
#include <asm/regdef.h>
#include <asm/extable.h>
#include <asm/uaccess-asm.h>

	.text
	.set	noreorder

	.globl	__strlen_user_asm
	.type	__strlen_user_asm, @function
	.globl	__strlen_kernel_asm
	.type	__strlen_kernel_asm, @function
	.ent	__strlen_user_asm
__strlen_user_asm:
__strlen_kernel_asm:
	lw	t2, TI_ADDR_LIMIT(gp)
	and	t0, a0, t2
	bnez	t0, .Lfault
	 move	t1, a0
1:	beq	t1, t2, .Lfault
	 nop
	EX(.Lfault, lb	t0, 0(t1))
	bnez	t0, 1b
	 addiu	t1, t1, 1
	jr	ra
	 subu	v0, t1, a0
/* Faults (listed in the exception table) and refused addresses end here. */
.Lfault:
	jr	ra
	 move	v0, zero
	.end	__strlen_user_asm
	.size	__strlen_user_asm, . - __strlen_user_asm
	.size	__strlen_kernel_asm, . - __strlen_kernel_asm
