// Per-CPU read-write semaphores. A reader that sees the rcu_sync state idle only changes its own
// CPU's counter: no atomic operation, no barrier. A writer first makes every reader take the slow
// path (rcu_sync_enter returns after a sched grace period, so every fast-path reader that saw
// the idle state has finished its increment), then folds the per-CPU counts into the slow
// counter and waits for it to reach 0.
#include <vorex/percpu-rwsem.h>

#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *, struct lock_class_key *) {
  sem->fast_read_ctr = (int *)__alloc_percpu(sizeof(int), alignof(int));
  if (!sem->fast_read_ctr) return -ENOMEM;
  init_rwsem(&sem->rw_sem);
  rcu_sync_init(&sem->rss, RCU_SCHED_SYNC);
  atomic_set(&sem->slow_read_ctr, 0);
  __init_waitqueue_head(&sem->write_waitq, "&brw->write_waitq", nullptr);
  return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem) {
  if (!sem->fast_read_ctr) return;
  rcu_sync_dtor(&sem->rss);
  free_percpu(sem->fast_read_ctr);
  sem->fast_read_ctr = nullptr;
}

// The fast path: nothing may sleep between the idle check and the increment, and kernel code is
// not preempted, so the CPU cannot change in between.
static bool update_fast_ctr(struct percpu_rw_semaphore *sem, int val) {
  bool success = false;
  rcu_read_lock_sched();
  if (rcu_sync_is_idle(&sem->rss)) {
    *this_cpu_ptr(sem->fast_read_ctr) += val;
    success = true;
  }
  rcu_read_unlock_sched();
  return success;
}

void percpu_down_read(struct percpu_rw_semaphore *sem) {
  if (update_fast_ctr(sem, +1)) return;
  down_read(&sem->rw_sem);
  atomic_inc(&sem->slow_read_ctr);
  up_read(&sem->rw_sem);
}

int percpu_down_read_trylock(struct percpu_rw_semaphore *sem) {
  if (update_fast_ctr(sem, +1)) return 1;
  if (!down_read_trylock(&sem->rw_sem)) return 0;
  atomic_inc(&sem->slow_read_ctr);
  up_read(&sem->rw_sem);
  return 1;
}

void percpu_up_read(struct percpu_rw_semaphore *sem) {
  if (update_fast_ctr(sem, -1)) return;
  if (atomic_dec_and_test(&sem->slow_read_ctr)) wake_up_all(&sem->write_waitq);
}

// Sums and zeroes the per-CPU counters.
static int clear_fast_ctr(struct percpu_rw_semaphore *sem) {
  int sum = 0;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    int *ctr = per_cpu_ptr(sem->fast_read_ctr, cpu);
    sum += *ctr;
    *ctr = 0;
  }
  return sum;
}

void percpu_down_write(struct percpu_rw_semaphore *sem) {
  rcu_sync_enter(&sem->rss);
  down_write(&sem->rw_sem);
  atomic_add(clear_fast_ctr(sem), &sem->slow_read_ctr);
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&sem->write_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (!atomic_read(&sem->slow_read_ctr)) break;
    schedule();
  }
  finish_wait(&sem->write_waitq, &wait);
}

void percpu_up_write(struct percpu_rw_semaphore *sem) {
  up_write(&sem->rw_sem);
  rcu_sync_exit(&sem->rss);
}
