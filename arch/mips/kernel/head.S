/*
 * Kernel entry from the boot firmware.
 * STANDIN: the real entry (image layout, bss clearing, first stack, firmware arguments) comes
 * with the first-light work; this one only reaches start_kernel on a private stack.
 */
	.section .head.text, "ax"
	.set	noreorder
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	la	$sp, boot_stack_top
	jal	start_kernel
	nop
1:	b	1b
	nop
	.end	kernel_entry

	.section .bss
	.balign	8192
boot_stack:
	.space	8192
boot_stack_top:
