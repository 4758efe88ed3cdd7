// Stand-ins for the processor library routines that are not built yet: the TLB dump. Each goes
// when its real definition lands.
#include <asm/traps.h>
#include <vorex/printk.h>
#include <vorex/standin.h>

VX_STANDIN(arch/mips/machine-lib) void dump_tlb_regs() { printk("STANDIN: dump_tlb_regs\n"); }
VX_STANDIN(arch/mips/machine-lib) void dump_tlb_all() { printk("STANDIN: dump_tlb_all\n"); }
