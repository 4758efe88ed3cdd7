// The signal-return trampolines: a handler returns here, and the call resumes the interrupted
// code from the signal frame. The linker script puts them at +0x540 (real-time) and +0x548.
	.section .text.sigreturn, "ax"
	.set push
	.set noreorder
	.globl __vdso_rt_sigreturn
__vdso_rt_sigreturn:
	li	$2, 4193	# rt_sigreturn
	syscall
	.globl __vdso_sigreturn
__vdso_sigreturn:
	li	$2, 4119	# sigreturn
	syscall
	.set pop
