/*
 * Kernel entry from the boot firmware (boot CPU) and from the second CPU's release.
 *
 * The image starts with 1,024 zero bytes kept for the exception handlers, then the raw entry
 * stub __kernel_entry (for loaders that jump to the start of the image); the ELF entry point is
 * kernel_entry in the permanent text.
 */
#include <asm/regdef.h>

#define THREAD_SIZE 8192
#define PT_SIZE 184		/* one exception frame: 46 words */

	.section .head.text, "ax"
	.set	noreorder
	.globl	_stext_head
_stext_head:
	.fill	256, 4, 0
	.globl	__kernel_entry
__kernel_entry:
	j	kernel_entry
	nop

	.text
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	/* The firmware's handle, entry point and seal, kept before the zero-initialised data is
	   cleared (they live in the init data). */
	la	t0, qbl_handle
	sw	a0, 0(t0)
	la	t0, qbl_entry
	sw	a2, 0(t0)
	la	t0, qbl_seal
	sw	a3, 0(t0)

	jal	tlmips_enable_xks01
	nop

	/* Kernel mode with coprocessor 0 usable: CU0 on; IE, EXL, ERL and KSU off. */
	mfc0	t0, $12
	li	t1, ~0x1f
	and	t0, t0, t1
	li	t1, 0x10000000
	or	t0, t0, t1
	mtc0	t0, $12
	ehb

	/* Continue at the link-time address whatever alias the firmware entered through. */
	la	t0, 1f
	jr	t0
	nop
1:
	la	t0, __bss_start
	la	t1, _end
	beq	t0, t1, 3f
	nop
2:	sw	zero, 0(t0)
	addiu	t0, t0, 4
	bne	t0, t1, 2b
	nop
3:
	la	t0, fw_arg0
	sw	a0, 0(t0)
	la	t0, fw_arg1
	sw	a1, 0(t0)
	la	t0, fw_arg2
	sw	a2, 0(t0)
	la	t0, fw_arg3
	sw	a3, 0(t0)

	mtc0	zero, $4		/* Context */
	ehb

	la	gp, init_thread_union
	addiu	t1, gp, THREAD_SIZE - 32
	la	t0, kernelsp		/* slot of CPU 0: Context >> 23 is 0 */
	sw	t1, 0(t0)
	addiu	sp, gp, THREAD_SIZE - 32 - PT_SIZE
	addiu	sp, sp, -16
	j	start_kernel
	nop
	.end	kernel_entry

/* Second CPU, after its release: kernel mode, normal exception vectors, then the C entry. */
	.globl	smp_bootstrap
	.ent	smp_bootstrap
smp_bootstrap:
	mfc0	t0, $12
	li	t1, ~(0x00400000 | 0x1f)
	and	t0, t0, t1
	li	t1, 0x10000000
	or	t0, t0, t1
	mtc0	t0, $12
	ehb
	j	start_secondary
	nop
	.end	smp_bootstrap
