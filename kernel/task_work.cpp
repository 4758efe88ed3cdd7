// Task work: a lock-free stack of callbacks per task, taken whole and run by its owner.
#include <asm/thread_info_offsets.h>
#include <vorex/atomic.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/task_work.h>

// The list head of a task past its final run: no work is accepted after it.
static struct rcu_head work_exited;

int task_work_add(struct task_struct *task, struct rcu_head *work, bool notify) {
  struct rcu_head *head;
  do {
    head = READ_ONCE(task->task_works);
    if (head == &work_exited) return -ESRCH;
    work->next = head;
  } while (cmpxchg(&task->task_works, head, work) != head);

  if (notify) {
    // Only the setter of the flag kicks: a task that already has it set is on its way.
    u32 *ti_flags = (u32 *)((char *)task->stack + TI_FLAGS);
    u32 old = __atomic_fetch_or(ti_flags, 1u << TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST);
    if (!(old & (1u << TIF_NOTIFY_RESUME))) kick_process(task);
  }
  return 0;
}

struct rcu_head *task_work_cancel(struct task_struct *task, task_work_func_t func) {
  struct rcu_head **pprev = &task->task_works;
  struct rcu_head *work;
  unsigned long flags;

  if (!READ_ONCE(task->task_works)) return nullptr;
  // The pi_lock keeps two cancellers apart and holds task_work_run back from the entries while
  // we walk them; only the link to the entry we unlink can change under us, through a push at
  // the head, and then the exchange fails and we read the link again.
  raw_spin_lock_irqsave(&task->pi_lock, flags);
  while ((work = READ_ONCE(*pprev))) {
    if (work == &work_exited) break;
    if (work->func != func)
      pprev = &work->next;
    else if (cmpxchg(pprev, work, work->next) == work)
      break;
  }
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
  return work == &work_exited ? nullptr : work;
}

void task_work_run() {
  struct task_struct *task = current;
  for (;;) {
    struct rcu_head *work, *head;
    // Take the whole list; an exiting task with nothing left closes it instead.
    do {
      work = READ_ONCE(task->task_works);
      if (work == &work_exited) return;  // closed by an earlier final run
      head = (!work && (task->flags & TF_EXITING)) ? &work_exited : nullptr;
    } while (cmpxchg(&task->task_works, work, head) != work);
    if (!work) return;

    // A cancel that started before the exchange may still be walking these entries: wait for
    // it to leave before they are run (and perhaps freed).
    while (raw_spin_is_locked(&task->pi_lock)) barrier();
    smp_mb();

    do {
      struct rcu_head *next = work->next;
      work->func(work);
      work = next;
      _cond_resched();
    } while (work);
  }
}

void exit_task_work(struct task_struct *task) {
  (void)task;  // always the current task, at the end of its exit
  task_work_run();
}
