// Stand-ins for the platform code that is not built yet: the clock framework and the boot
// options of later platform code. Each goes when its real definition lands.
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

// No clock framework yet; no rate is known.
VX_STANDIN(arch/mips/platform) unsigned long clk_get_rate(struct clk *) { return 0; }

VX_STANDIN_SETUP(arch/mips/platform, "nohash", standin_nohash);
VX_STANDIN_SETUP(arch/mips/platform, "nopm", standin_nopm);

