/*
 * tlmips_enable_xks01: turn on the extended kernel segments (0x90000000 uncached registers,
 * 0xa0000000 cached upper RAM) on TLMIPSC cores: register 22 select 3, bits 12-4 := 0x120.
 * A leaf that uses t0-t2 only; called from kernel_entry before any stack exists.
 */
#include <asm/regdef.h>

	.text
	.set	noreorder
	.globl	tlmips_enable_xks01
	.ent	tlmips_enable_xks01
tlmips_enable_xks01:
	mfc0	t0, $15			/* PRId */
	srl	t1, t0, 8
	andi	t1, t1, 0xff
	li	t2, 0xa0
	bne	t1, t2, 1f
	andi	t1, t0, 0xff
	sltiu	t2, t1, 0x40
	bnez	t2, 1f
	sltiu	t2, t1, 0x70
	beqz	t2, 1f
	nop
	mfc0	t0, $22, 3
	li	t1, ~(0x1ff << 4)
	and	t0, t0, t1
	ori	t0, t0, (0x120 << 4)
	mtc0	t0, $22, 3
	ehb
1:	jr	ra
	nop
	.end	tlmips_enable_xks01
