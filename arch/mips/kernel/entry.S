/*
 * Leaving the kernel: every exception, interrupt and system call returns through here. A return
 * to user mode first runs the pending work (reschedule, signals, notify-resume) with the flags
 * tested with interrupts off; a return to kernel mode restores at once (no preemption).
 */
#include <asm/stackframe.h>

	.text
	.set	noreorder

	.align	5
	.globl	ret_from_exception
ret_from_exception:
	LOCAL_IRQ_DISABLE
	b	__ret_from_irq
	nop

	.globl	ret_from_irq
ret_from_irq:
	sw	s0, TI_REGS(gp)

	.globl	__ret_from_irq
	.globl	resume_userspace_check
__ret_from_irq:
resume_userspace_check:
	lw	t0, PT_STATUS(sp)
	andi	t0, t0, ST0_KSU_USER
	beqz	t0, restore_all
	nop

	.globl	resume_userspace
resume_userspace:
	LOCAL_IRQ_DISABLE
	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, _TIF_WORK_MASK
	bnez	t0, work_pending
	nop
	b	restore_all
	nop

/* A forked child's first run: finish the switch, then leave as from a system call. */
	.globl	ret_from_fork
ret_from_fork:
	jal	schedule_tail		/* a0 = the previous task, left by the switch */
	nop
	b	syscall_exit
	nop

/*
 * A kernel thread's first run: the function in s0, its argument in s1. When the function
 * returns after starting a user program, its frame is a user frame and the thread leaves to
 * user mode as from a system call. Otherwise the frame is the zeroed kernel one, which has
 * nothing to return to: the thread ends with the function's result as its exit code.
 */
	.globl	ret_from_kernel_thread
ret_from_kernel_thread:
	jal	schedule_tail
	nop
	move	a0, s1
	jalr	s0
	nop
	lw	t0, PT_STATUS(sp)
	andi	t0, t0, ST0_KSU_USER
	bnez	t0, syscall_exit
	nop
	j	kernel_thread_returned
	move	a0, v0

	.globl	syscall_exit
syscall_exit:
	LOCAL_IRQ_DISABLE
	lw	a2, TI_FLAGS(gp)
	li	t0, _TIF_ALLWORK_MASK
	and	t0, a2, t0
	bnez	t0, syscall_exit_work
	nop

	.globl	restore_all
restore_all:
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	.globl	restore_partial
restore_partial:
	RESTORE_SOME
	RESTORE_SP_AND_RET

/* Interrupts off, the flags in a2. */
work_pending:
	andi	t0, a2, (1 << TIF_NEED_RESCHED)
	beqz	t0, work_notifysig
	nop
work_resched:
	jal	schedule
	nop
	LOCAL_IRQ_DISABLE
	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, _TIF_WORK_MASK
	beqz	t0, restore_all
	nop
	andi	t0, a2, (1 << TIF_NEED_RESCHED)
	bnez	t0, work_resched
	nop
work_notifysig:
	move	a0, sp
	jal	do_notify_resume	/* (frame, 0, flags); enables interrupts itself */
	li	a1, 0
	b	resume_userspace_check
	nop

	.globl	syscall_exit_partial
syscall_exit_partial:
	LOCAL_IRQ_DISABLE
	lw	a2, TI_FLAGS(gp)
	li	t0, _TIF_ALLWORK_MASK
	and	t0, a2, t0
	beqz	t0, restore_partial
	nop
	SAVE_STATIC

syscall_exit_work:
	lw	t0, PT_STATUS(sp)
	andi	t0, t0, ST0_KSU_USER
	beqz	t0, restore_all
	nop
	li	t0, _TIF_WORK_SYSCALL_EXIT
	and	t0, a2, t0
	beqz	t0, work_pending
	nop
	LOCAL_IRQ_ENABLE
	jal	syscall_trace_leave
	move	a0, sp
	b	resume_userspace
	nop
