// STANDIN: every function in this file stands in for code that is not built yet; each says
// what it stands for. The issue that builds the real code removes the stand-in from here.
#include <asm/bootinfo.h>
#include <asm/cpu-probe.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <vorex/console.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>

// STANDIN: CPU identification.
void cpu_probe() { printk(KERN_DEBUG "STANDIN: cpu_probe\n"); }
void cpu_report() { printk(KERN_DEBUG "STANDIN: cpu_report\n"); }

// STANDIN: core set-up of the TLMIPSC core.
void tlmdstb_cpu_setup() { printk(KERN_DEBUG "STANDIN: tlmdstb_cpu_setup\n"); }

// STANDIN: the console core's dummy console and preferred-console table.
void setup_dummy_console() {}
int add_preferred_console(const char *name, int idx, const char *options) {
  printk(KERN_DEBUG "STANDIN: add_preferred_console %s%d,%s\n", name, idx, options);
  return 0;
}
int panic_timeout;

// STANDIN: the early-option pass of the command line.
void parse_early_param() { printk(KERN_DEBUG "STANDIN: parse_early_param\n"); }

// STANDIN: root device selection.
u32 ROOT_DEV;
unsigned long root_mountflags = MS_RDONLY;

// STANDIN: exception base set-up and SMP operations.
void (*board_ebase_setup)();
void tlmips_ebase_setup() {}
const struct plat_smp_ops tlmipsbc_smp_ops = {nullptr};
void register_smp_ops(const struct plat_smp_ops *) {}
extern "C" void start_secondary() { panic("STANDIN: start_secondary"); }

// STANDIN: restart, halt and power-off.
void (*_machine_restart)(char *command);
void (*_machine_halt)();
void (*pm_power_off)();
void tlmd_machine_restart(const char *) { panic("STANDIN: tlmd_machine_restart"); }
void tlmd_machine_halt() { panic("STANDIN: tlmd_machine_halt"); }

// STANDIN: the boot memory allocator and everything after it in the architecture set-up.
void bootmem_setup(unsigned long mapstart) {
  printk(KERN_INFO "STANDIN: boot memory allocator not built yet (bitmap at frame %#lx)\n", mapstart);
}
