// The freezer's per-task side: the freezing rule tested at every safe point, the refrigerator a
// task parks itself in, and asking one task to freeze or thaw. The frozen flag changes only under
// freezer_lock, so a thaw cannot slip between a task's decision to sleep and its sleep.
#include <asm/barrier.h>
#include <asm/thread_info.h>
#include <vorex/freezer.h>
#include <vorex/kthread.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>

static_assert(TF_NO_FREEZE == 0x8000u && TF_FROZEN == 0x10000u && TF_FREEZER_SKIP == 0x40000000u &&
              TF_SUSPEND_TASK == 0x80000000u && TF_KTHREAD == 0x200000u && TF_WQ_WORKER == 0x20u);
static_assert(TIF_OOM_VICTIM == 18);

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
bool pm_freezing;
bool pm_nosig_freezing;
unsigned int freeze_timeout_msecs = 20 * 1000;

static DEFINE_SPINLOCK(freezer_lock);

bool freezing_slow_path(struct task_struct *p) {
  if (p->flags & (TF_NO_FREEZE | TF_SUSPEND_TASK)) return false;
  // A victim of the OOM killer must run to its exit and free its memory.
  if (test_ti_thread_flag(task_thread_info(p), TIF_OOM_VICTIM)) return false;
  if (pm_nosig_freezing) return true;
  return pm_freezing && !(p->flags & TF_KTHREAD);
}

bool frozen(struct task_struct *p) { return READ_ONCE(p->flags) & TF_FROZEN; }

bool __refrigerator(bool check_kthr_stop) {
  long save = current->state;
  bool was_frozen = false;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    {
      spin_guard_irqsave guard(&freezer_lock);
      current->flags |= TF_FROZEN;
      if (!freezing(current) || (check_kthr_stop && kthread_should_stop())) current->flags &= ~TF_FROZEN;
    }
    if (!(current->flags & TF_FROZEN)) break;
    was_frozen = true;
    schedule();
  }
  // The thaw only woke us: our caller's state is back before anything else it does.
  smp_mb();
  set_current_state(save);
  return was_frozen;
}

bool try_to_freeze() {
  if (!freezing(current)) return false;
  return __refrigerator(false);
}

bool set_freezable() {
  {
    spin_guard_irqsave guard(&freezer_lock);
    current->flags &= ~TF_NO_FREEZE;
  }
  return try_to_freeze();
}

// A user task runs its signal path on the fake wake-up and freezes there; no signal is queued,
// so one that blocks every signal freezes the same way.
static void fake_signal_wake_up(struct task_struct *p) {
  unsigned long flags;
  if (__lock_task_sighand(p, &flags)) {
    signal_wake_up_state(p, 0);
    unlock_task_sighand(p, &flags);
  }
}

bool freeze_task(struct task_struct *p) {
  // Blocked where it counts as frozen: it freezes on its way out.
  if (READ_ONCE(p->flags) & TF_FREEZER_SKIP) return false;
  spin_guard_irqsave guard(&freezer_lock);
  if (!freezing(p) || frozen(p)) return false;
  if (!(p->flags & TF_KTHREAD))
    fake_signal_wake_up(p);
  else
    wake_up_state(p, TASK_INTERRUPTIBLE);
  return true;
}

void __thaw_task(struct task_struct *p) {
  spin_guard_irqsave guard(&freezer_lock);
  if (frozen(p)) wake_up_process(p);
}

void freezable_schedule() {
  current->flags |= TF_FREEZER_SKIP;
  schedule();
  current->flags &= ~TF_FREEZER_SKIP;
  try_to_freeze();
}
