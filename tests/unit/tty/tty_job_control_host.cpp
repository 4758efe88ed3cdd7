// The native bed's kernel services for lines: no line here is anybody's controlling terminal
// (so every background check passes, as the real one does for such a line), signals to a
// group are recorded, and hangup and SAK work items never run.
#include "tty_host.h"

#include <vorex/fs.h>
#include <vorex/signal.h>
#include <vorex/tty.h>

namespace tty_host {
std::vector<std::pair<struct pid *, int>> signals;
}  // namespace tty_host

int __tty_check_change(struct tty_struct *, int) { return 0; }
int tty_check_change(struct tty_struct *) { return 0; }
int kill_pgrp(struct pid *pgrp, int sig, int) {
  tty_host::signals.emplace_back(pgrp, sig);
  return 0;
}
void do_tty_hangup(struct work_struct *) {}
void do_SAK_work(struct work_struct *) {}
// The console's redirecting write: only compared against, never called here.
ssize_t redirected_tty_write(struct file *, const char *, size_t, loff_t *) { return -EIO; }
// Lines here belong to drivers the tests own; the last reference never destroys them.
void tty_driver_kref_put(struct tty_driver *driver) { atomic_dec(&driver->kref); }
// No signals and no hangup files here: a reader waits only for data or the other side's close.
#include <vorex/sched_signal.h>
int signal_pending(struct task_struct *) { return 0; }
int tty_hung_up_p(struct file *) { return 0; }
// Process ids here are the tests' own records: a reference is only counted.
#include <vorex/pid.h>
void put_pid(struct pid *pid) {
  if (pid) atomic_dec(&pid->count);
}
// Nobody asks for SIGIO here; every warning may print.
#include <vorex/fcntl.h>
#include <vorex/printk.h>
void kill_fasync(struct fasync_struct **, int, int) {}
int __printk_ratelimit(const char *) { return 1; }
// The tests here run one task: nothing wakes a sleeper, so a timed sleep returns with its time
// used up, as the task bed's jiffy sleeps do.
#include <vorex/wait.h>
void add_wait_queue(struct wait_queue_head *, struct wait_queue_entry *) {}
void remove_wait_queue(struct wait_queue_head *, struct wait_queue_entry *) {}
int woken_wake_function(struct wait_queue_entry *, unsigned, int, void *) { return 0; }
long wait_woken(struct wait_queue_entry *, unsigned, long) { return 0; }
