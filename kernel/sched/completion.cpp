// Completions: a done count and a queue of exclusive waiters under the queue's lock.
#include <vorex/completion.h>
#include <vorex/errno.h>

void complete(struct completion *x) {
  spin_guard_irqsave g(&x->wait.lock);
  x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

// Half the unsigned range: enough for every present and future waiter. The count is left
// large; reuse needs reinit_completion.
void complete_all(struct completion *x) {
  spin_guard_irqsave g(&x->wait.lock);
  x->done += 0x7fffffffu;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

// Called with the lock held and interrupts off; sleeps with them on. Returns the time left,
// 0 after a timeout, -ERESTARTSYS after a signal; at least 1 once a count was consumed.
static __always_inline long do_wait_for_common(struct completion *x, long (*action)(long), long timeout, int state)
    VX_REQUIRES(x->wait.lock) {
  if (!x->done) {
    struct wait_queue_entry wait = {WQ_FLAG_EXCLUSIVE, current, default_wake_function,
                                    {&wait.task_list, &wait.task_list}};
    __add_wait_queue_tail(&x->wait, &wait);
    do {
      if (signal_pending_state(state, current)) {
        timeout = -ERESTARTSYS;
        break;
      }
      __set_current_state(state);
      spin_unlock_irq(&x->wait.lock);
      timeout = action(timeout);
      spin_lock_irq(&x->wait.lock);
    } while (!x->done && timeout);
    __remove_wait_queue(&x->wait, &wait);
    if (!x->done) return timeout;
  }
  x->done--;
  return timeout ? timeout : 1;
}

static __always_inline long wait_for_common_action(struct completion *x, long (*action)(long), long timeout, int state) {
  spin_lock_irq(&x->wait.lock);
  timeout = do_wait_for_common(x, action, timeout, state);
  spin_unlock_irq(&x->wait.lock);
  return timeout;
}

static __always_inline long wait_for_common(struct completion *x, long timeout, int state) {
  return wait_for_common_action(x, schedule_timeout, timeout, state);
}
static __always_inline long wait_for_common_io(struct completion *x, long timeout, int state) {
  return wait_for_common_action(x, io_schedule_timeout, timeout, state);
}

__sched void wait_for_completion(struct completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

__sched unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

__sched void wait_for_completion_io(struct completion *x) { wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

__sched unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common_io(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

__sched int wait_for_completion_interruptible(struct completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  return t == -ERESTARTSYS ? (int)t : 0;
}

__sched long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout) {
  return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

__sched int wait_for_completion_killable(struct completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? (int)t : 0;
}

__sched long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout) {
  return wait_for_common(x, (long)timeout, TASK_KILLABLE);
}

// The unlocked test keeps the common "nothing there" case free of the lock.
bool try_wait_for_completion(struct completion *x) {
  if (!READ_ONCE(x->done)) return false;
  bool ret = true;
  spin_guard_irqsave g(&x->wait.lock);
  if (!x->done)
    ret = false;
  else
    x->done--;
  return ret;
}

// Once this says true the owner may free the completion: a complete() still running on another
// CPU holds the lock, so wait until it lets go.
bool completion_done(struct completion *x) {
  if (!READ_ONCE(x->done)) return false;
  smp_rmb();
  u32 first = READ_ONCE(x->wait.lock.rlock.lock);
  while (spin_is_locked(&x->wait.lock) && READ_ONCE(x->wait.lock.rlock.lock) == first) barrier();
  return true;
}
