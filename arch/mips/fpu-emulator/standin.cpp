// Stand-ins for the delay-slot emulation frames, which are not built yet. Each goes when its
// real definition lands.
#include <asm/fpu_emulator.h>
#include <asm/traps.h>
#include <vorex/signal.h>
#include <vorex/standin.h>

// No emulated delay slot exists to return from.
VX_STANDIN(arch/mips/fpu-emulator) int do_dsemulret(struct pt_regs *) { return 0; }
// No delay-slot emulation frames exist yet, so a task has none to release.
VX_STANDIN(arch/mips/fpu-emulator) bool dsemul_thread_cleanup(struct task_struct *) { return false; }
// No frame can run a non-FP instruction from the delay slot of a taken FP branch: the emulator
// puts EPC back on the branch and the instruction is refused. A zero word needs no frame.
VX_STANDIN(arch/mips/fpu-emulator) int mips_dsemul(struct pt_regs *, u32 ir, unsigned long, unsigned long) {
  return ir == 0 ? -1 : SIGILL;
}
