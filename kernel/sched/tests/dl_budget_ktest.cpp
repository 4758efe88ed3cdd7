// The deadline class on the running kernel: budget enforcement and replenishment at the
// deadline, a fresh instance after a long sleep, and a push to an idle CPU.
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"

namespace {

constexpr u64 kMs = 1000000ull;

u64 clock_now() {
  struct rq *rq = this_rq();
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  update_rq_clock(rq);
  u64 now = rq->clock;
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  return now;
}

}  // namespace

KTEST_LATE(sched_dl, looping_task_is_throttled_after_its_runtime_and_replenished_at_its_deadline) {
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_DEADLINE, 0, 10 * kMs, 100 * kMs, 100 * kMs));
  KEXPECT_TRUE(current->sched_class == &dl_sched_class);
  // Gaps in the task's own view of jiffies are its throttled stretches.
  constexpr int kGaps = 3;
  unsigned long run_start[kGaps + 1] = {}, gap_len[kGaps] = {};
  u64 deadline_before[kGaps] = {}, deadline_after[kGaps] = {}, resumed_at[kGaps] = {};
  int gaps = 0;
  unsigned long start = jiffies, last = start;
  run_start[0] = start;
  u64 deadline = current->dl.deadline;
  while (gaps < kGaps && time_before(jiffies, start + 1000)) {
    unsigned long now = jiffies;
    if (now - last > 5) {
      u64 at = clock_now();
      gap_len[gaps] = now - last;
      deadline_before[gaps] = deadline;
      deadline_after[gaps] = current->dl.deadline;
      resumed_at[gaps] = at;
      run_start[++gaps] = now;
    }
    deadline = current->dl.deadline;
    last = now;
    _cond_resched();
  }
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  KASSERT_EQ(kGaps, gaps);
  for (int i = 0; i < kGaps; i++) {
    // Each replenishment comes at the old deadline and sets the next one a period later.
    KEXPECT_EQ((long long)(deadline_before[i] + 100 * kMs), (long long)deadline_after[i]);
    KEXPECT_TRUE(resumed_at[i] >= deadline_before[i] && resumed_at[i] < deadline_before[i] + 3 * kMs);
    // After the first instance, the budget of 10 ms is used up and the rest of the period waits.
    if (i > 0) KEXPECT_TRUE(gap_len[i] >= 88 && gap_len[i] <= 92);
  }
  for (int i = 1; i < kGaps; i++) {
    unsigned long ran = (run_start[i + 1] - gap_len[i]) - run_start[i];
    KEXPECT_TRUE(ran >= 9 && ran <= 11);
  }
}

KTEST_LATE(sched_dl, wake_after_a_long_sleep_starts_a_fresh_instance) {
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_DEADLINE, 0, 10 * kMs, 100 * kMs, 100 * kMs));
  u64 first = current->dl.deadline;
  schedule_timeout_uninterruptible(300);
  u64 now = clock_now();
  u64 deadline = current->dl.deadline;
  s64 runtime = current->dl.runtime;
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  // The old deadline lies in the past: the wake-up gives a whole new instance from now, not the
  // next period of the old one.
  KEXPECT_TRUE(first + 100 * kMs < now);
  KEXPECT_TRUE(deadline > now + 95 * kMs && deadline <= now + 100 * kMs);
  KEXPECT_TRUE(runtime > (s64)(8 * kMs) && runtime <= (s64)(10 * kMs));
}
