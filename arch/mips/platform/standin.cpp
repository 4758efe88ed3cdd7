// Stand-ins for the platform code that is not built yet: the core set-up, the reset vectors,
// the SMP operations, restart and halt, and returning boot memory. Each goes when its real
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

// Thread 0's reset relocation word points at the kernel's vector page, and the exception base is
// the kernel's. The NMI/reset vector copies arrive with the SMP bring-up.
VX_STANDIN(arch/mips/platform) void tlmips_ebase_setup() {
  u32 core = (read_c0_tlcore(6) & 0xFFFC0000u) | 0x80000000u;
  *(volatile u32 *)(uintptr_t)(core + 0x30000) = 0x80080800u;
  __asm__ __volatile__("sync\n\tehb" ::: "memory");
  ebase = 0x80000400;
}

VX_STANDIN(arch/mips/platform) extern const struct plat_smp_ops tlmipsbc_smp_ops = {nullptr};

VX_STANDIN(arch/mips/platform) void tlmd_machine_restart(const char *) { panic("STANDIN: tlmd_machine_restart"); }
VX_STANDIN(arch/mips/platform) void tlmd_machine_halt() { panic("STANDIN: tlmd_machine_halt"); }

VX_STANDIN(arch/mips/platform) void tlmd_free_bootmem(phys_addr_t start, phys_addr_t size) {
  printk(KERN_DEBUG "STANDIN: tlmd_free_bootmem %#x+%#x\n", start, size);
}

// No clock framework yet; no rate is known.
VX_STANDIN(arch/mips/platform) unsigned long clk_get_rate(struct clk *) { return 0; }

VX_STANDIN_SETUP(arch/mips/platform, "sata3_ssc", standin_sata3_ssc);
VX_STANDIN_EARLY_PARAM(arch/mips/platform, "tlmem", standin_tlmem);
VX_STANDIN_SETUP(arch/mips/platform, "nandcs", standin_nandcs);
VX_STANDIN_SETUP(arch/mips/platform, "noflash", standin_noflash);
VX_STANDIN_SETUP(arch/mips/platform, "spics", standin_spics);
VX_STANDIN_SETUP(arch/mips/platform, "nohash", standin_nohash);
VX_STANDIN_SETUP(arch/mips/platform, "nopm", standin_nopm);

// The wake-up timer's persistent clock arrives with the platform's timer code; until then the
// wall clock starts at the epoch.
VX_STANDIN(arch/mips/platform) void read_persistent_clock(struct timespec *ts) {
  ts->tv_sec = 0;
  ts->tv_nsec = 0;
}
