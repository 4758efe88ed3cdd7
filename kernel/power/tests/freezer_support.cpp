// The stand-in user task of the freezer tests.
#include "freezer_support.h"

#include <vorex/hrtimer.h>
#include <vorex/jiffies.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>

#include "wait_until.h"

namespace freezer_test {

static int user_task_fn(void *arg) {
  UserTask *u = static_cast<UserTask *>(arg);
  // A user task as far as the freezer is concerned: freezable, woken through its signal path.
  current->flags &= ~(TF_KTHREAD | TF_NO_FREEZE);
  if (u->block_signals) {
    kernel_sigset_t all;
    memset(&all, 0xff, sizeof(all));
    set_current_blocked(&all);
  }
  memcpy(current->comm, "vxuser", 7);
  u->task = get_task_struct(current);
  u->started = true;
  while (!u->stop) {
    switch (u->how) {
      case Sleep::interruptible:
        set_current_state(TASK_INTERRUPTIBLE);
        if (!u->stop) schedule();
        __set_current_state(TASK_RUNNING);
        break;
      case Sleep::uninterruptible:
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!u->stop) schedule();
        __set_current_state(TASK_RUNNING);
        break;
      case Sleep::freezer_skip:
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!u->stop) freezable_schedule();
        __set_current_state(TASK_RUNNING);
        break;
      case Sleep::nanosleep: {
        struct timespec ts = {0, 50 * 1000 * 1000};
        ktime_t t0 = ktime_get();
        hrtimer_nanosleep(&ts, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
        u->slept_ms = (long)((ktime_get() - t0) / 1000000);
        u->stop = true;
        break;
      }
    }
    // The way back to user mode: pending work, then the signal path, where a task freezes.
    if (signal_pending(current)) {
      struct ksignal ksig;
      get_signal(&ksig);
    }
    u->rounds = u->rounds + 1;
  }
  // Back to a kernel thread for its exit.
  current->flags |= TF_KTHREAD;
  u->done = true;
  return 0;
}

void start_user_task(UserTask *u) {
  kernel_thread(user_task_fn, u, CL_SHARE_FS | CL_SHARE_FILES);
  KWAIT_WITHIN(1000, u->started);
  // Let it reach its sleep.
  schedule_timeout_uninterruptible(3);
}

void stop_user_task(UserTask *u) {
  u->stop = true;
  // Wake it whichever way it sleeps; a frozen one stays in the refrigerator until thawed.
  KWAIT_WITHIN(2000, (wake_up_process(u->task), u->done));
  put_task_struct(u->task);
}

}  // namespace freezer_test
