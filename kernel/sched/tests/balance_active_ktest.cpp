// The active balance on two CPUs: when periodic passes keep failing because the only task that
// may leave the busy CPU is the one running there, the busy CPU's stopper pushes it to the idle
// CPU.
//
// Fixture: CPU 0 holds a thread pinned to it and a CPU-bound thread allowed on both CPUs that
// never gives up the CPU except to CPU 0's stopper (no kernel preemption, so nothing else takes
// the CPU from it). Every pass from the idle CPU 1 therefore finds the pinned thread refused for
// its affinity and the other refused for running: it moves nothing and counts a failure.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "../sched.h"

namespace {

constexpr int kMaxSeen = 16;

struct pinned_thread {
  volatile int stop;
  volatile int running;
};

struct mover_thread {
  volatile int go;       // set once the pinned thread runs on CPU 0
  volatile int stop;     // ends the wait when no push came
  volatile int on_cpu0;  // running on CPU 0, still pinned there
  volatile int yields;   // times it let CPU 0's stopper in
  volatile int cpu_after_yield;
  volatile unsigned long yielded_at, resumed_at;  // jiffies
  // The successive values of CPU 1's `nr_balance_failed` while it held CPU 0, up to the push,
  // with the jiffies each was first seen at.
  volatile int nseen;
  volatile unsigned int seen[kMaxSeen];
  volatile unsigned long seen_at[kMaxSeen];
  struct completion done;
};

cpumask_t both_cpus() {
  cpumask_t m;
  cpumask_clear(&m);
  cpumask_set_cpu(0, &m);
  cpumask_set_cpu(1, &m);
  return m;
}

void move_self_to(int cpu) {
  (void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
  while (smp_processor_id() != cpu) schedule_timeout_uninterruptible(1);
}

// Parked until the case ends, then gone.
[[noreturn]] void sleep_for_good() {
  ktest_park();
}

int pinned_loop(void *arg) {
  auto *t = static_cast<pinned_thread *>(arg);
  move_self_to(0);
  t->running = 1;
  while (!t->stop) _cond_resched();
  sleep_for_good();
}

unsigned int cpu1_failed_passes() {
  rcu_read_lock();
  struct sched_domain *sd = rcu_dereference(cpu_rq(1)->sd);
  unsigned int n = sd ? READ_ONCE(sd->nr_balance_failed) : ~0u;
  rcu_read_unlock();
  return n;
}

int mover_loop(void *arg) {
  auto *m = static_cast<mover_thread *>(arg);
  move_self_to(0);
  m->on_cpu0 = 1;
  // Shares CPU 0 with the pinned thread until the test has seen both run there.
  while (!m->go) _cond_resched();
  cpumask_t allowed = both_cpus();
  (void)set_cpus_allowed_ptr(current, &allowed);
  struct rq *rq0 = cpu_rq(0);
  unsigned int last = ~0u;
  while (!m->stop && smp_processor_id() == 0) {
    unsigned int n = cpu1_failed_passes();
    if (n != last && m->nseen < kMaxSeen) {
      m->seen[m->nseen] = n;
      m->seen_at[m->nseen] = jiffies;
      m->nseen = m->nseen + 1;
    }
    last = n;
    if (task_on_rq_queued(rq0->stop)) {
      m->yields = m->yields + 1;
      m->yielded_at = jiffies;
      _cond_resched();
      m->cpu_after_yield = smp_processor_id();
      m->resumed_at = jiffies;
    }
  }
  complete(&m->done);
  sleep_for_good();
}

}  // namespace

KTEST_LATE(sched_balance, stopper_pushes_running_task_after_failed_passes) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_TRUE(cpu_rq(1)->sd != nullptr);
  // The test thread waits on CPU 1, where it can never be the task a pass finds on CPU 0.
  cpumask_t saved;
  cpumask_copy(&saved, &current->cpus_allowed);
  move_self_to(1);

  static pinned_thread pinned;
  static mover_thread mover;
  memset((void *)&pinned, 0, sizeof(pinned));
  memset((void *)&mover, 0, sizeof(mover));
  mover.cpu_after_yield = -1;
  init_completion(&mover.done);
  {
    struct rq *rq0 = cpu_rq(0);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq0->lock, flags);
    if (!rq0->active_balance) rq0->active_balance_work.arg = nullptr;
    raw_spin_unlock_irqrestore(&rq0->lock, flags);
  }
  KASSERT_TRUE(kernel_thread(pinned_loop, (void *)&pinned, 0) > 0);
  KASSERT_TRUE(kernel_thread(mover_loop, (void *)&mover, 0) > 0);
  while (!pinned.running || !mover.on_cpu0) schedule_timeout_uninterruptible(1);
  mover.go = 1;

  // The first pass may wait out an interval stretched by the all-pinned passes before.
  unsigned long left = wait_for_completion_timeout(&mover.done, 3 * HZ);
  if (!left) {
    mover.stop = 1;
    wait_for_completion(&mover.done);
  }
  KEXPECT_TRUE(left != 0);
  // It left CPU 0 once, to the stopper, and came back on CPU 1.
  KEXPECT_EQ(1, (int)mover.yields);
  KEXPECT_EQ(1, (int)mover.cpu_after_yield);
  // Pushed at once by the stopper, not pulled by a later pass (those come 4 jiffies apart now).
  KEXPECT_TRUE(mover.resumed_at - mover.yielded_at <= 1);
  // The stopper's work was the active balance of CPU 0's queue, and it has finished.
  KEXPECT_TRUE(cpu_rq(0)->active_balance_work.arg == cpu_rq(0));
  KEXPECT_EQ(0, READ_ONCE(cpu_rq(0)->active_balance));
  // Before the push the failures climbed one pass at a time. Three failed passes did not ask
  // for the stopper: the count stayed at 3 until the next pass, a tick or more later. The fourth
  // did: 4 lasted less than a pass interval (2 jiffies) and nothing went above it.
  bool stepwise = true, three_held = false, pushed_at_four = true;
  for (int i = 0; i < mover.nseen; i++) {
    unsigned long held = (i + 1 < mover.nseen ? mover.seen_at[i + 1] : mover.yielded_at) - mover.seen_at[i];
    if (i > 0 && mover.seen[i] > mover.seen[i - 1] && mover.seen[i] != mover.seen[i - 1] + 1) stepwise = false;
    if (mover.seen[i] == 3 && held >= 1) three_held = true;
    if (mover.seen[i] > 4 || (mover.seen[i] == 4 && held >= 2)) pushed_at_four = false;
  }
  KEXPECT_TRUE(stepwise);
  KEXPECT_TRUE(three_held);
  KEXPECT_TRUE(pushed_at_four);
  pr_info("sched_balance: failed passes seen before the push (at jiffies):");
  for (int i = 0; i < mover.nseen; i++) pr_cont(" %u@%lu", mover.seen[i], mover.seen_at[i] - mover.seen_at[0]);
  if (mover.yields) pr_cont("; pushed %lu jiffies after the first", mover.resumed_at - mover.seen_at[0]);
  pr_cont("\n");

  pinned.stop = 1;
  (void)set_cpus_allowed_ptr(current, &saved);
}
