// The line-discipline semaphore. The uncontended paths are one atomic add each; the wait lock is
// only taken on contention. Waiter records live on the waiting task's stack; a reader is granted
// by the waker clearing its task field, a writer takes the lock itself once woken.
#include <vorex/compiler.h>
#include <vorex/sched.h>
#include <vorex/tty_ldsem.h>

namespace {

struct ldsem_waiter {
  struct list_head list;
  struct task_struct *task;
};

// Compare-and-exchange on the count; on failure `*old` receives the value seen.
bool count_cmpxchg(struct ld_semaphore *sem, int *old, int val) {
  int seen = atomic_cmpxchg(&sem->count, *old, val);
  if (seen == *old) return true;
  *old = seen;
  return false;
}

// Grants every waiting reader at once.
void wake_readers(struct ld_semaphore *sem) VX_REQUIRES(sem->wait_lock) {
  int adjust = int(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
  int count = atomic_add_return(adjust, &sem->count);
  // A writer became active meanwhile: take the grant back and let the writer wake them later.
  while (count <= 0) {
    if (count_cmpxchg(sem, &count, count - adjust)) return;
  }
  struct ldsem_waiter *waiter, *next;
  list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
    struct task_struct *tsk = waiter->task;
    // The reader may return as soon as it sees the cleared field: touch the record no more.
    smp_mb();
    WRITE_ONCE(waiter->task, nullptr);
    wake_up_process(tsk);
  }
  INIT_LIST_HEAD(&sem->read_wait);
  sem->wait_readers = 0;
}

void wake_writer(struct ld_semaphore *sem) VX_REQUIRES(sem->wait_lock) {
  auto *waiter = list_first_entry(&sem->write_wait, struct ldsem_waiter, list);
  wake_up_process(waiter->task);
}

void do_wake(struct ld_semaphore *sem) VX_REQUIRES(sem->wait_lock) {
  if (!list_empty(&sem->write_wait))
    wake_writer(sem);
  else if (!list_empty(&sem->read_wait))
    wake_readers(sem);
}

void ldsem_wake(struct ld_semaphore *sem) {
  unsigned long flags;
  raw_spin_lock_irqsave(&sem->wait_lock, flags);
  do_wake(sem);
  raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(struct ld_semaphore *sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
  struct ldsem_waiter waiter;

  _raw_spin_lock_irq(&sem->wait_lock);
  // Turn the failed attempt into a waiter, unless the obstacle went away meanwhile.
  for (;;) {
    if (count_cmpxchg(sem, &count, count + adjust)) {
      count += adjust;
      break;
    }
    if (count > 0) {
      _raw_spin_unlock_irq(&sem->wait_lock);
      return 1;
    }
  }
  list_add_tail(&waiter.list, &sem->read_wait);
  sem->wait_readers++;
  waiter.task = current;
  // Nobody holds it: whoever waits can have it now.
  if ((count & LDSEM_ACTIVE_MASK) == 0) do_wake(sem);
  _raw_spin_unlock_irq(&sem->wait_lock);

  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!READ_ONCE(waiter.task)) break;
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
  }
  __set_current_state(TASK_RUNNING);

  if (!timeout) {
    _raw_spin_lock_irq(&sem->wait_lock);
    if (waiter.task) {
      atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
      sem->wait_readers--;
      list_del(&waiter.list);
      _raw_spin_unlock_irq(&sem->wait_lock);
      return 0;
    }
    // Granted at the moment the time ran out: the lock is ours.
    _raw_spin_unlock_irq(&sem->wait_lock);
  }
  return 1;
}

// A woken writer's own attempt: 1 when it is now the only active party.
bool writer_trylock(struct ld_semaphore *sem) {
  int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
  for (;;) {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return true;
    if (count_cmpxchg(sem, &count, count - LDSEM_ACTIVE_BIAS)) return false;
  }
}

int down_write_failed(struct ld_semaphore *sem, int count, long timeout) {
  struct ldsem_waiter waiter;
  bool locked = false;

  _raw_spin_lock_irq(&sem->wait_lock);
  // Give up the active part of the attempt, unless this writer became the only active party.
  for (;;) {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
      _raw_spin_unlock_irq(&sem->wait_lock);
      return 1;
    }
    if (count_cmpxchg(sem, &count, count - LDSEM_ACTIVE_BIAS)) break;
  }
  list_add_tail(&waiter.list, &sem->write_wait);
  waiter.task = current;
  set_current_state(TASK_UNINTERRUPTIBLE);
  for (;;) {
    if (!timeout) break;
    _raw_spin_unlock_irq(&sem->wait_lock);
    timeout = schedule_timeout(timeout);
    _raw_spin_lock_irq(&sem->wait_lock);
    set_current_state(TASK_UNINTERRUPTIBLE);
    locked = writer_trylock(sem);
    if (locked) break;
  }
  if (!locked) atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
  list_del(&waiter.list);
  _raw_spin_unlock_irq(&sem->wait_lock);
  __set_current_state(TASK_RUNNING);
  return locked ? 1 : 0;
}

}  // namespace

void __init_ldsem(struct ld_semaphore *sem, const char *, struct lock_class_key *) {
  atomic_set(&sem->count, 0);
  raw_spin_lock_init(&sem->wait_lock);
  raw_spin_lock(&sem->wait_lock);
  sem->wait_readers = 0;
  INIT_LIST_HEAD(&sem->read_wait);
  INIT_LIST_HEAD(&sem->write_wait);
  raw_spin_unlock(&sem->wait_lock);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout) {
  int count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
  if (count > 0) return 1;
  return down_read_failed(sem, count, timeout);
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout) {
  int count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
  if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return 1;
  return down_write_failed(sem, count, timeout);
}

int ldsem_down_read_trylock(struct ld_semaphore *sem) {
  int count = atomic_read(&sem->count);
  while (count >= 0) {
    if (count_cmpxchg(sem, &count, count + LDSEM_READ_BIAS)) return 1;
  }
  return 0;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem) {
  int count = atomic_read(&sem->count);
  while ((count & LDSEM_ACTIVE_MASK) == 0) {
    if (count_cmpxchg(sem, &count, count + LDSEM_WRITE_BIAS)) return 1;
  }
  return 0;
}

void ldsem_up_read(struct ld_semaphore *sem) {
  int count = atomic_add_return(-LDSEM_READ_BIAS, &sem->count);
  if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem) {
  int count = atomic_add_return(-LDSEM_WRITE_BIAS, &sem->count);
  if (count < 0) ldsem_wake(sem);
}
