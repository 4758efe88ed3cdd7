// /proc/uptime: time since boot (suspend included) and the idle time of all CPUs.
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/math64.h>
#include <vorex/proc_fs.h>
#include <vorex/sched/cputime.h>
#include <vorex/timekeeping.h>

#include "single_file.h"

namespace {

// One jiffy of CPU time, in nanoseconds.
constexpr u64 NSEC_PER_JIFFY = 1000000;

int uptime_proc_show(struct seq_file *m, void *) {
  u64 idle_jiffies = 0;
  unsigned int cpu;
  for_each_possible_cpu(cpu) idle_jiffies += kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE];
  u64 uptime_ns = (u64)ktime_get_boottime();
  u32 up_rem, idle_rem;
  u64 up_sec = div_u64_rem(uptime_ns, 1000000000u, &up_rem);
  u64 idle_sec = div_u64_rem(idle_jiffies * NSEC_PER_JIFFY, 1000000000u, &idle_rem);
  seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)up_sec, (unsigned long)(up_rem / 10000000u),
             (unsigned long)idle_sec, (unsigned long)(idle_rem / 10000000u));
  return 0;
}
PROC_SINGLE_FILE(uptime, uptime_proc_show);

int __init proc_uptime_init() {
  proc_create("uptime", 0, nullptr, &uptime_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_uptime_init);
