/*
 * The TLMIPS core's reset/NMI vector (copied to 0x80000000) and warm-restart vector (copied to
 * 0x80000380), and the second thread's way into start_secondary. The copied pieces use only
 * relative branches and absolute addresses, so they run from their copies.
 */
#include <asm/regdef.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder

/* A released thread starts here, at the uncached alias of 0x80000000 on its first boot. */
	.globl	tlmips_reset_nmi_vec
tlmips_reset_nmi_vec:
	.set	push
	.set	noat
	mfc0	k0, $12
	li	k1, 0x80000		/* Status.NMI */
	and	k1, k0, k1
	beqz	k1, tlmips_smp_entry
	nop
	lui	k0, %hi(tlmips_nmi_entry)
	addiu	k0, k0, %lo(tlmips_nmi_entry)
	jr	k0
	nop
	.set	pop

	.globl	tlmips_smp_entry
tlmips_smp_entry:
	li	k0, 0x30000000		/* CU1, CU0; BEV, ERL, EXL and IE clear */
	mtc0	k0, $12
	mfc0	k0, $16			/* kseg0 cacheable */
	li	k1, ~7
	and	k0, k0, k1
	ori	k0, k0, 3
	mtc0	k0, $16
	ehb
	mfc0	k0, $15			/* TLMIPSB/TLMIPSC: invalidate the instruction cache */
	srl	k0, k0, 8
	andi	k0, k0, 0xff
	li	k1, 0xa0
	bne	k0, k1, 2f
	nop
	mtc0	zero, $28, 0
	mtc0	zero, $28, 1
	ehb
	lui	k0, 0x8000
	lui	k1, 0x8001
1:	cache	8, 0(k0)
	addiu	k0, k0, 16
	bne	k0, k1, 1b
	nop
2:	lui	k0, %hi(tlmips_smp_entry_cached)
	addiu	k0, k0, %lo(tlmips_smp_entry_cached)
	jr	k0
	nop
	.globl	tlmips_reset_nmi_vec_end
tlmips_reset_nmi_vec_end:

/* Warm restart: a software interrupt taken with BEV set wakes the thread in play_dead. */
	.globl	tlmips_smp_int_vec
tlmips_smp_int_vec:
	.set	push
	.set	noat
	mfc0	k0, $12
	ori	k0, k0, 1
	xori	k0, k0, 1
	mtc0	k0, $12
	ehb
	eret
	.set	pop
	.globl	tlmips_smp_int_vec_end
tlmips_smp_int_vec_end:

/* The rest runs from the kernel text, cached. */
tlmips_smp_entry_cached:
	jal	tlmips_enable_xks01
	nop
	lui	sp, 0x8000
	ori	sp, sp, 0x380
	jal	tlmips_wired_tlb_setup
	nop
	.globl	tlmips_secondary_reentry
tlmips_secondary_reentry:
	lui	t0, %hi(tlmips_smp_boot_sp)
	lw	sp, %lo(tlmips_smp_boot_sp)(t0)
	lui	t0, %hi(tlmips_smp_boot_gp)
	lw	gp, %lo(tlmips_smp_boot_gp)(t0)
	j	start_secondary
	nop

/* An NMI: the frame goes on the interrupted kernel stack or below this CPU's kernelsp. */
tlmips_nmi_entry:
	SAVE_ALL
	mfc0	t0, $12
	li	t1, ~(0x400000 | 0x4 | 0x2 | 0x1)	/* BEV, ERL, EXL, IE */
	and	t0, t0, t1
	mtc0	t0, $12
	ehb
	move	a0, sp
	jal	nmi_exception_handler
	nop
3:	b	3b
	nop

/* play_dead's wait: interrupts reach only the warm-restart vector, which returns after WAIT. */
	.globl	tlmips_play_dead_wait
tlmips_play_dead_wait:
	wait
	jr	ra
	nop

/* Moves this thread's reset vector and waits for a software interrupt (no caller here). */
	.globl	tlmips_smp_movevec
tlmips_smp_movevec:
	lui	t0, %hi(1f)
	addiu	t0, t0, %lo(1f)
	jr	t0
	nop
1:	mtc0	zero, $13
	li	t0, 0x400201		/* BEV, IP1, IE */
	mtc0	t0, $12
	li	t0, 0xff400000
	mtc0	t0, $22, 6
	ehb
	mfc0	t0, $22, 3
	srl	t0, t0, 31
	sll	t0, t0, 15		/* + 0x8000 on hardware thread 1 */
	lui	t1, 0x8000
	addu	t0, t0, t1
	lui	t1, 0xff40		/* the core block at the new base (cached alias) */
	or	t0, t0, t1
	lui	t1, 3
	addu	t0, t0, t1		/* + 0x30000 */
	lui	t1, 0xa008
	sw	t1, 0(t0)
	wait
	lui	t0, %hi(tlmips_reset_nmi_vec)
	addiu	t0, t0, %lo(tlmips_reset_nmi_vec)
	jr	t0
	nop
