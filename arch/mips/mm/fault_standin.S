/*
 * The TLB fault handlers' slow path, as the exception entry builds it: the whole frame, kernel
 * mode with the interrupted interrupt state, then the C handler with (frame, write, address) and
 * the return through ret_from_exception. Weak until the page-fault code defines them.
 */
#include <asm/stackframe.h>

	.text
	.set	noreorder

	.macro	TLB_DO_PAGE_FAULT write
	.weak	tlb_do_page_fault_\write
	.align	5
tlb_do_page_fault_\write:
	SAVE_ALL
	mfc0	a2, $8
	KMODE
	sw	a2, PT_BVADDR(sp)
	move	a0, sp
	jal	tlb_fault_standin
	li	a1, \write
	j	ret_from_exception
	nop
	.endm

	TLB_DO_PAGE_FAULT 0
	TLB_DO_PAGE_FAULT 1
