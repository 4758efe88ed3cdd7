// Read-write semaphores in their simple form: every operation runs under the wait lock with
// interrupts saved and disabled. Readers are granted in batches by the waker (their hold exists
// before they run); a woken writer stays queued and takes the lock itself when it finds it free.
#include <vorex/rwsem.h>

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/sched.h>

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

struct rwsem_waiter {
  struct list_head list;
  struct task_struct *task;  // cleared by the waker once a reader holds the lock
  enum rwsem_waiter_type type;
};

// Not yet shared, so set up as a whole, without the wait lock.
void __init_rwsem(struct rw_semaphore *sem, const char *, struct lock_class_key *) { *sem = __RWSEM_INITIALIZER((*sem)); }

// Wakes the head of a non-empty queue: a writer is woken (when allowed) to compete for the lock;
// readers from the head up to the first writer are granted the lock. Called with the wait lock.
static void __rwsem_do_wake(struct rw_semaphore *sem, bool wakewrite) VX_REQUIRES(sem->wait_lock) {
  struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
  if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
    if (wakewrite) wake_up_process(waiter->task);
    return;
  }
  s32 woken = 0;
  for (;;) {
    struct list_head *next = waiter->list.next;
    list_del(&waiter->list);
    struct task_struct *tsk = waiter->task;
    // The record lives on the reader's stack: once its task field is null the reader may
    // return and the record is gone, so nothing touches it after this store. The reader may
    // even exit before the wake-up below: the reference it took when it queued keeps its task
    // record alive until then, and is dropped here.
    smp_mb();
    WRITE_ONCE(waiter->task, nullptr);
    wake_up_process(tsk);
    put_task_struct(tsk);
    woken++;
    if (next == &sem->wait_list) break;
    waiter = list_entry(next, struct rwsem_waiter, list);
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) break;
  }
  sem->activity += woken;
}

__sched void down_read(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  // A reader queues behind any waiter, even while only readers hold the lock.
  if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
    sem->activity++;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return;
  }
  struct rwsem_waiter waiter;
  set_current_state(TASK_UNINTERRUPTIBLE);
  // A reference for the waker, which still wakes this task after clearing the task field.
  waiter.task = get_task_struct(current);
  waiter.type = RWSEM_WAITING_FOR_READ;
  list_add_tail(&waiter.list, &sem->wait_list);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  while (READ_ONCE(waiter.task)) {
    schedule();
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
}

int down_read_trylock(struct rw_semaphore *sem) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->wait_lock, flags);
  if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
    sem->activity++;
    ret = 1;
  }
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return ret;
}

static __always_inline int __down_write_common(struct rw_semaphore *sem, long state) {
  struct rwsem_waiter waiter;
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->wait_lock, flags);
  waiter.task = current;
  waiter.type = RWSEM_WAITING_FOR_WRITE;
  list_add_tail(&waiter.list, &sem->wait_list);
  for (;;) {
    // A free lock is taken wherever this writer stands in the queue.
    if (sem->activity == 0) {
      sem->activity = -1;
      break;
    }
    if ((state & TASK_WAKEKILL) && signal_pending_state(state, current)) {
      ret = -EINTR;
      break;
    }
    set_current_state(state);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    schedule();
    spin_lock_irqsave(&sem->wait_lock, flags);
  }
  list_del(&waiter.list);
  // A writer giving up may have been what kept the waiters behind it asleep: readers now at the
  // head while readers hold the lock are granted with them, and a free lock gets the wake-up a
  // write release would give. Otherwise they would sleep until some later release.
  if (ret && !list_empty(&sem->wait_list)) {
    if (sem->activity > 0)
      __rwsem_do_wake(sem, false);
    else if (sem->activity == 0)
      __rwsem_do_wake(sem, true);
  }
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  __set_current_state(TASK_RUNNING);
  return ret;
}

__sched void down_write(struct rw_semaphore *sem) { (void)__down_write_common(sem, TASK_UNINTERRUPTIBLE); }

__sched int down_write_killable(struct rw_semaphore *sem) {
  return __down_write_common(sem, TASK_KILLABLE) ? -EINTR : 0;
}

int down_write_trylock(struct rw_semaphore *sem) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->wait_lock, flags);
  if (sem->activity == 0) {
    sem->activity = -1;
    ret = 1;
  }
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return ret;
}

void up_read(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  // The last reader wakes the head without granting: a writer there takes the lock itself.
  if (--sem->activity == 0 && !list_empty(&sem->wait_list))
    wake_up_process(list_first_entry(&sem->wait_list, struct rwsem_waiter, list)->task);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void up_write(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  sem->activity = 0;
  if (!list_empty(&sem->wait_list)) __rwsem_do_wake(sem, true);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void downgrade_write(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  sem->activity = 1;
  if (!list_empty(&sem->wait_list)) __rwsem_do_wake(sem, false);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int rwsem_is_locked(struct rw_semaphore *sem) {
  unsigned long flags;
  local_irq_save(flags);
  if (!spin_trylock(&sem->wait_lock)) {
    local_irq_restore(flags);
    return 1;
  }
  int ret = sem->activity != 0;
  spin_unlock(&sem->wait_lock);
  local_irq_restore(flags);
  return ret;
}
