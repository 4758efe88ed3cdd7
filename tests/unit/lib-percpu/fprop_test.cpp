// Floating proportions: lazy aging of participants, the capped share and the maximum guard.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "percpu_fixture.h"

#include <vorex/flex_proportions.h>

namespace {

struct Fprop : testing::Test {
  fprop_global dom;
  void SetUp() override {
    fixture::reset();
    percpu_fixture_reset();
    ASSERT_EQ(0, fprop_global_init(&dom, GFP_KERNEL));
  }
  void TearDown() override { fprop_global_destroy(&dom); }
};

TEST_F(Fprop, NewPeriodNeedsMoreThanOneEvent) {
  EXPECT_FALSE(fprop_new_period(&dom, 1)) << "only the initial event";
  EXPECT_EQ(0u, dom.period);
  fprop_local_single a;
  fprop_local_init_single(&a);
  __fprop_inc_single(&dom, &a);
  // With two events counted, one period passes and the events become 2 - (2 - (2 >> 1)) = 1.
  EXPECT_TRUE(fprop_new_period(&dom, 1));
  EXPECT_EQ(1u, dom.period);
  EXPECT_EQ(1, percpu_counter_sum(&dom.events));  // 2 - (2 - 1)
  EXPECT_EQ(2u, dom.sequence) << "the sequence is even again";
}

TEST_F(Fprop, SingleParticipantsAgeLazilyAndShareIsCapped) {
  fprop_local_single a, b;
  fprop_local_init_single(&a);
  fprop_local_init_single(&b);
  for (int i = 0; i < 30; i++) __fprop_inc_single(&dom, &a);
  for (int i = 0; i < 10; i++) __fprop_inc_single(&dom, &b);
  unsigned long num, den;
  fprop_fraction_single(&dom, &a, &num, &den);
  EXPECT_EQ(30u, num);
  EXPECT_GE(den, num) << "a share is never above 1";

  EXPECT_TRUE(fprop_new_period(&dom, 2));
  // The events are 41: 30 + 10 plus the initial one. Two periods keep 41 >> 2 = 10.
  EXPECT_EQ(41 - (41 - (41 >> 2)), percpu_counter_sum(&dom.events));
  EXPECT_EQ(30u, a.events) << "aged only at its next use";
  fprop_fraction_single(&dom, &a, &num, &den);
  // a ages on this use: 30 >> 2 = 7, and its period is brought up to 2.
  EXPECT_EQ(7u, num);
  EXPECT_EQ(2u, a.period);
  __fprop_inc_single(&dom, &b);
  EXPECT_EQ(3u, b.events);  // 10 >> 2, plus this event

  // Forty periods untouched: the count is gone.
  for (int i = 0; i < 40; i++) {
    __fprop_inc_single(&dom, &b);
    __fprop_inc_single(&dom, &b);
    ASSERT_TRUE(fprop_new_period(&dom, 1));
  }
  fprop_fraction_single(&dom, &a, &num, &den);
  EXPECT_EQ(0u, num);
  EXPECT_GE(den, 1u);
}

TEST_F(Fprop, OnlyParticipantGetsExactlyOne) {
  fprop_local_single a;
  fprop_local_init_single(&a);
  for (int i = 0; i < 10; i++) __fprop_inc_single(&dom, &a);
  unsigned long num, den;
  fprop_fraction_single(&dom, &a, &num, &den);
  EXPECT_EQ(10u, num);
  EXPECT_EQ(10u, den) << "the domain's approximate count lags; the share is capped at 1";
  fprop_local_single idle;
  fprop_local_init_single(&idle);
  fprop_fraction_single(&dom, &idle, &num, &den);
  EXPECT_EQ(0u, num);
  // An idle participant still gets a nonzero denominator, so its share reads 0 rather than
  // dividing by zero.
  EXPECT_NE(0u, den);
}

TEST_F(Fprop, PercpuParticipantAgingAndMaximum) {
  fprop_local_percpu a;
  ASSERT_EQ(0, fprop_local_init_percpu(&a, GFP_KERNEL));
  percpu_counter_set(&dom.events, 200);
  percpu_counter_set(&a.events, 150);
  __fprop_inc_percpu_max(&dom, &a, 512);  // 150 > 200 * 512 / 1024: skipped
  EXPECT_EQ(150, percpu_counter_sum(&a.events));
  EXPECT_EQ(200, percpu_counter_sum(&dom.events));
  // 200 * 800 / 1024 = 156, and 150 is within it.
  __fprop_inc_percpu_max(&dom, &a, 800);  // 150 <= 156: counted
  EXPECT_EQ(151, percpu_counter_sum(&a.events));
  // With 1024 the limit is the whole domain count, 201, which 151 does not exceed.
  __fprop_inc_percpu_max(&dom, &a, 1024);
  __fprop_inc_percpu(&dom, &a);
  // 153 is 151 plus the two events just added; the domain gained the same two.
  EXPECT_EQ(153, percpu_counter_sum(&a.events));
  EXPECT_EQ(203, percpu_counter_sum(&dom.events));

  ASSERT_TRUE(fprop_new_period(&dom, 3));
  unsigned long num, den;
  fprop_fraction_percpu(&dom, &a, &num, &den);
  // Aged from the approximate value (150, well above the per-CPU error): the three unfolded
  // events in this CPU's delta survive the halving.
  EXPECT_EQ((150 >> 3) + 3, percpu_counter_sum(&a.events));
  EXPECT_EQ(3u, a.period);

  // Jumping the domain's period forward leaves a too far behind to age, so its count is reset
  // before the new event is added.
  dom.period += 40;  // as if forty periods passed
  __fprop_inc_percpu(&dom, &a);
  EXPECT_EQ(1, percpu_counter_sum(&a.events)) << "reset, then this event";
  fprop_local_destroy_percpu(&a);
}

}  // namespace
