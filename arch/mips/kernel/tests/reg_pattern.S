/*
 * u32 ktest_with_pattern(u32 base, void (*fn)(void *), void *arg)
 *
 * Calls fn(arg) with s0-s7 holding base + 0..7 and fp base + 8, and returns one bit per register
 * (bit 0 for s0 ... bit 8 for fp) that did not come back with its value. The caller's own
 * registers are saved and restored around it, as the calling convention asks.
 */
	.text
	.set	noreorder
	.globl	ktest_with_pattern
	.ent	ktest_with_pattern
ktest_with_pattern:
	addiu	$sp, $sp, -64
	sw	$31, 60($sp)
	sw	$30, 56($sp)
	sw	$23, 52($sp)
	sw	$22, 48($sp)
	sw	$21, 44($sp)
	sw	$20, 40($sp)
	sw	$19, 36($sp)
	sw	$18, 32($sp)
	sw	$17, 28($sp)
	sw	$16, 24($sp)
	sw	$4, 20($sp)
	move	$25, $5
	addiu	$16, $4, 0
	addiu	$17, $4, 1
	addiu	$18, $4, 2
	addiu	$19, $4, 3
	addiu	$20, $4, 4
	addiu	$21, $4, 5
	addiu	$22, $4, 6
	addiu	$23, $4, 7
	addiu	$30, $4, 8
	jalr	$25
	move	$4, $6

	lw	$8, 20($sp)
	move	$2, $0
	.macro	check reg, k
	addiu	$9, $8, \k
	xor	$9, $9, \reg
	sltu	$9, $0, $9
	sll	$9, $9, \k
	or	$2, $2, $9
	.endm
	check	$16, 0
	check	$17, 1
	check	$18, 2
	check	$19, 3
	check	$20, 4
	check	$21, 5
	check	$22, 6
	check	$23, 7
	check	$30, 8

	lw	$16, 24($sp)
	lw	$17, 28($sp)
	lw	$18, 32($sp)
	lw	$19, 36($sp)
	lw	$20, 40($sp)
	lw	$21, 44($sp)
	lw	$22, 48($sp)
	lw	$23, 52($sp)
	lw	$30, 56($sp)
	lw	$31, 60($sp)
	jr	$31
	addiu	$sp, $sp, 64
	.end	ktest_with_pattern
