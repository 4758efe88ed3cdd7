// rcu_sync's switch between the readers' fast and slow paths, the per-CPU rw-semaphore built on
// it, and the lglock's order, on the running system with both CPUs.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/lglock.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/rcu_sync.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>

#include "../../sched/sched.h"

namespace {

// A thread bound to `cpu` running fn(data); the caller stops it.
struct task_struct *start_on(unsigned int cpu, int (*fn)(void *), void *data) {
  struct task_struct *k = kthread_create(fn, data, "pcpu-rwsem-t");
  if (IS_ERR(k)) return k;
  kthread_bind(k, cpu);
  wake_up_process(k);
  return k;
}

// Sleeps until the thread is asked to stop; returns 0.
int idle_until_stopped() {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// Gives the CPU away (a quiescent state for grace periods) until cond() holds, bounded.
template <typename F> bool yield_until(F cond) {
  for (int i = 0; i < 100000; i++) {
    if (cond()) return true;
    yield();
  }
  return cond();
}

int fast(struct percpu_rw_semaphore *sem, unsigned int cpu) { return *per_cpu_ptr(sem->fast_read_ctr, cpu); }

unsigned int other_cpu() { return 1 - task_cpu(current); }

}  // namespace

KTEST_LATE(rcu_sync, exit_then_enter_keeps_the_slow_path_and_exit_enter_exit_replays_once) {
  struct rcu_sync rs;
  rcu_sync_init(&rs, RCU_SCHED_SYNC);
  KEXPECT_TRUE(rcu_sync_is_idle(&rs));

  rcu_sync_enter(&rs);  // waits for a grace period
  KEXPECT_EQ(GP_PASSED, rs.gp_state);
  KEXPECT_EQ(1, rs.gp_count);

  // Exit then enter within one grace period: the pending callback finds a writer and drops
  // itself; the readers never return to the fast path.
  rcu_sync_exit(&rs);
  KEXPECT_EQ(CB_PENDING, rs.cb_state);
  rcu_sync_enter(&rs);  // nobody inside, callback pending: no wait
  KEXPECT_EQ(1, rs.gp_count);
  rcu_barrier_sched();
  KEXPECT_EQ(CB_IDLE, rs.cb_state);
  KEXPECT_EQ(GP_PASSED, rs.gp_state);

  // Exit, enter, exit: the callback replays once, then the fast path returns.
  rcu_sync_exit(&rs);
  rcu_sync_enter(&rs);
  rcu_sync_exit(&rs);
  KEXPECT_EQ(CB_REPLAY, rs.cb_state);
  rcu_barrier_sched();  // the first run queues itself again
  KEXPECT_EQ(CB_PENDING, rs.cb_state);
  KEXPECT_EQ(GP_PASSED, rs.gp_state);
  rcu_barrier_sched();
  KEXPECT_EQ(CB_IDLE, rs.cb_state);
  KEXPECT_TRUE(rcu_sync_is_idle(&rs));

  // The destructor waits for a callback still pending.
  rcu_sync_enter(&rs);
  rcu_sync_exit(&rs);
  rcu_sync_dtor(&rs);
  KEXPECT_EQ(CB_IDLE, rs.cb_state);
  KEXPECT_TRUE(rcu_sync_is_idle(&rs));
}

namespace {
struct two_writers {
  struct rcu_sync *rs;
  struct completion done;
};
int enter_exit(void *data) {
  struct two_writers *w = (struct two_writers *)data;
  rcu_sync_enter(w->rs);
  rcu_sync_exit(w->rs);
  complete(&w->done);
  return idle_until_stopped();
}
}  // namespace

KTEST_LATE(rcu_sync, two_writers_enter_together) {
  if (num_online_cpus() < 2) return;
  struct rcu_sync rs;
  rcu_sync_init(&rs, RCU_SCHED_SYNC);
  struct two_writers w = {&rs, {}};
  init_completion(&w.done);
  rcu_sync_enter(&rs);
  struct task_struct *k = start_on(other_cpu(), enter_exit, &w);
  KASSERT_TRUE(!IS_ERR(k));
  wait_for_completion(&w.done);  // found a writer inside and the state passed: no wait
  KEXPECT_EQ(1, rs.gp_count);
  rcu_sync_exit(&rs);
  KEXPECT_EQ(0, kthread_stop(k));
  rcu_sync_dtor(&rs);
  KEXPECT_TRUE(rcu_sync_is_idle(&rs));
}

namespace {
struct reader_job {
  struct percpu_rw_semaphore *sem;
  int down, up;  // what the thread does: take and/or drop a read hold
  struct completion done;
};
int reader_fn(void *data) {
  struct reader_job *j = (struct reader_job *)data;
  if (j->down) percpu_down_read(j->sem);
  if (j->up) percpu_up_read(j->sem);
  complete(&j->done);
  return idle_until_stopped();
}
void run_reader(struct percpu_rw_semaphore *sem, unsigned int cpu, int down, int up) {
  struct reader_job j = {sem, down, up, {}};
  init_completion(&j.done);
  struct task_struct *k = start_on(cpu, reader_fn, &j);
  if (IS_ERR(k)) return;
  wait_for_completion(&j.done);
  kthread_stop(k);
}
}  // namespace

KTEST_LATE(percpu_rwsem, readers_use_their_own_counters_and_a_writer_sums_them) {
  if (num_online_cpus() < 2) return;
  struct percpu_rw_semaphore sem;
  KASSERT_EQ(0, percpu_init_rwsem(&sem));
  unsigned int me = task_cpu(current), other = other_cpu();

  percpu_down_read(&sem);
  run_reader(&sem, other, 1, 0);
  KEXPECT_EQ(1, fast(&sem, me));
  KEXPECT_EQ(1, fast(&sem, other));
  KEXPECT_EQ(0, atomic_read(&sem.slow_read_ctr));
  percpu_up_read(&sem);
  // The other CPU's reader leaves here: the counters sum to 0, one of them negative.
  percpu_up_read(&sem);
  KEXPECT_EQ(-1, fast(&sem, me));
  KEXPECT_EQ(1, fast(&sem, other));

  // A writer sums them to 0 and does not wait; readers then take the slow path.
  percpu_down_write(&sem);
  KEXPECT_EQ(0, fast(&sem, me));
  KEXPECT_EQ(0, fast(&sem, other));
  KEXPECT_EQ(0, atomic_read(&sem.slow_read_ctr));
  percpu_up_write(&sem);
  percpu_down_read(&sem);  // within a grace period of the exit
  KEXPECT_EQ(0, fast(&sem, me));
  KEXPECT_EQ(1, atomic_read(&sem.slow_read_ctr));
  percpu_up_read(&sem);
  KEXPECT_EQ(0, atomic_read(&sem.slow_read_ctr));

  percpu_free_rwsem(&sem);
  KEXPECT_TRUE(sem.fast_read_ctr == nullptr);
  percpu_free_rwsem(&sem);  // a second call does nothing
}

namespace {
struct writer_job {
  struct percpu_rw_semaphore *sem;
  int held;
  struct completion done;
};
int writer_fn(void *data) {
  struct writer_job *w = (struct writer_job *)data;
  percpu_down_write(w->sem);
  WRITE_ONCE(w->held, 1);
  percpu_up_write(w->sem);
  complete(&w->done);
  return idle_until_stopped();
}
}  // namespace

KTEST_LATE(percpu_rwsem, writer_waits_for_a_fast_path_reader) {
  if (num_online_cpus() < 2) return;
  struct percpu_rw_semaphore sem;
  KASSERT_EQ(0, percpu_init_rwsem(&sem));
  percpu_down_read(&sem);
  KEXPECT_EQ(1, fast(&sem, task_cpu(current)));

  struct writer_job w = {&sem, 0, {}};
  init_completion(&w.done);
  struct task_struct *k = start_on(other_cpu(), writer_fn, &w);
  KASSERT_TRUE(!IS_ERR(k));
  // The writer passes its grace period (this CPU's yields are quiescent states), folds this
  // reader into the slow counter and sleeps.
  KEXPECT_TRUE(yield_until([&] { return waitqueue_active(&sem.write_waitq); }));
  KEXPECT_EQ(0, READ_ONCE(w.held));
  KEXPECT_EQ(1, atomic_read(&sem.slow_read_ctr));
  // A writer holds it: a try for reading fails at once.
  KEXPECT_EQ(0, percpu_down_read_trylock(&sem));
  percpu_up_read(&sem);  // the last reader wakes the writer
  wait_for_completion(&w.done);
  KEXPECT_EQ(1, READ_ONCE(w.held));
  KEXPECT_EQ(0, kthread_stop(k));

  // Back on the fast path one grace period after the writer left.
  rcu_barrier_sched();
  KEXPECT_TRUE(rcu_sync_is_idle(&sem.rss));
  KEXPECT_EQ(1, percpu_down_read_trylock(&sem));
  KEXPECT_EQ(1, fast(&sem, task_cpu(current)));
  percpu_up_read(&sem);
  percpu_free_rwsem(&sem);
}

namespace {
DEFINE_STATIC_LGLOCK(test_lg);
struct double_job {
  struct completion done;
};
int double_lock_fn(void *data) {
  struct double_job *j = (struct double_job *)data;
  lg_double_lock(&test_lg, 1, 0);
  lg_double_unlock(&test_lg, 1, 0);
  complete(&j->done);
  return idle_until_stopped();
}
bool held(int cpu) { return raw_spin_is_locked(&per_cpu_ptr(test_lg.lock, cpu)->rlock); }
}  // namespace

KTEST_LATE(lglock, double_lock_takes_the_lower_cpu_first) {
  if (num_online_cpus() < 2) return;
  lg_lock_init(&test_lg, "test_lg");
  // Hold CPU 1's lock: a thread on the other CPU asking for (1, 0) must get CPU 0's lock and
  // then spin.
  lg_local_lock_cpu(&test_lg, 1);
  struct double_job j;
  init_completion(&j.done);
  struct task_struct *k = start_on(other_cpu(), double_lock_fn, &j);
  if (IS_ERR(k)) {
    lg_local_unlock_cpu(&test_lg, 1);
    KEXPECT_TRUE(!"no thread on the other CPU");
    return;
  }
  bool zero_first = false;
  for (int i = 0; i < 1000000 && !zero_first; i++) zero_first = held(0);
  KEXPECT_TRUE(zero_first);
  lg_local_unlock_cpu(&test_lg, 1);
  wait_for_completion(&j.done);
  KEXPECT_EQ(0, kthread_stop(k));
  KEXPECT_TRUE(!held(0) && !held(1));

  lg_global_lock(&test_lg);
  KEXPECT_TRUE(held(0) && held(1));
  lg_global_unlock(&test_lg);
  lg_local_lock(&test_lg);
  KEXPECT_TRUE(held((int)task_cpu(current)) && !held((int)other_cpu()));
  lg_local_unlock(&test_lg);
}

KTEST_LATE(membarrier, commands_and_flags) {
  static const struct { int cmd, flags; long want; } cases[] = {
      {0, 0, 1}, {1, 1, -EINVAL}, {2, 0, -EINVAL}, {0, 1, -EINVAL}, {-1, 0, -EINVAL}, {1, 0, 0},
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_membarrier(c.cmd, c.flags));
}
