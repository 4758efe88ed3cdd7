// /proc/loadavg: the three load averages, running and all threads, and the last process id.
#include <vorex/init.h>
#include <vorex/pid.h>
#include <vorex/proc_fs.h>
#include <vorex/sched.h>
#include <vorex/sched/loadavg.h>

#include "single_file.h"

namespace {

int loadavg_proc_show(struct seq_file *m, void *) {
  unsigned long avnrun[3];
  // The offset (10) rounds each value to the nearest hundredth printed.
  static_assert(FIXED_1 / 200 == 10);
  get_avenrun(avnrun, FIXED_1 / 200, 0);
  seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
             LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
             (long)nr_running(), nr_threads, task_active_pid_ns(current)->last_pid);
  return 0;
}
PROC_SINGLE_FILE(loadavg, loadavg_proc_show);

int __init proc_loadavg_init() {
  proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_loadavg_init);
