// Freezing and thawing the whole system: user space first, then the freezable kernel threads and
// workqueues, each attempt bounded by the freeze time-out and retried with a short back-off;
// the report names the tasks that refused.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/jiffies.h>
#include <vorex/kmod.h>
#include <vorex/oom.h>
#include <vorex/pm_wakeup.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>
#include <vorex/workqueue.h>

#include "../signal_internal.h"

#define for_each_process_thread(p, t) for_each_process(p) for_each_thread(p, t)

// Asks every task but the caller to freeze and waits until all did: 0, or -EBUSY after the
// time-out or a wake-up event.
static int try_to_freeze_tasks(bool user_only) {
  ktime_t start = ktime_get_boottime();
  unsigned long end_time = jiffies + __msecs_to_jiffies(freeze_timeout_msecs);
  bool wq_busy = false;
  bool wakeup = false;
  unsigned int todo;
  unsigned int sleep_usecs = 1000;

  if (!user_only) freeze_workqueues_begin();
  for (;;) {
    todo = 0;
    read_lock(&tasklist_lock);
    struct task_struct *g, *p;
    for_each_process_thread(g, p) {
      if (p == current || !freeze_task(p)) continue;
      if (!(READ_ONCE(p->flags) & TF_FREEZER_SKIP)) todo++;
    }
    read_unlock(&tasklist_lock);
    if (!user_only) {
      wq_busy = freeze_workqueues_busy();
      todo += wq_busy;
    }
    if (!todo || time_after(jiffies, end_time)) break;
    if (pm_wakeup_pending()) {
      wakeup = true;
      break;
    }
    // Tasks are still on their way: poll again soon, then less often.
    usleep_range(sleep_usecs / 2, sleep_usecs);
    sleep_usecs = freeze_next_sleep_usecs(sleep_usecs);
  }

  s64 elapsed_msecs = (ktime_get_boottime() - start) / 1000000;
  int secs = (int)(elapsed_msecs / 1000), msecs = (int)(elapsed_msecs % 1000);
  if (!todo) {
    pr_cont("(elapsed %d.%03d seconds) ", secs, msecs);
    return 0;
  }
  pr_cont("\n");
  pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
         wakeup ? "aborted" : "failed", secs, msecs, (int)(todo - wq_busy), (int)wq_busy);
  if (wq_busy) show_workqueue_state();
  if (!wakeup) {
    read_lock(&tasklist_lock);
    struct task_struct *g, *p;
    for_each_process_thread(g, p) {
      if (p != current && !(READ_ONCE(p->flags) & TF_FREEZER_SKIP) && freezing(p) && !frozen(p))
        sched_show_task(p);
    }
    read_unlock(&tasklist_lock);
  }
  return -EBUSY;
}

int freeze_processes() {
  int error = __usermodehelper_disable(UMH_FREEZING);
  if (error) return error;

  // The driving task never freezes.
  current->flags |= TF_SUSPEND_TASK;
  if (!pm_freezing) atomic_inc(&system_freezing_cnt);

  pm_wakeup_clear();
  pr_info("Freezing user space processes ... ");
  pm_freezing = true;
  error = try_to_freeze_tasks(true);
  if (!error) {
    __usermodehelper_set_disable_depth(UMH_DISABLED);
    pr_cont("done.");
  }
  pr_cont("\n");

  // With user space frozen, the OOM killer goes off; a victim that was still on its way out
  // may have been thawed for it, so everything is checked once more.
  if (!error && !oom_killer_disable()) error = -EBUSY;
  if (!error) {
    pr_info("Double checking all user space processes after OOM killer disable... ");
    error = try_to_freeze_tasks(true);
    pr_cont("\n");
  }
  if (error) {
    thaw_processes();
    return -EBUSY;
  }
  return 0;
}

int freeze_kernel_threads() {
  pr_info("Freezing remaining freezable tasks ... ");
  pm_nosig_freezing = true;
  int error = try_to_freeze_tasks(false);
  if (!error) pr_cont("done.");
  pr_cont("\n");
  if (error) thaw_kernel_threads();
  return error;
}

void thaw_processes() {
  struct task_struct *curr = current;
  if (pm_freezing) atomic_dec(&system_freezing_cnt);
  pm_freezing = false;
  pm_nosig_freezing = false;

  oom_killer_enable();
  pr_info("Restarting tasks ... ");

  __usermodehelper_set_disable_depth(UMH_FREEZING);
  thaw_workqueues();

  read_lock(&tasklist_lock);
  struct task_struct *g, *p;
  for_each_process_thread(g, p) {
    // Only the driving task may carry the suspend-task flag.
    WARN_ON((p != curr) && (p->flags & TF_SUSPEND_TASK));
    __thaw_task(p);
  }
  read_unlock(&tasklist_lock);

  WARN_ON(!(curr->flags & TF_SUSPEND_TASK));
  curr->flags &= ~TF_SUSPEND_TASK;

  __usermodehelper_set_disable_depth(UMH_ENABLED);
  schedule();
  pr_cont("done.\n");
}

void thaw_kernel_threads() {
  pm_nosig_freezing = false;
  pr_info("Restarting kernel threads ... ");
  thaw_workqueues();

  read_lock(&tasklist_lock);
  struct task_struct *g, *p;
  for_each_process_thread(g, p) {
    if (p->flags & (TF_KTHREAD | TF_WQ_WORKER)) __thaw_task(p);
  }
  read_unlock(&tasklist_lock);

  schedule();
  pr_cont("done.\n");
}
