// Dynamic queue limits on a scripted enqueue/completion trace; the expected values are worked
// by hand from the limit rules (growth on starvation, shrinking by the lowest slack seen over a
// hold time).
#include <gtest/gtest.h>

#include "percpu_fixture.h"

#include <vorex/dynamic_queue_limits.h>

namespace {

TEST(Dql, ScriptedTraceGrowsThenShrinks) {
  jiffies = 1000;
  dql q;
  ASSERT_EQ(0, dql_init(&q, 1000));
  EXPECT_EQ(0u, q.limit);
  EXPECT_EQ(0x70000000u, q.limit_max);
  EXPECT_EQ(0xffffffffu, q.min_slack);
  EXPECT_EQ(1000u, q.slack_since);

  // Over the limit (0) and everything completed: starved, grow by the 3000 completed bytes.
  dql_queued(&q, 3000);
  dql_completed(&q, 3000);
  EXPECT_EQ(3000u, q.limit);
  EXPECT_EQ(6000u, q.queue_stop_at);
  EXPECT_EQ(0u, q.prev_excess) << "a changed limit clears the excess";

  for (int i = 0; i < 4; i++) dql_queued(&q, 1500);  // 9000 queued in all
  EXPECT_EQ(-3000, dql_avail(&q));
  dql_completed(&q, 1500);  // 6000 outstanding against a limit of 3000
  EXPECT_EQ(3000u, q.limit);
  EXPECT_EQ(3000u, q.prev_excess);
  EXPECT_EQ(7500u, q.queue_stop_at);

  dql_completed(&q, 1500);  // busy, not starved: slack max(3000 + 3000 - 3000, 0) = 3000
  EXPECT_EQ(3000u, q.min_slack);
  EXPECT_EQ(3000u, q.limit) << "within the hold time the limit stays";
  EXPECT_EQ(1500u, q.prev_excess);

  jiffies = 2001;  // past slack_since + hold
  dql_completed(&q, 1500);  // slack max(3000 + 1500 - 3000, 1500 - 1500) = 1500; lowest 1500
  EXPECT_EQ(1500u, q.limit);
  EXPECT_EQ(0xffffffffu, q.min_slack);
  EXPECT_EQ(2001u, q.slack_since);
  EXPECT_EQ(9000u, q.queue_stop_at);

  // Previous excess and all of the previous level completed: grow by bytes completed beyond
  // the previous queue level (none) plus that excess.
  q.prev_excess = 500;
  dql_completed(&q, 1500);
  EXPECT_EQ(2000u, q.limit);
  EXPECT_EQ(9000u, q.completed_total);
  EXPECT_EQ(11000u, q.queue_stop_at);
}

TEST(Dql, LimitStaysWithinBoundsAndResetClears) {
  jiffies = 5;
  dql q;
  dql_init(&q, 10);
  q.limit_max = 2000;
  q.limit_min = 100;
  dql_queued(&q, 5000);
  dql_completed(&q, 5000);
  EXPECT_EQ(2000u, q.limit);
  dql_reset(&q);
  EXPECT_EQ(0u, q.limit);
  EXPECT_EQ(0u, q.queued_total);
  EXPECT_EQ(0u, q.completed_total);
  EXPECT_EQ(0xffffffffu, q.min_slack);
  dql_queued(&q, 10);
  dql_completed(&q, 1);  // over the limit of 0 but still in progress: no growth, then clamped up
  EXPECT_EQ(100u, q.limit);
}

TEST(DqlDeath, CompletingMoreThanQueuedIsABug) {
  dql q;
  dql_init(&q, 10);
  dql_queued(&q, 10);
  EXPECT_DEATH(dql_completed(&q, 11), "");
}

}  // namespace
