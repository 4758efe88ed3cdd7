// Counting semaphores. Everything runs under the spin lock with interrupts disabled, so `up` may
// come from an interrupt handler. A unit released while tasks wait is handed to the oldest of
// them directly (count stays 0), so a task calling down in between queues behind it.
#include <vorex/semaphore.h>

#include <vorex/compiler.h>
#include <vorex/errno.h>
#include <vorex/sched.h>

struct semaphore_waiter {
  struct list_head list;
  struct task_struct *task;
  u8 granted;  // set by up() when it hands this waiter the unit
};

// Called with the lock held and interrupts disabled; waits for a unit at most `timeout` jiffies.
// 0 with the unit, -EINTR or -ETIME with the waiter gone and count untouched.
static __always_inline int __down_common(struct semaphore *sem, long state, long timeout)
    VX_REQUIRES(sem->lock) {
  struct semaphore_waiter waiter;
  waiter.task = current;
  waiter.granted = 0;
  list_add_tail(&waiter.list, &sem->wait_list);
  for (;;) {
    if ((state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && signal_pending_state(state, current)) {
      list_del(&waiter.list);
      return -EINTR;
    }
    if (timeout <= 0) {
      list_del(&waiter.list);
      return -ETIME;
    }
    __set_current_state(state);
    spin_unlock_irq(&sem->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&sem->lock);
    // up() has unlinked us already and the unit is ours.
    if (waiter.granted) return 0;
  }
}

static __always_inline int down_common(struct semaphore *sem, long state, long timeout) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (sem->count > 0)
    sem->count--;
  else
    ret = __down_common(sem, state, timeout);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

__sched void down(struct semaphore *sem) { (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
__sched int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
__sched int down_killable(struct semaphore *sem) { return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
__sched int down_timeout(struct semaphore *sem, long jiffies) { return down_common(sem, TASK_UNINTERRUPTIBLE, jiffies); }

int down_trylock(struct semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  int count = sem->count - 1;
  if (count >= 0) sem->count = count;
  spin_unlock_irqrestore(&sem->lock, flags);
  return count < 0;
}

void up(struct semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (list_empty(&sem->wait_list)) {
    sem->count++;
  } else {
    struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
    list_del(&waiter->list);
    waiter->granted = 1;
    wake_up_process(waiter->task);
  }
  spin_unlock_irqrestore(&sem->lock, flags);
}
