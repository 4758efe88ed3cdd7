// Stand-ins for the platform code that is not built yet: the core set-up, the reset vectors,
// the SMP operations. Each goes when its real
// definition lands.
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/traps.h>
#include <vorex/init.h>
#include <vorex/clk.h>
#include <vorex/printk.h>
#include <vorex/standin.h>
#include <vorex/timekeeping.h>

VX_STANDIN(arch/mips/platform) void tlmdstb_cpu_setup() { printk(KERN_DEBUG "STANDIN: tlmdstb_cpu_setup\n"); }

// Interrupt dispatch: no controller is set up yet, so a pending CPU line is masked in Status
// (kept by the return path) rather than left to fire again, and reported once.
extern "C" VX_STANDIN(arch/mips/platform) void plat_irq_dispatch() {
  u32 pending = read_c0_cause() & read_c0_status() & 0xFF00u;
  if (!pending) return;
  write_c0_status(read_c0_status() & ~pending);
  printk(KERN_DEBUG "STANDIN: plat_irq_dispatch: masked %#x\n", pending);
}

// The core's opcode emulation: nothing emulated yet (RDHWR 29 is served by the trap code).
VX_STANDIN(arch/mips/platform) int tlmd_simulate_opcode(struct pt_regs *, u32) { return -1; }

VX_STANDIN(arch/mips/platform) extern const struct plat_smp_ops tlmipsbc_smp_ops = {nullptr};


// No clock framework yet; no rate is known.
VX_STANDIN(arch/mips/platform) unsigned long clk_get_rate(struct clk *) { return 0; }

VX_STANDIN_SETUP(arch/mips/platform, "nohash", standin_nohash);
VX_STANDIN_SETUP(arch/mips/platform, "nopm", standin_nopm);

// The wake-up timer's persistent clock arrives with the platform's timer code; until then the
// wall clock starts at the epoch.
VX_STANDIN(arch/mips/platform) void read_persistent_clock(struct timespec *ts) {
  ts->tv_sec = 0;
  ts->tv_nsec = 0;
}
