/*
 * Exception vectors and first-level handlers.
 *
 * The general vector (copied to ebase + 0x180) dispatches on the Cause exception code through
 * exception_handlers; each first-level handler saves the full frame, sets the interrupt state
 * its exception needs and jumps to its handler function with ret_from_exception as the return
 * address. The interrupt entry calls plat_irq_dispatch and returns through ret_from_irq.
 */
#include <asm/stackframe.h>

	.text
	.set	noreorder

/* General exception vector: only k0 and k1 are free here. 128 bytes are copied. */
	.align	5
	.globl	except_vec3_generic
except_vec3_generic:
	.set	push
	.set	noat
	mfc0	k1, $13
	andi	k1, k1, 0x7c
	lui	k0, %hi(exception_handlers)
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	nop
	.set	pop

/* Dedicated interrupt vector until set_except_vector(0, ...) writes the jump: a loop. */
	.align	3
	.globl	except_vec4
except_vec4:
1:	j	1b
	nop

/*
 * Interrupt entry, with the rollback of an interrupted wait first: an interrupt inside the
 * 32-byte region __r4k_wait returns to the region's start, so the reschedule test runs again
 * before the CPU can reach WAIT.
 */
	.align	5
	.globl	rollback_handle_int
rollback_handle_int:
	.set	push
	.set	noat
	mfc0	k0, $14
	lui	k1, %hi(__r4k_wait)
	addiu	k1, k1, %lo(__r4k_wait)
	ori	k0, k0, 0x1f
	xori	k0, k0, 0x1f
	bne	k0, k1, handle_int
	nop
	mtc0	k0, $14
	j	handle_int
	nop
	.set	pop

	.align	5
	.globl	handle_int
handle_int:
	SAVE_ALL
	.globl	handle_int_int
handle_int_int:
	CLI
	/* The previous frame pointer stays in s0 until ret_from_irq puts it back. */
	lw	s0, TI_REGS(gp)
	sw	sp, TI_REGS(gp)
	lui	ra, %hi(ret_from_irq)
	addiu	ra, ra, %lo(ret_from_irq)
	j	plat_irq_dispatch
	nop

/* The interrupt-state settings applied after the register save. */
	.macro	__BUILD_clear_none
	.endm
	.macro	__BUILD_clear_sti
	STI
	.endm
	.macro	__BUILD_clear_cli
	CLI
	.endm
	/* The image carries no floating-point instruction, and handle_fpe is installed only on
	   CPUs with an FPU, which this kernel never runs on: the status word reads as 0. */
	.macro	__BUILD_clear_fpe
	move	a1, zero
	CLI
	.endm
	.macro	__BUILD_clear_msa_fpe
	move	a1, zero		/* no MSA on this CPU */
	CLI
	.endm
	.macro	__BUILD_clear_ade
	mfc0	t0, $8
	sw	t0, PT_BVADDR(sp)
	KMODE
	.endm

	.macro	__BUILD_silent exception
	.endm
	.macro	__BUILD_verbose nexception
	lui	a0, %hi(1f)
	addiu	a0, a0, %lo(1f)
	jal	exception_report
	lw	a1, PT_EPC(sp)
	.section .rodata.str1.4, "aMS", @progbits, 1
1:	.asciz	"Got \nexception at %08lx\012"
	.previous
	.endm

	.macro	__BUILD_count exception
	.endm

	.macro	BUILD_HANDLER exception handler clear verbose
	.align	5
	.globl	handle_\exception
handle_\exception:
	SAVE_ALL
	.globl	handle_\exception\()_int
handle_\exception\()_int:
	__BUILD_clear_\clear
	__BUILD_\verbose \exception
	move	a0, sp
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	do_\handler
	nop
	.endm

	BUILD_HANDLER adel ade ade silent		/* 4 */
	BUILD_HANDLER ades ade ade silent		/* 5 */
	BUILD_HANDLER ibe be cli silent			/* 6 */
	BUILD_HANDLER dbe be cli silent			/* 7 */
	BUILD_HANDLER bp bp sti silent			/* 9 */
	BUILD_HANDLER ri ri sti silent			/* 10 */
	BUILD_HANDLER cpu cpu sti silent		/* 11 */
	BUILD_HANDLER ov ov sti silent			/* 12 */
	BUILD_HANDLER tr tr sti silent			/* 13 */
	BUILD_HANDLER msa_fpe msa_fpe msa_fpe silent	/* 14 */
	BUILD_HANDLER fpe fpe fpe silent		/* 15 */
	BUILD_HANDLER ftlb ftlb none silent		/* 16 */
	BUILD_HANDLER msa msa sti silent		/* 21 */
	BUILD_HANDLER mdmx mdmx sti silent		/* 22 */
	BUILD_HANDLER watch watch sti verbose		/* 23 */
	BUILD_HANDLER mcheck mcheck cli verbose		/* 24 */
	BUILD_HANDLER mt mt sti silent			/* 25 */
	BUILD_HANDLER dsp dsp sti silent		/* 26 */
	BUILD_HANDLER reserved reserved sti verbose	/* others */

/*
 * The thread-pointer read: a user RDHWR of register 29 into v1 (0x7c03e83b) is answered from
 * thread_info without building a frame. Anything else, or an odd EPC, takes the full path.
 */
	.align	5
	.globl	handle_ri_rdhwr
handle_ri_rdhwr:
	.set	push
	.set	noat
	mfc0	k1, $14
	andi	k0, k1, 1
	bnez	k0, handle_ri
	lui	k0, 0x7c03
	lw	k1, 0(k1)
	ori	k0, k0, 0xe83b
	bne	k0, k1, handle_ri
	nop
	mfc0	k1, $4			/* this CPU's kernelsp gives the thread_info */
	srl	k1, k1, 23
	lui	k0, %hi(kernelsp)
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
	ori	k1, k1, THREAD_MASK
	xori	k1, k1, THREAD_MASK
	lw	v1, TI_TP_VALUE(k1)
	mfc0	k0, $14
	addiu	k0, k0, 4
	mtc0	k0, $14
	ehb
	eret
	.set	pop

/* NMI entry (reached through a jump from the reset/NMI vector): never returns. */
	.align	5
	.globl	except_vec_nmi
except_vec_nmi:
	.set	push
	.set	noat
	lui	k0, %hi(nmi_handler)
	addiu	k0, k0, %lo(nmi_handler)
	jr	k0
	nop
	.set	pop
	.globl	except_vec_nmi_end
except_vec_nmi_end:

	.align	5
	.globl	nmi_handler
nmi_handler:
	.set	push
	.set	noat
	mfc0	k0, $12
	li	k1, ~(ST0_BEV | ST0_ERL)
	and	k0, k0, k1
	ori	k0, k0, ST0_EXL
	mtc0	k0, $12
	ehb
	.set	pop
	SAVE_ALL
	move	a0, sp
	jal	nmi_exception_handler
	nop
1:	b	1b
	nop
