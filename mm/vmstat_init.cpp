// Start-up of the VM statistics and their background folding.
//
// Each CPU's counter work folds its deltas and requeues itself while it finds something to fold;
// when a pass finds nothing it stops. The shepherd looks at every CPU once per interval and
// queues the stopped work of a CPU that holds a zone delta again. Both are deferrable: an idle
// CPU is not woken for statistics (quiet_vmstat folds before it idles).
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>
#include <vorex/smp.h>
#include <vorex/timer.h>
#include <vorex/vmstat.h>
#include <vorex/workqueue.h>

#include "internal.h"

#define CPU_ONLINE 0x0002
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DEAD 0x0007
#define CPU_TASKS_FROZEN 0x0010

struct workqueue_struct *vmstat_wq;
DEFINE_PER_CPU(struct delayed_work, vmstat_work);

static void vmstat_update(struct work_struct *) {
  if (refresh_cpu_vm_stats(true)) {
    // Counters are moving on this CPU: look again after an interval. The work may already be
    // queued again (the shepherd) — then it stays as it is.
    queue_delayed_work_on(smp_processor_id(), vmstat_wq, this_cpu_ptr(&vmstat_work),
                          round_jiffies_relative((unsigned long)sysctl_stat_interval));
  }
}

static struct delayed_work shepherd;

static void vmstat_shepherd(struct work_struct *) {
  get_online_cpus();
  int cpu;
  for_each_online_cpu(cpu) {
    struct delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);
    if (!delayed_work_pending(dw) && vmstat_need_update(cpu)) queue_delayed_work_on(cpu, vmstat_wq, dw, 0);
  }
  put_online_cpus();
  schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

// Before the CPU idles: fold now what its pending counter work would fold later (the work is
// left alone; the shepherd looks after it).
void quiet_vmstat() {
  if (system_state != SYSTEM_RUNNING) return;
  if (!vmstat_wq || !delayed_work_pending(this_cpu_ptr(&vmstat_work))) return;
  if (!vmstat_need_update(smp_processor_id())) return;
  refresh_cpu_vm_stats(false);
}

// Thresholds follow the number of online CPUs; a CPU going down stops its counter work first.
static int vmstat_cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  long cpu = (long)hcpu;
  switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
  case CPU_ONLINE:
  case CPU_DEAD:
    refresh_zone_stat_thresholds();
    break;
  case CPU_DOWN_PREPARE:
    cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, (int)cpu));
    break;
  default:
    break;
  }
  return NOTIFY_OK;
}

static struct notifier_block vmstat_notifier = {vmstat_cpuup_callback, nullptr, 0};

// /proc/vmstat, zoneinfo, buddyinfo and pagetypeinfo: sequential files over the iterators.
static int vmstat_open(struct inode *, struct file *file) { return seq_open(file, &vmstat_op); }
static int zoneinfo_open(struct inode *, struct file *file) { return seq_open(file, &zoneinfo_op); }
static int fragmentation_open(struct inode *, struct file *file) { return seq_open(file, &fragmentation_op); }
static int pagetypeinfo_open(struct inode *, struct file *file) { return seq_open(file, &pagetypeinfo_op); }

#define VMSTAT_PROC_FOPS(name, open_fn) \
  static constinit const struct file_operations name = {.llseek = seq_lseek, .read = seq_read, .open = open_fn, \
                                                         .release = seq_release}
VMSTAT_PROC_FOPS(proc_vmstat_file_operations, vmstat_open);
VMSTAT_PROC_FOPS(proc_zoneinfo_file_operations, zoneinfo_open);
VMSTAT_PROC_FOPS(buddyinfo_file_operations, fragmentation_open);
VMSTAT_PROC_FOPS(pagetypeinfo_file_ops, pagetypeinfo_open);

static int __init setup_vmstat() {
  cpu_maps_update_begin();
  __register_cpu_notifier(&vmstat_notifier);
  int cpu;
  for_each_possible_cpu(cpu) INIT_DEFERRABLE_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
  vmstat_wq = alloc_workqueue("vmstat", WQ_FREEZABLE | WQ_MEM_RECLAIM, 0);
  cpu_maps_update_done();
  INIT_DEFERRABLE_WORK(&shepherd, vmstat_shepherd);
  schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
  proc_create("buddyinfo", 0444, nullptr, &buddyinfo_file_operations);
  proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_ops);
  proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
  proc_create("zoneinfo", 0444, nullptr, &proc_zoneinfo_file_operations);
  return 0;
}
device_initcall(setup_vmstat);
