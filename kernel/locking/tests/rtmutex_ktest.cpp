// The rt-mutex on the running system: boosting the owner while a real-time task waits and
// dropping the boost at unlock, service in priority order, time-outs that leave the lock's fast
// path usable, and a self-deadlock reported instead of granted.
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/rtmutex.h>
#include <vorex/sched.h>
#include <vorex/timekeeping.h>

#include "../../sched/sched.h"
#include "cpu_thread.h"
#include "wait_until.h"

namespace {

struct waiter_arg {
  struct rt_mutex *lock;
  unsigned int rt_prio;  // 0: stays a normal task
  int tag;
  int *order;
  int *next;
  long timeout_ms;  // > 0: the timed form
  int result;
  volatile int done;
};

int waiter_fn(void *p) {
  auto *a = (struct waiter_arg *)p;
  if (a->rt_prio) (void)sched_setattr_kthread(current, SCHED_FIFO, a->rt_prio, 0, 0, 0);
  if (a->timeout_ms > 0) {
    struct hrtimer_sleeper to;
    hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(&to, current);
    hrtimer_set_expires(&to.timer, ktime_get() + a->timeout_ms * 1000000ll);
    a->result = rt_mutex_timed_lock(a->lock, &to);
  } else {
    rt_mutex_lock(a->lock);
    a->result = 0;
  }
  if (a->result == 0) {
    if (a->order) a->order[__atomic_fetch_add(a->next, 1, __ATOMIC_SEQ_CST)] = a->tag;
    rt_mutex_unlock(a->lock);
  }
  (void)sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0);
  __atomic_store_n(&a->done, 1, __ATOMIC_SEQ_CST);
  ktest_park();
}

struct task_struct *start_waiter(struct waiter_arg *a) {
  return ktest_cpu::start_on(ktest_cpu::other_cpu(), waiter_fn, a, "rtm-waiter");
}

}  // namespace

KTEST_LATE(rtmutex, owner_boosted_while_a_fifo_task_waits) {
  DEFINE_RT_MUTEX(lock);
  const int before = current->prio;
  KASSERT_TRUE(before >= 100);
  rt_mutex_lock(&lock);
  struct waiter_arg a = {&lock, 50, 0, nullptr, nullptr, 0, -1, 0};
  struct task_struct *t = start_waiter(&a);
  KASSERT_TRUE(!IS_ERR(t));
  // FIFO 50 is priority 49: the owner runs at it until it unlocks.
  KEXPECT_WITHIN(1000, current->prio == 49);
  KEXPECT_TRUE(rt_task(current));
  rt_mutex_unlock(&lock);
  KEXPECT_EQ(before, current->prio);
  KEXPECT_TRUE(!rt_task(current));
  KEXPECT_WITHIN(1000, a.done);
  KEXPECT_EQ(0, a.result);
}

KTEST_LATE(rtmutex, waiters_served_by_priority) {
  DEFINE_RT_MUTEX(lock);
  int order[3] = {}, next = 0;
  rt_mutex_lock(&lock);
  struct waiter_arg a[3] = {{&lock, 10, 10, order, &next, 0, -1, 0},
                            {&lock, 10, 11, order, &next, 0, -1, 0},
                            {&lock, 20, 20, order, &next, 0, -1, 0}};
  for (auto &w : a) {
    struct task_struct *t = start_waiter(&w);
    KASSERT_TRUE(!IS_ERR(t));
    // Queued before the next one arrives.
    KASSERT_WITHIN(1000, t->pi_blocked_on != nullptr);
  }
  rt_mutex_unlock(&lock);
  for (auto &w : a) KEXPECT_WITHIN(1000, w.done);
  // The later FIFO 20 first, then the two at 10 in arrival order.
  KEXPECT_EQ(20, order[0]);
  KEXPECT_EQ(10, order[1]);
  KEXPECT_EQ(11, order[2]);
}

KTEST_LATE(rtmutex, timed_out_waiter_leaves_the_fast_path) {
  DEFINE_RT_MUTEX(lock);
  rt_mutex_lock(&lock);
  struct waiter_arg a = {&lock, 0, 0, nullptr, nullptr, 5, -1, 0};
  struct task_struct *t = start_waiter(&a);
  KASSERT_TRUE(!IS_ERR(t));
  KEXPECT_WITHIN(1000, a.done);
  KEXPECT_EQ(-ETIMEDOUT, a.result);
  // The waiters bit went with the last waiter: the owner word is the owner alone.
  KEXPECT_EQ((unsigned long)current, (unsigned long)lock.owner);
  rt_mutex_unlock(&lock);
  KEXPECT_TRUE(lock.owner == nullptr);
}

KTEST_LATE(rtmutex, relocking_own_lock_is_a_deadlock) {
  DEFINE_RT_MUTEX(lock);
  rt_mutex_lock(&lock);
  KEXPECT_EQ(-EDEADLK, rt_mutex_lock_interruptible(&lock));
  KEXPECT_EQ(-EDEADLK, rt_mutex_timed_lock(&lock, nullptr));
  // Still held once, by the caller: one unlock frees it.
  KEXPECT_EQ((unsigned long)current, (unsigned long)lock.owner);
  KEXPECT_EQ(0, rt_mutex_trylock(&lock));
  rt_mutex_unlock(&lock);
  KEXPECT_TRUE(lock.owner == nullptr);
  KEXPECT_EQ(1, rt_mutex_trylock(&lock));
  rt_mutex_unlock(&lock);
}
