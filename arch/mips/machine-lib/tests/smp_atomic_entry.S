/*
 * First code of hardware thread 1 in the two-thread atomics test.
 *
 * The test copies the bytes between smp_atomic_stub and smp_atomic_stub_end to physical 0 and
 * releases thread 1 there through the uncached segment (0xA0000000, the extended kernel segments
 * off). The stub leaves the reset state (ERL and BEV set) for plain kernel mode with interrupts
 * off, takes its stack and thread pointer from smp_atomic_launch and jumps to the test routine
 * at its link address: the image lies in the first 256 MB, so that address reaches it without
 * the extended segments as well.
 */
#include <asm/regdef.h>

	.text
	.set	push
	.set	noreorder
	.globl	smp_atomic_stub
	.globl	smp_atomic_stub_end
smp_atomic_stub:
	lui	t0, 0x1000		/* CU0 only: kernel mode; IE, EXL, ERL, BEV off */
	mtc0	t0, $12
	ehb
	la	t0, smp_atomic_launch	/* { sp, gp, entry } */
	lw	sp, 0(t0)
	lw	gp, 4(t0)
	lw	t9, 8(t0)
	jr	t9
	move	ra, zero
smp_atomic_stub_end:
	.set	pop
