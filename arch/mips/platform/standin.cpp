// Stand-ins for the platform code that is not built yet: the core set-up, the reset vectors,
// the SMP operations, restart and halt. Each goes when its real
// definition lands.
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/traps.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/standin.h>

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

VX_STANDIN_SETUP(arch/mips/platform, "sata3_ssc", standin_sata3_ssc);
VX_STANDIN_SETUP(arch/mips/platform, "nandcs", standin_nandcs);
VX_STANDIN_SETUP(arch/mips/platform, "noflash", standin_noflash);
VX_STANDIN_SETUP(arch/mips/platform, "spics", standin_spics);
VX_STANDIN_SETUP(arch/mips/platform, "nohash", standin_nohash);
VX_STANDIN_SETUP(arch/mips/platform, "nopm", standin_nopm);
