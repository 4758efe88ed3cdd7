// Stand-ins for the FPU emulator, which is not built yet. Each goes when its real definition
// lands.
#include <asm/traps.h>
#include <vorex/signal.h>
#include <vorex/standin.h>

// No instruction is emulated yet: a floating-point instruction is an illegal one.
VX_STANDIN(arch/mips/fpu-emulator) int fpu_emulator_cop1Handler(struct pt_regs *, int, void **) { return SIGILL; }
// No emulated delay slot exists to return from.
VX_STANDIN(arch/mips/fpu-emulator) int do_dsemulret(struct pt_regs *) { return 0; }
// No delay-slot emulation frames exist yet, so a task has none to release.
VX_STANDIN(arch/mips/fpu-emulator) bool dsemul_thread_cleanup(struct task_struct *) { return false; }
