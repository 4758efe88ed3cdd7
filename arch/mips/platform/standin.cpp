// Stand-ins for the platform code that is not built yet: the core set-up, the opcode emulation
// and the clock framework. Each goes when its real definition lands.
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


// The core's opcode emulation: nothing emulated yet (RDHWR 29 is served by the trap code).
VX_STANDIN(arch/mips/platform) int tlmd_simulate_opcode(struct pt_regs *, u32) { return -1; }



// No clock framework yet; no rate is known.
VX_STANDIN(arch/mips/platform) unsigned long clk_get_rate(struct clk *) { return 0; }

VX_STANDIN_SETUP(arch/mips/platform, "nohash", standin_nohash);
VX_STANDIN_SETUP(arch/mips/platform, "nopm", standin_nopm);

