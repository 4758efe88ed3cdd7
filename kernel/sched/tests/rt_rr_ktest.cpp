// The real-time class on one CPU: an unlimited runtime (-1) and round-robin slices.
#include <vorex/hrtimer.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"

namespace {

// What a write to "sched_rt_runtime_us" does once the sysctl core registers it: the global
// limit and every CPU's share follow the new value.
void set_rt_runtime_us(int us) {
  sysctl_sched_rt_runtime = us;
  u64 runtime = global_rt_runtime();
  unsigned long flags;
  raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
  def_rt_bandwidth.rt_runtime = runtime;
  raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
  unsigned int cpu;
  for_each_possible_cpu(cpu) {
    struct rq *rq = cpu_rq(cpu);
    raw_spin_lock_irqsave(&rq->lock, flags);
    raw_spin_lock(&rq->rt.rt_runtime_lock);
    rq->rt.rt_runtime = runtime;
    raw_spin_unlock(&rq->rt.rt_runtime_lock);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
  }
}

volatile unsigned long fair_progress;
volatile int fair_stop;

int fair_hog(void *) {
  while (!fair_stop) {
    fair_progress = fair_progress + 1;
    _cond_resched();
  }
  ktest_park();
}

// The longest stretch, in jiffies, in which the caller did not run during `ticks` jiffies.
unsigned long spin_for(unsigned long ticks) {
  unsigned long start = jiffies, last = start, longest = 0;
  while (time_before(jiffies, start + ticks)) {
    unsigned long now = jiffies;
    if (now - last > longest) longest = now - last;
    last = now;
    _cond_resched();
  }
  return longest;
}

}  // namespace

KTEST_ALONE(sched_rt_up, runtime_minus_one_disables_throttling_and_stops_the_period_timer) {
  KASSERT_EQ(1u, num_online_cpus());
  fair_progress = 0;
  fair_stop = 0;
  KASSERT_TRUE(kernel_thread(fair_hog, nullptr, 0) > 0);
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_FIFO, 10, 0, 0, 0));
  // With the default limit the running FIFO task keeps the period timer going.
  spin_for(20);
  KEXPECT_TRUE(hrtimer_active(&def_rt_bandwidth.rt_period_timer));
  set_rt_runtime_us(-1);
  unsigned long progress = fair_progress;
  // Far beyond 950 ms without a throttled window: the fair task never runs.
  unsigned long longest = spin_for(2100);
  KEXPECT_TRUE(longest <= 2);
  KEXPECT_EQ(progress, fair_progress);
  unsigned long flags;
  raw_spin_lock_irqsave(&cpu_rq(0)->lock, flags);
  int throttled = cpu_rq(0)->rt.rt_throttled;
  raw_spin_unlock_irqrestore(&cpu_rq(0)->lock, flags);
  KEXPECT_EQ(0, throttled);
  // The first expiry after the change found nothing throttled and stopped the timer.
  KEXPECT_TRUE(!hrtimer_active(&def_rt_bandwidth.rt_period_timer));
  KEXPECT_EQ(0, def_rt_bandwidth.rt_period_active);
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  set_rt_runtime_us(950000);
  fair_stop = 1;
  // Back to the limit: a real-time task starts the timer again.
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_FIFO, 10, 0, 0, 0));
  spin_for(5);
  KEXPECT_TRUE(hrtimer_active(&def_rt_bandwidth.rt_period_timer));
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
}

namespace {

constexpr int kMaxSwitches = 8;
volatile int rr_last;
volatile int rr_stop;
volatile int rr_next_id;
volatile int rr_switches;
volatile int rr_running;
unsigned long rr_switch_at[kMaxSwitches];
volatile unsigned long rr_longest[2];

// A round-robin thread that never sleeps: it notes each time it takes the CPU over from the
// other one, and the longest stretch it did not run.
int rr_thread(void *) {
  int me = rr_next_id;
  rr_next_id = me + 1;
  rr_running = rr_running + 1;
  unsigned long last = jiffies;
  while (!rr_stop) {
    unsigned long now = jiffies;
    if (rr_last != me) {
      int n = rr_switches;
      if (rr_last >= 0 && n < kMaxSwitches) {
        rr_switch_at[n] = now;
        rr_switches = n + 1;
      }
      rr_last = me;
    } else if (now - last > rr_longest[me]) {
      rr_longest[me] = now - last;
    }
    last = now;
    _cond_resched();
  }
  rr_running = rr_running - 1;
  ktest_park();
}

// Stops the threads and lets them leave their loops: they are queued behind the caller.
void rr_stop_all() {
  rr_stop = 1;
  while (rr_running) schedule_timeout_uninterruptible(1);
}

void rr_reset() {
  rr_last = -1;
  rr_stop = 0;
  rr_next_id = 0;
  rr_switches = 0;
  rr_longest[0] = 0;
  rr_longest[1] = 0;
}

}  // namespace

KTEST_ALONE(sched_rt_up, round_robin_threads_alternate_every_100_ticks) {
  KASSERT_EQ(1u, num_online_cpus());
  // No throttled window may cut into a slice here.
  set_rt_runtime_us(-1);
  fair_progress = 0;
  fair_stop = 0;
  KASSERT_TRUE(kernel_thread(fair_hog, nullptr, 0) > 0);
  // Children of a round-robin task are round-robin at its priority.
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_RR, 30, 0, 0, 0));

  // A lone round-robin thread keeps the CPU when its slices end: the fair task gets nothing.
  rr_reset();
  KASSERT_TRUE(kernel_thread(rr_thread, nullptr, 0) > 0);
  unsigned long progress = fair_progress;
  schedule_timeout_uninterruptible(350);
  unsigned long progress_after = fair_progress;
  rr_stop_all();
  KEXPECT_EQ(1, rr_next_id);
  KEXPECT_EQ(0, rr_switches);
  KEXPECT_TRUE(rr_longest[0] <= 2);
  KEXPECT_EQ(progress, progress_after);

  // Two at one priority take turns of exactly one slice.
  rr_reset();
  KASSERT_TRUE(kernel_thread(rr_thread, nullptr, 0) > 0);
  KASSERT_TRUE(kernel_thread(rr_thread, nullptr, 0) > 0);
  schedule_timeout_uninterruptible(650);
  rr_stop_all();
  KEXPECT_EQ(2, rr_next_id);
  KEXPECT_TRUE(rr_switches >= 4);
  for (int i = 1; i < rr_switches; i++) {
    unsigned long turn = rr_switch_at[i] - rr_switch_at[i - 1];
    KEXPECT_TRUE(turn >= 99 && turn <= 101);
  }
  KEXPECT_TRUE(rr_longest[0] <= 2 && rr_longest[1] <= 2);
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  fair_stop = 1;
  set_rt_runtime_us(950000);
}
