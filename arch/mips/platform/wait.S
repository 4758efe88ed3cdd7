/*
 * The idle wait routines. __r4k_wait is 32 bytes aligned to 32 with WAIT last: an interrupt
 * taken anywhere inside it returns to its start (rollback_handle_int), so a reschedule request
 * made by the interrupt is seen before the CPU can wait.
 */
#include <asm/stackframe.h>

	.text
	.set	noreorder

/* Interrupts on (IE set; EXL, ERL and KSU clear), then the wait region. */
	.align	5
	.globl	r4k_wait
r4k_wait:
	mfc0	t0, $12
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, $12
	ehb

	.align	5
	.globl	__r4k_wait
__r4k_wait:
	lw	t0, TI_FLAGS(gp)
	andi	t0, t0, (1 << TIF_NEED_RESCHED)
	bnez	t0, 1f
	nop
	nop
	nop
	nop
	wait
	.globl	__r4k_wait_end
__r4k_wait_end:
1:	jr	ra
	nop

/* With interrupts still off: wait unless a reschedule is pending, then enable them. */
	.align	5
	.globl	r4k_wait_irqoff
r4k_wait_irqoff:
	lw	t0, TI_FLAGS(gp)
	andi	t0, t0, (1 << TIF_NEED_RESCHED)
	bnez	t0, 1f
	nop
	wait
1:	mfc0	t0, $12
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, $12
	ehb
	jr	ra
	nop
