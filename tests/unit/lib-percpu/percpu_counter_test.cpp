// Per-CPU counters: batch folding, exact sums, comparison and CPU removal.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "percpu_fixture.h"

#include <vorex/errno.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/percpu_counter.h>

namespace {

struct PercpuCounter : testing::Test {
  percpu_counter c;
  void SetUp() override {
    fixture::reset();
    percpu_fixture_reset();
    ASSERT_EQ(0, percpu_counter_init(&c, 0, GFP_KERNEL));
  }
  void TearDown() override { percpu_counter_destroy(&c); }
  s32 &delta(int cpu) { return *per_cpu_ptr(c.deltas, cpu); }
};

TEST_F(PercpuCounter, FoldsAtTheBatch) {
  __percpu_counter_add(&c, 31, 32);
  EXPECT_EQ(31, delta(0));
  EXPECT_EQ(0, c.count);
  __percpu_counter_add(&c, 31, 32);  // 62 >= 32
  EXPECT_EQ(0, delta(0));
  EXPECT_EQ(62, c.count);
  __percpu_counter_add(&c, -31, 32);
  __percpu_counter_add(&c, -1, 32);  // -32 <= -32
  EXPECT_EQ(0, delta(0));
  EXPECT_EQ(30, c.count);
  // Amounts beyond 32 bits go straight to the shared count.
  __percpu_counter_add(&c, 1ll << 40, 32);
  EXPECT_EQ((1ll << 40) + 30, c.count);
  EXPECT_EQ(0, delta(0));
}

TEST_F(PercpuCounter, SumSetAndCompare) {
  c.count = 1000;
  delta(0) = 20;
  delta(1) = -50;
  EXPECT_EQ(970, percpu_counter_sum(&c));
  EXPECT_EQ(1000, percpu_counter_read(&c));
  // Far from the value (|1000 - 0| > 32 * 2): the approximate count decides, even though the
  // deltas are made up to say otherwise.
  delta(1) = -5000;
  EXPECT_EQ(1, __percpu_counter_compare(&c, 0, 32));
  // Within batch * CPUs of the count: the exact sum decides.
  delta(1) = -50;
  EXPECT_EQ(0, __percpu_counter_compare(&c, 970, 32));
  EXPECT_EQ(-1, __percpu_counter_compare(&c, 990, 32));
  EXPECT_EQ(1, __percpu_counter_compare(&c, 950, 32));
  percpu_counter_set(&c, -7);
  EXPECT_EQ(0, delta(0));
  EXPECT_EQ(0, delta(1));
  EXPECT_EQ(-7, percpu_counter_sum(&c));
  EXPECT_EQ(0, percpu_counter_read_positive(&c));
}

TEST_F(PercpuCounter, DeadCpuDeltaMovesIntoCount) {
  percpu_counter other;
  ASSERT_EQ(0, percpu_counter_init(&other, 5, GFP_KERNEL));
  delta(1) = 17;
  *per_cpu_ptr(other.deltas, 1) = -3;
  percpu_fixture_set_online(1);
  EXPECT_EQ(0, percpu_counter_sum(&c)) << "an offline CPU is not read";
  EXPECT_EQ(NOTIFY_OK, percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, (void *)1ul));
  EXPECT_EQ(17, c.count);
  EXPECT_EQ(0, delta(1));
  EXPECT_EQ(2, other.count);
  EXPECT_EQ(17, percpu_counter_sum(&c));
  EXPECT_EQ(32, percpu_counter_batch);
  // Other notifications only recompute the batch.
  delta(1) = 4;
  EXPECT_EQ(NOTIFY_OK, percpu_counter_hotcpu_callback(nullptr, 2, (void *)1ul));
  EXPECT_EQ(4, delta(1));
  percpu_counter_destroy(&other);
  EXPECT_EQ(nullptr, other.deltas);
  percpu_counter_destroy(&other);  // harmless twice
}

TEST_F(PercpuCounter, InitFailureAndStartup) {
  percpu_counter f;
  percpu_fail_next_alloc();
  EXPECT_EQ(-ENOMEM, percpu_counter_init(&f, 1, GFP_KERNEL));
  EXPECT_FALSE(percpu_counter_initialized(&f));
  percpu_counter_destroy(&f);
  EXPECT_EQ(0, percpu_counter_startup());
  EXPECT_EQ(32, percpu_counter_batch);
}

}  // namespace
