// The run queue's high-resolution preemption tick: where its timer is started, how far ahead and
// on which CPU, for the local queue and through the cross-CPU call for the other one.
#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/hrtimer.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/timekeeping.h>

#include "../sched.h"

KTEST_LATE(hrtick, local_start_arms_at_least_min_delay_ahead) {
  struct {
    u64 delay;
    s64 ahead;
  } const cases[] = {{0, 10000}, {3000, 10000}, {9999, 10000}, {10000, 10000}, {25000, 25000}};
  for (const auto &c : cases) {
    unsigned long flags;
    local_irq_save(flags);
    struct rq *rq = this_rq();
    struct hrtimer *timer = &rq->hrtick_timer;
    raw_spin_lock(&rq->lock);
    ktime_t before = ktime_get();
    hrtick_start(rq, c.delay);
    ktime_t after = ktime_get();
    ktime_t hard = hrtimer_get_expires(timer), soft = hrtimer_get_softexpires(timer);
    bool queued = hrtimer_is_queued(timer);
    unsigned int base_cpu = timer->base->cpu_base->cpu;
    // Interrupts are off here, so the callback cannot have run: the cancel finds it queued.
    int cancelled = hrtimer_try_to_cancel(timer);
    raw_spin_unlock(&rq->lock);
    local_irq_restore(flags);
    KEXPECT_TRUE(queued);
    KEXPECT_EQ(1, cancelled);
    KEXPECT_EQ((unsigned int)rq->cpu, base_cpu);
    KEXPECT_TRUE(hard == soft);
    KEXPECT_TRUE(hard >= before + c.ahead);
    KEXPECT_TRUE(hard <= after + c.ahead);
  }
}

// The other CPU's timer is started by that CPU; a second request while one is pending is dropped.
KTEST_LATE(hrtick, remote_start_goes_through_the_queue_cpu) {
  if (num_online_cpus() < 2) return;
  unsigned long flags;
  local_irq_save(flags);
  int other = 1 - smp_processor_id();
  struct rq *rq = cpu_rq(other);
  struct hrtimer *timer = &rq->hrtick_timer;
  raw_spin_lock(&rq->lock);
  ktime_t before = ktime_get();
  hrtick_start(rq, 3000);
  ktime_t after = ktime_get();
  int pending = rq->hrtick_csd_pending;
  raw_spin_unlock(&rq->lock);
  local_irq_restore(flags);
  for (int i = 0; i < 1000000 && READ_ONCE(rq->hrtick_csd_pending); i++) cpu_relax();
  KEXPECT_EQ(1, pending);
  KEXPECT_EQ(0, READ_ONCE(rq->hrtick_csd_pending));
  ktime_t hard = hrtimer_get_expires(timer);
  KEXPECT_EQ((unsigned int)other, timer->base->cpu_base->cpu);
  KEXPECT_TRUE(hard >= before + 10000);
  KEXPECT_TRUE(hard <= after + 10000);
  // Firing on its own CPU is harmless (a tick of the current task); cancel it if still queued.
  KEXPECT_TRUE(hrtimer_try_to_cancel(timer) >= 0);
}

// A request from this CPU while the other CPU's timer is queued there leaves that timer as it
// is (its expiry orders the other CPU's queue) until the other CPU restarts it with the new one.
KTEST_LATE(hrtick, remote_request_leaves_a_queued_timer_to_its_cpu) {
  if (num_online_cpus() < 2) return;
  int other = 1 - smp_processor_id();
  struct rq *rq = cpu_rq(other);
  struct hrtimer *timer = &rq->hrtick_timer;
  unsigned long flags;
  // Far enough ahead that it stays queued through the case.
  local_irq_save(flags);
  raw_spin_lock(&rq->lock);
  hrtick_start(rq, 500000000);
  raw_spin_unlock(&rq->lock);
  local_irq_restore(flags);
  for (int i = 0; i < 1000000 && READ_ONCE(rq->hrtick_csd_pending); i++) cpu_relax();
  KASSERT_EQ(0, READ_ONCE(rq->hrtick_csd_pending));
  KASSERT_TRUE(hrtimer_is_queued(timer));
  ktime_t queued_at = hrtimer_get_expires(timer);

  // The other CPU waits for the queue lock held here before it can serve the request.
  local_irq_save(flags);
  raw_spin_lock(&rq->lock);
  hrtick_start(rq, 20000000);
  ktime_t while_pending = hrtimer_get_expires(timer);
  bool still_queued = hrtimer_is_queued(timer);
  ktime_t asked = rq->hrtick_time;
  raw_spin_unlock(&rq->lock);
  local_irq_restore(flags);
  for (int i = 0; i < 1000000 && READ_ONCE(rq->hrtick_csd_pending); i++) cpu_relax();
  KEXPECT_TRUE(still_queued);
  KEXPECT_TRUE(while_pending == queued_at);
  KEXPECT_TRUE(asked < queued_at);
  KEXPECT_EQ(0, READ_ONCE(rq->hrtick_csd_pending));
  KEXPECT_TRUE(hrtimer_get_expires(timer) == asked);
  KEXPECT_TRUE(hrtimer_try_to_cancel(timer) >= 0);
}
