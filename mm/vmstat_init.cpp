// Start-up of the VM statistics: thresholds follow every CPU change (the boot-time refresh comes
// with the watermarks).
#include <vorex/cpu.h>
#include <vorex/init.h>
#include <vorex/notifier.h>
#include <vorex/vmstat.h>

#define CPU_ONLINE 0x0002
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DEAD 0x0007
#define CPU_TASKS_FROZEN 0x0010

// Thresholds follow the number of online CPUs. Down-prepare would cancel the CPU's counter
// work, which does not exist until the workqueues do.
static int vmstat_cpuup_callback(struct notifier_block *, unsigned long action, void *) {
  switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
  case CPU_ONLINE:
  case CPU_DEAD:
    refresh_zone_stat_thresholds();
    break;
  default:
    break;
  }
  return NOTIFY_OK;
}

static struct notifier_block vmstat_notifier = {vmstat_cpuup_callback, nullptr, 0};

// VX_STANDIN(kernel): the "vmstat" workqueue (flags 0x0c), the per-CPU counter work and the
// shepherd wait for the workqueues, and the four /proc files for /proc's file creation; until
// then counters fold by threshold, quiet_vmstat and refresh_cpu_vm_stats.
static int setup_vmstat() {
  register_cpu_notifier(&vmstat_notifier);
  return 0;
}
device_initcall(setup_vmstat);
