// Load tracking against an independent oracle: the decay tables regenerated from their
// definition, and the settled, blocked, sub-microsecond and backwards-clock behaviours.
#include <gtest/gtest.h>

#include <cmath>

#include "sched_fixture.h"

namespace {

TEST(PeltTables, MatchTheirDefinition) {
  u64 inv[32];
  for (int n = 0; n < 32; n++) {
    // The oracle computes y^n with y^32 = 1/2 in long double, scaled by 0xFFFFFFFF and floored,
    // without using the code under test.
    long double v = (long double)0xFFFFFFFFu * std::exp2l(-(long double)n / 32);
    inv[n] = (u64)std::floor(v);
    EXPECT_EQ(inv[n], runnable_avg_yN_inv[n]) << n;
  }
  u64 sum = 0;
  EXPECT_EQ(0u, runnable_avg_yN_sum[0]);
  for (int n = 1; n <= 32; n++) {
    // Each sum is (previous sum + 1024) times y, using the same 32-bit multiply-and-shift, so the
    // table is reproduced bit for bit.
    sum = ((sum + 1024) * inv[1]) >> 32;
    EXPECT_EQ(sum, runnable_avg_yN_sum[n]) << n;
  }
  u64 acc = 0;
  EXPECT_EQ(0u, __accumulated_sum_N32[0]);
  for (int k = 1; k < 12; k++) {
    // Each further block of 32 periods halves the running total and adds the full 32-period sum.
    acc = (acc >> 1) + runnable_avg_yN_sum[32];
    EXPECT_EQ(acc, __accumulated_sum_N32[k]) << k;
  }
}

TEST(PeltUpdate, AlwaysRunningNiceZeroSettlesAt1016ThenDecaysToZero) {
  fake_sched_reset(1);
  struct task_struct *p = fake_task(0);
  struct sched_avg *sa = &p->se.avg;
  u64 now = 1000000000;
  sa->last_update_time = now;
  // Settled, the averages depend only on where in its period the last boundary was crossed:
  // 1,003 to 1,023 (1,016 among them), never the full 1,024, and load equals utilisation.
  u32 lo = 1024, hi = 0;
  bool seen_1016 = false;
  for (int i = 0; i < 3000; i++) {
    now += 1000000;
    // The task runs at full weight and is updated every 1 ms. The first 2,500 updates are skipped
    // so the averages have settled before any are checked.
    __update_load_avg(now, sa, 1024, 1, nullptr);
    if (i < 2500) continue;
    EXPECT_EQ(sa->load_avg, sa->util_avg);
    lo = std::min(lo, sa->load_avg);
    hi = std::max(hi, sa->load_avg);
    seen_1016 |= sa->load_avg == 1016;
  }
  EXPECT_EQ(1003u, lo);
  EXPECT_EQ(1023u, hi);
  EXPECT_TRUE(seen_1016);

  // 2,017 periods of 1024 x 1024 ns with nothing running decay both sums all the way to zero.
  now += 2017ull * 1024 * 1024;
  __update_load_avg(now, sa, 0, 0, nullptr);
  EXPECT_EQ(0u, sa->load_sum);
  EXPECT_EQ(0u, sa->util_sum);
  EXPECT_EQ(0u, sa->load_avg);
}

TEST(PeltUpdate, SubMicrosecondAndBackwardsClock) {
  fake_sched_reset(1);
  struct sched_avg sa = {};
  sa.last_update_time = 5000000;
  __update_load_avg(6000000, &sa, 1024, 1, nullptr);
  struct sched_avg before = sa;
  // Within 1024 ns: nothing changes, not even the stamp.
  EXPECT_EQ(0, __update_load_avg(6000000 + 1023, &sa, 1024, 1, nullptr));
  EXPECT_EQ(0, memcmp(&before, &sa, sizeof(sa)));
  // Backwards: only the stamp moves.
  EXPECT_EQ(0, __update_load_avg(5500000, &sa, 1024, 1, nullptr));
  before.last_update_time = 5500000;
  EXPECT_EQ(0, memcmp(&before, &sa, sizeof(sa)));
}

TEST(PeltUpdate, NewTaskFirstUpdateRefreshesAverages) {
  fake_sched_reset(1);
  struct task_struct *p = fake_task(0);
  // A new task starts with period_contrib 1023 and full load. A 2,048 ns step is 2 units after the
  // shift by 10, and 1023 + 2 crosses the period, so the averages are refreshed and the call
  // returns 1.
  EXPECT_EQ(1023u, p->se.avg.period_contrib);
  EXPECT_EQ(1024u, p->se.avg.load_avg);
  p->se.avg.last_update_time = 1000;
  EXPECT_EQ(1, __update_load_avg(1000 + 2048, &p->se.avg, 1024, 0, nullptr));
}

TEST(PeltNewTask, UtilisationSeededFromTheQueue) {
  // The cases read as a cap of half the capacity the queue leaves free: (1024 - 0) / 2 = 512,
  // while 1023 leaves 1 / 2 = 0 in integer arithmetic.
  struct { u32 queue_util; u32 want; } cases[] = {{0, 512}, {1023, 0}, {1024, 0}};
  for (const auto &c : cases) {
    fake_sched_reset(1);
    runqueues[0].cfs.avg.util_avg = c.queue_util;
    runqueues[0].cfs.avg.load_avg = 1024;
    struct task_struct *p = fake_task(0);
    post_init_entity_util_avg(&p->se);
    EXPECT_EQ(c.want, p->se.avg.util_avg) << c.queue_util;
  }
}

TEST(PeltRemove, RemovedLoadNeverTakesTheQueueBelowZero) {
  fake_sched_reset(1);
  struct cfs_rq *q = &runqueues[0].cfs;
  q->avg.load_avg = 100;
  q->avg.load_sum = 100 * LOAD_AVG_MAX;
  q->avg.last_update_time = runqueues[0].clock_task;
  // The removed load, 300, is more than the queue's 100. The queue's load is clamped to zero and
  // the removed counter is used up.
  atomic_set(&q->removed_load_avg, 300);
  update_cfs_rq_load_avg(runqueues[0].clock_task, q);
  EXPECT_EQ(0u, q->avg.load_avg);
  EXPECT_EQ(0u, q->avg.load_sum);
  EXPECT_EQ(0, atomic_read(&q->removed_load_avg));
}

TEST(PeltHistory, SlotsFollowTheLoadRoundingUpWhileItRises) {
  fake_sched_reset(1);
  struct rq *rq = &runqueues[0];
  rq->cfs.runnable_load_avg = 1024;
  for (int i = 0; i < 100; i++) cpu_load_update_active(rq);
  for (int i = 0; i < CPU_LOAD_IDX_MAX; i++) EXPECT_EQ(1024u, rq->cpu_load[i]) << i;
  EXPECT_EQ(100u, rq->nr_load_updates);
  rq->cfs.runnable_load_avg = 0;
  // Each slot i keeps (old x (2^i - 1) + new) / 2^i. With the load falling from 1024 to 0, slot 0
  // takes 0, slot 1 gives 1024 / 2 = 512, and slot 2 gives 3072 / 4 = 768.
  cpu_load_update_active(rq);
  EXPECT_EQ(0u, rq->cpu_load[0]);
  EXPECT_EQ(512u, rq->cpu_load[1]);
  EXPECT_EQ(768u, rq->cpu_load[2]);
}

}  // namespace
