// The kernel's start-up sequence on the boot CPU.
#include <asm/bootinfo.h>
#include <asm/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/types.h>

extern const char vorex_banner[];

u64 jiffies_64;
bool early_boot_irqs_disabled;

// STANDIN: steps of the start-up sequence whose subsystems are not built yet.
static void set_task_stack_end_magic() {}
static void smp_setup_processor_id() {}
static void cgroup_init_early() {}
static void boot_cpu_init() {}

extern "C" [[noreturn]] void start_kernel() {
  char *command_line;

  set_task_stack_end_magic();
  smp_setup_processor_id();
  cgroup_init_early();

  arch_local_irq_disable();
  early_boot_irqs_disabled = true;

  boot_cpu_init();
  printk(KERN_NOTICE "%s", vorex_banner);
  setup_arch(&command_line);
  ktest_boot_hook();

  // STANDIN: the rest of the start-up sequence arrives with the boot work.
  panic("start-up sequence ends after setup_arch (not built yet)");
}
