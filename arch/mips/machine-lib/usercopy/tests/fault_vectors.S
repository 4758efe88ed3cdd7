/*
 * Test fixture: exception vectors that play the part of the page-fault path for the fault cases
 * of the copy, fill and string routines. Installed through EBase for the length of a case.
 *
 * A fault on an instruction listed in the fix-up table records the bad address in the current
 * task's thread state and resumes at the listed continuation, as the kernel's own fault path
 * does; ktest_fault_count counts such fix-ups. Anything else stops the machine through the
 * board's diagnostic word at the original general exception vector.
 */
#include <asm/regdef.h>
#include <asm/uaccess-asm.h>

	.section .text.ktest_fault_vectors, "ax"
	.set	noreorder
	.set	noat
	.balign	4096
	.globl	ktest_fault_vectors
ktest_fault_vectors:
	/* TLB refill */
	j	ktest_fault_handler
	 nop
	.space	0x180 - 8
	/* General exceptions (TLB invalid and address errors among them) */
	j	ktest_fault_handler
	 nop

ktest_fault_handler:
	la	k1, ktest_fault_scratch
	sw	t0, 0(k1)
	sw	t1, 4(k1)
	mfc0	k0, $14			/* EPC */
	mfc0	t0, $13			/* Cause: BD moves the faulting instruction to EPC + 4 */
	bgez	t0, 1f
	 nop
	addiu	k0, k0, 4
1:	la	t0, __start___ex_table
	la	t1, __stop___ex_table
2:	beq	t0, t1, 9f
	 nop
	lw	k1, 0(t0)
	beq	k1, k0, 3f
	 nop
	b	2b
	 addiu	t0, t0, 8
3:	lw	k0, 4(t0)
	mtc0	k0, $14
	mfc0	t0, $8			/* BadVAddr */
	lw	t1, TI_TASK(gp)
	sw	t0, THREAD_BUADDR(t1)
	la	k1, ktest_fault_count
	lw	t0, 0(k1)
	addiu	t0, t0, 1
	sw	t0, 0(k1)
	la	k1, ktest_fault_scratch
	lw	t0, 0(k1)
	lw	t1, 4(k1)
	ehb
	eret
9:	li	k0, 0x80000180
	jr	k0
	 nop

	.data
	.balign	4
	.globl	ktest_fault_count
ktest_fault_count:
	.word	0
ktest_fault_scratch:
	.word	0, 0
