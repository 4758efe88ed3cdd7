// In-kernel checks of the freezer: user tasks freeze through their signal path (even with every
// signal blocked), sleepers that count as frozen are neither counted nor waited for, plain
// kernel threads keep running, freezable ones freeze with the kernel pass and may still stop, and
// a task that never arrives makes the attempt fail with its report and a full thaw.
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mutex.h>
#include <vorex/sched.h>
#include <vorex/suspend.h>
#include <vorex/workqueue.h>

#include "freezer_support.h"
#include "wait_until.h"

using namespace freezer_test;

namespace {

// Runs one freeze of user space (and of kernel threads with `kernel`) under the system sleep lock,
// as a suspend would; returns the error, with everything thawed again unless `keep`.
int freeze(bool kernel, bool keep = false) {
  lock_system_sleep();
  int error = freeze_processes();
  if (!error && kernel) error = freeze_kernel_threads();
  if (!keep) {
    if (!error) thaw_processes();
    unlock_system_sleep();
  }
  return error;
}

void thaw() {
  thaw_processes();
  unlock_system_sleep();
}

struct Spinner {
  volatile int rounds = 0;
  bool freezable = false;
  volatile bool was_frozen = false;
};

int spinner_fn(void *arg) {
  Spinner *s = static_cast<Spinner *>(arg);
  if (s->freezable) set_freezable();
  while (!kthread_should_stop()) {
    bool frozen_now = false;
    if (s->freezable && kthread_freezable_should_stop(&frozen_now)) break;
    if (frozen_now) s->was_frozen = true;
    s->rounds = s->rounds + 1;
    schedule_timeout_interruptible(1);
  }
  return 0;
}

}  // namespace

KTEST_LATE(freezer, user_tasks_freeze_even_with_signals_blocked) {
  UserTask plain, blocked;
  blocked.block_signals = true;
  start_user_task(&plain);
  start_user_task(&blocked);
  KASSERT_EQ(0, freeze(false, true));
  KEXPECT_TRUE(frozen(plain.task));
  KEXPECT_TRUE(frozen(blocked.task));
  KEXPECT_TRUE(pm_freezing);
  KEXPECT_EQ(1, atomic_read(&system_freezing_cnt));
  // The driver itself never freezes.
  KEXPECT_TRUE(!(frozen(current)));
  KEXPECT_TRUE(current->flags & TF_SUSPEND_TASK);
  thaw();
  KEXPECT_TRUE(!(current->flags & TF_SUSPEND_TASK));
  KEXPECT_EQ(0, atomic_read(&system_freezing_cnt));
  KEXPECT_WITHIN(100, !frozen(plain.task) && !frozen(blocked.task));
  // No signal was queued for either: the wake-up was a fake one.
  KEXPECT_TRUE(!(signal_pending(blocked.task)));
  stop_user_task(&plain);
  stop_user_task(&blocked);
}

KTEST_LATE(freezer, kernel_threads_only_when_freezable) {
  Spinner plain, freezable;
  freezable.freezable = true;
  struct task_struct *a = kthread_run(spinner_fn, &plain, "vxspin");
  struct task_struct *b = kthread_run(spinner_fn, &freezable, "vxfrz");
  KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
  KWAIT_WITHIN(100, plain.rounds > 0 && freezable.rounds > 0);

  KASSERT_EQ(0, freeze(false, true));
  // User space only: kernel threads go on.
  KEXPECT_TRUE(!(frozen(b)));
  KASSERT_EQ(0, freeze_kernel_threads());
  KEXPECT_TRUE(frozen(b));
  KEXPECT_TRUE(!(frozen(a)));
  int before = plain.rounds;
  KEXPECT_WITHIN(100, plain.rounds > before + 2);  // the plain one keeps running
  // Asked to stop, the frozen thread leaves the refrigerator although freezing goes on.
  KEXPECT_EQ(0, kthread_stop(b));
  KEXPECT_TRUE(pm_nosig_freezing);
  thaw();
  KEXPECT_EQ(0, kthread_stop(a));
}

KTEST_LATE(freezer, thaw_lets_freezable_threads_run_again) {
  Spinner s;
  s.freezable = true;
  struct task_struct *t = kthread_run(spinner_fn, &s, "vxfrz2");
  KASSERT_TRUE(!IS_ERR(t));
  KWAIT_WITHIN(100, s.rounds > 0);
  KASSERT_EQ(0, freeze(true, true));
  KEXPECT_TRUE(frozen(t));
  int frozen_rounds = s.rounds;
  schedule_timeout_uninterruptible(5);
  KEXPECT_EQ(frozen_rounds, s.rounds);
  thaw();
  KEXPECT_WITHIN(100, s.rounds > frozen_rounds && s.was_frozen);
  KEXPECT_EQ(0, kthread_stop(t));
}

// A task asleep where it counts as frozen is not waited for; it freezes when it wakes while
// freezing is still in force.
KTEST_LATE(freezer, freezer_skip_sleeper_is_not_counted) {
  UserTask u;
  u.how = Sleep::freezer_skip;
  unsigned int saved = freeze_timeout_msecs;
  freeze_timeout_msecs = 0;
  u64 from = log_seq_now();
  start_user_task(&u);
  KEXPECT_EQ(0, freeze(false, true));
  KEXPECT_TRUE(!(frozen(u.task)));
  wake_up_process(u.task);
  KEXPECT_WITHIN(100, frozen(u.task));
  thaw();
  freeze_timeout_msecs = saved;
  KEXPECT_TRUE(!(logged_since(from, "vxuser")));
  stop_user_task(&u);
}

// A sleep that ends while the system is frozen ends after the thaw, no earlier.
KTEST_LATE(freezer, nanosleep_ends_after_the_thaw) {
  UserTask u;
  u.how = Sleep::nanosleep;
  start_user_task(&u);
  KASSERT_EQ(0, freeze(false, true));
  schedule_timeout_uninterruptible(100);
  KEXPECT_TRUE(!(u.done));
  KEXPECT_EQ(-1, u.slept_ms);
  thaw();
  KEXPECT_WITHIN(100, u.done);
  KEXPECT_TRUE(u.slept_ms >= 50);
  stop_user_task(&u);
}

// A task in uninterruptible sleep never reaches the refrigerator: with a zero time-out the
// attempt gives up at once, lists it, and leaves everything thawed.
KTEST_LATE(freezer, refusing_task_fails_with_a_report) {
  UserTask u;
  u.how = Sleep::uninterruptible;
  start_user_task(&u);
  unsigned int saved = freeze_timeout_msecs;
  freeze_timeout_msecs = 0;
  u64 from = log_seq_now();
  KEXPECT_EQ(-EBUSY, freeze(false));
  freeze_timeout_msecs = saved;
  KEXPECT_TRUE(logged_since(from, "Freezing of tasks failed after "));
  KEXPECT_TRUE(logged_since(from, "(1 tasks refusing to freeze, wq_busy=0)"));
  KEXPECT_TRUE(logged_since(from, "vxuser"));
  KEXPECT_TRUE(!(pm_freezing));
  KEXPECT_EQ(0, atomic_read(&system_freezing_cnt));
  KEXPECT_TRUE(!(current->flags & TF_SUSPEND_TASK));
  stop_user_task(&u);
}

namespace {
struct Blocker {
  struct work_struct work;
  volatile bool release = false;
  volatile bool running = false;
};
void blocker_fn(struct work_struct *w) {
  Blocker *b = container_of(w, Blocker, work);
  b->running = true;
  while (!b->release) schedule_timeout_uninterruptible(1);
}
}  // namespace

// Work in flight on a freezable workqueue keeps the kernel pass from finishing.
KTEST_LATE(freezer, busy_freezable_workqueue_counts) {
  struct workqueue_struct *wq = alloc_workqueue("vxfrzwq", WQ_FREEZABLE, 0);
  KASSERT_TRUE(wq != nullptr);
  Blocker b;
  INIT_WORK(&b.work, blocker_fn);
  queue_work(wq, &b.work);
  KWAIT_WITHIN(100, b.running);
  unsigned int saved = freeze_timeout_msecs;
  freeze_timeout_msecs = 0;
  u64 from = log_seq_now();
  lock_system_sleep();
  KEXPECT_EQ(0, freeze_processes());
  KEXPECT_EQ(-EBUSY, freeze_kernel_threads());
  KEXPECT_TRUE(!(pm_nosig_freezing));
  thaw();
  freeze_timeout_msecs = saved;
  KEXPECT_TRUE(logged_since(from, "(0 tasks refusing to freeze, wq_busy=1)"));
  b.release = true;
  destroy_workqueue(wq);
}
