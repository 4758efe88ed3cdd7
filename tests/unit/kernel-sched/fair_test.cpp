// The fair class's arithmetic on a fake CPU: weights, scaled tunables, slices, virtual time,
// placement, tree order and the tick's preemption rule.
#include <gtest/gtest.h>

#include <cmath>

#include "sched_fixture.h"

namespace {

struct rq *rq0() { return &runqueues[0]; }
// Every helper here works on CPU 0's queue, the only one the fair tests use.
void enqueue(struct task_struct *p, int flags = 0) { fair_sched_class.enqueue_task(rq0(), p, flags); }
void dequeue(struct task_struct *p, int flags = 0) { fair_sched_class.dequeue_task(rq0(), p, flags); }
// Picks the next fair task with the current one put back, and makes it current.
struct task_struct *pick() {
  // The current task is passed as the previous one so the class puts it back before picking.
  // fake_set_curr then records the pick as CPU 0's running task.
  struct task_struct *p = fair_sched_class.pick_next_task(rq0(), rq0()->curr, nullptr);
  if (p) fake_set_curr(p);
  return p;
}

TEST(FairWeights, InversesAreTwoToThe32ByWeightWithFourEntriesOneBelow) {
  for (int nice = -20; nice < 20; nice++) {
    u32 w = sched_prio_to_weight[nice + 20];
    // The rounded inverse is 2^32 / w to the nearest integer; for w = 1024 that is 4,194,304. The
    // table matches it everywhere except at nice 13, 14, 16 and 17, where it is one lower.
    u64 rounded = ((1ull << 32) + w / 2) / w;
    bool one_below = nice == 13 || nice == 14 || nice == 16 || nice == 17;
    EXPECT_EQ(rounded - (one_below ? 1 : 0), sched_prio_to_wmult[nice + 20]) << "nice " << nice;
  }
  EXPECT_EQ(1024u, sched_prio_to_weight[20]);
  EXPECT_EQ(88761u, sched_prio_to_weight[0]);
  EXPECT_EQ(15u, sched_prio_to_weight[39]);
}

TEST(FairTunables, ScaleWithTheOnlineCpus) {
  struct { unsigned int online; unsigned int latency, min_gran, wakeup_gran; } cases[] = {
      {1, 6000000, 750000, 1000000}, {2, 12000000, 1500000, 2000000}, {1, 6000000, 750000, 1000000}};
  for (const auto &c : cases) {
    fake_sched_reset(c.online);
    EXPECT_EQ(c.latency, sysctl_sched_latency);
    EXPECT_EQ(c.min_gran, sysctl_sched_min_granularity);
    EXPECT_EQ(c.wakeup_gran, sysctl_sched_wakeup_granularity);
  }
}

TEST(FairSlices, PeriodIsSharedByWeight) {
  fake_sched_reset(2);
  struct task_struct *a = fake_task(0), *b = fake_task(0);
  enqueue(a);
  enqueue(b);
  // Half the 12 ms period, less the truncation of the 0xFFFFFFFF / 2048 inverse: 5,999,997 ns,
  // so the slice reported in whole jiffies is 5.
  EXPECT_EQ(5999997u, sched_slice(&rq0()->cfs, &a->se));
  EXPECT_EQ(5u, get_rr_interval_fair(rq0(), a));

  fake_sched_reset(2);
  struct task_struct *t[9];
  for (auto &p : t) enqueue(p = fake_task(0));
  // Nine tasks times the 1.5 ms minimum granularity is 13.5 ms, more than the 12 ms latency. The
  // period stretches to 13.5 ms, so each task still gets 1.5 ms.
  EXPECT_NEAR(1500000.0, (double)sched_slice(&rq0()->cfs, &t[0]->se), 3.0);

  fake_sched_reset(2);
  struct task_struct *n0 = fake_task(0), *n5 = fake_task(5);
  enqueue(n0);
  enqueue(n5);
  // Nice 0 weighs 1024 and nice 5 weighs 335, a total of 1359. The nice-0 task's share of 12 ms is
  // therefore about 9.04 ms.
  double want = 12000000.0 * 1024 / 1359;
  EXPECT_NEAR(want, (double)sched_slice(&rq0()->cfs, &n0->se), 2.0);

  // No fair weight on the queue: nothing to report.
  fake_sched_reset(2);
  EXPECT_EQ(0u, get_rr_interval_fair(rq0(), fake_task(0)));
}

TEST(FairSlices, WeightChangeClearsTheInverseAndTheNextDivisionFillsIt) {
  fake_sched_reset(2);
  struct task_struct *a = fake_task(0), *b = fake_task(0);
  enqueue(a);
  // An enqueue changes the queue weight and leaves the cached inverse at 0. The next division
  // fills it: 0xFFFFFFFF / 1024 = 4,194,303.
  EXPECT_EQ(0u, rq0()->cfs.load.inv_weight);
  sched_slice(&rq0()->cfs, &a->se);
  EXPECT_EQ(0xFFFFFFFFu / 1024, rq0()->cfs.load.inv_weight);
  enqueue(b);
  EXPECT_EQ(0u, rq0()->cfs.load.inv_weight);
  sched_slice(&rq0()->cfs, &a->se);
  EXPECT_EQ(0xFFFFFFFFu / 2048, rq0()->cfs.load.inv_weight);
  // A slice for an entity not queued works on a copy: the queue's cache stays.
  struct task_struct *c = fake_task(0);
  sched_slice(&rq0()->cfs, &c->se);
  EXPECT_EQ(0xFFFFFFFFu / 2048, rq0()->cfs.load.inv_weight);
}

TEST(FairVirtualTime, MinVruntimeStartsBelowZeroAndNeverDecreasesAcrossTheWrap) {
  fake_sched_reset(2);
  // min_vruntime starts 1,048,576 ns below the wrap. Forty 0.1 ms turns shared by two nice-0 tasks
  // carry it through zero.
  EXPECT_EQ(0xFFFFFFFFFFF00000ull, rq0()->cfs.min_vruntime);
  struct task_struct *a = fake_task(0), *b = fake_task(0);
  enqueue(a);
  enqueue(b);
  u64 last = rq0()->cfs.min_vruntime;
  for (int i = 0; i < 40; i++) {
    pick();
    fake_advance(100000);
    update_curr(&rq0()->cfs);
    // The signed difference treats a step across the wrap as forward movement, not as a huge drop.
    EXPECT_GE((s64)(rq0()->cfs.min_vruntime - last), 0) << i;
    last = rq0()->cfs.min_vruntime;
  }
  EXPECT_LT(rq0()->cfs.min_vruntime, 0x100000000ull) << "wrapped through 0";
  EXPECT_GT(rq0()->cfs.min_vruntime, 0u);
}

TEST(FairPlacement, SleepersGetAtMostHalfTheLatencyBack) {
  fake_sched_reset(2);
  struct task_struct *runner = fake_task(0);
  enqueue(runner);
  pick();
  fake_advance(1000000000);
  update_curr(&rq0()->cfs);
  u64 min = rq0()->cfs.min_vruntime;

  struct task_struct *long_sleeper = fake_task(0), *short_sleeper = fake_task(0);
  long_sleeper->se.vruntime = min - 1000000000;  // slept for a second
  short_sleeper->se.vruntime = min - 1000000;    // slept briefly
  enqueue(long_sleeper, ENQUEUE_WAKEUP);
  enqueue(short_sleeper, ENQUEUE_WAKEUP);
  // Half of the 12 ms latency is 6 ms. The long sleeper is lifted to min - 6,000,000, while the
  // short sleeper's own min - 1,000,000 is already later and is kept.
  EXPECT_EQ(min - 6000000, long_sleeper->se.vruntime);
  EXPECT_EQ(min - 1000000, short_sleeper->se.vruntime);
}

TEST(FairPlacement, ForkedChildStartsAfterTheParentAndDoesNotPreemptIt) {
  fake_sched_reset(2);
  struct task_struct *parent = fake_task(0);
  enqueue(parent);
  pick();
  fake_advance(300000);
  struct task_struct *child = fake_task(0);
  task_fork_fair(child);
  update_curr(&rq0()->cfs);
  u64 min = rq0()->cfs.min_vruntime;
  // min_vruntime plus the child's slice as if queued beside the parent (6 ms less 3 ns of
  // truncation), the parent being further left.
  enqueue(child);
  // 5,999,997 ns is the child's slice, computed as if it were queued beside the parent at a total
  // weight of 2048.
  EXPECT_GT((s64)(min + 5999997 - parent->se.vruntime), 0);
  EXPECT_EQ(min + 5999997, child->se.vruntime);
  check_preempt_wakeup(rq0(), child, WF_FORK);
  EXPECT_EQ(0, fake_resched_count);
}

TEST(FairTree, EqualVruntimesRunInEnqueueOrder) {
  fake_sched_reset(1);
  struct task_struct *t[4];
  for (auto &p : t) {
    p = fake_task(0);
    enqueue(p);  // relative 0: each lands on min_vruntime
  }
  for (auto *want : t) {
    struct task_struct *got = pick();
    EXPECT_EQ(want, got);
    // A sleeping dequeue removes the picked task for good, so each following pick takes the next
    // task in enqueue order.
    dequeue(got, DEQUEUE_SLEEP);
  }
}

TEST(FairTick, NoPreemptionBeforeTheMinimalGranularityThenAtTheSlice) {
  fake_sched_reset(2);
  struct task_struct *a = fake_task(0), *b = fake_task(0);
  enqueue(a);
  enqueue(b);
  struct task_struct *cur = pick();
  // After 1 ms the task is still under the 1.5 ms minimum granularity, so its vruntime lead does
  // not matter. After a total of 6,000,001 ns it has passed its 5,999,997 ns slice, and the tick
  // reschedules.
  cur->se.vruntime += 5000000;  // far right of the other, but only just started its turn
  fake_advance(1000000);
  task_tick_fair(rq0(), cur, 0);
  EXPECT_EQ(0, fake_resched_count);
  fake_advance(5000001);
  task_tick_fair(rq0(), cur, 0);
  EXPECT_EQ(1, fake_resched_count);
}

TEST(FairPreemption, WakeupNeedsMoreThanTheGranularityAndBatchNeverPreempts) {
  fake_sched_reset(2);
  struct task_struct *cur = fake_task(0);
  enqueue(cur);
  pick();
  struct task_struct *near = fake_task(0), *far = fake_task(0), *batch = fake_task(0, SCHED_BATCH);
  near->se.vruntime = cur->se.vruntime - 2000000;
  far->se.vruntime = cur->se.vruntime - 2000001;
  batch->se.vruntime = cur->se.vruntime - 100000000;
  // With two CPUs online the wakeup granularity is 2,000,000 ns. A lead of exactly that much does
  // not preempt, and one nanosecond more does.
  EXPECT_EQ(0, wakeup_preempt_entity(&cur->se, &near->se));
  EXPECT_EQ(1, wakeup_preempt_entity(&cur->se, &far->se));
  // Even a 100 ms lead does not let a batch task preempt on wakeup.
  check_preempt_wakeup(rq0(), batch, 0);
  EXPECT_EQ(0, fake_resched_count);
}

TEST(FairHrtick, ArmsForTheRestOfTheSlice) {
  fake_sched_reset(2);
  struct task_struct *a = fake_task(0), *b = fake_task(0);
  enqueue(a);
  enqueue(b);
  struct task_struct *cur = pick();
  fake_advance(2000000);
  update_curr(&rq0()->cfs);
  hrtick_start_fair(rq0(), cur);
  // The delay is the 5,999,997 ns slice less the 2,000,000 ns already run.
  EXPECT_EQ(5999997u - 2000000u, fake_hrtick_delay);
}

}  // namespace
