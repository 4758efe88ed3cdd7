// The entropy pools' arithmetic: the crediting curve, debits, the timer-sample credit, where
// backtrack protection takes its key bytes, and the twist table against its construction.
#include <gtest/gtest.h>

#include "drivers/char/random_math.h"

namespace {

const poolinfo &input = random_poolinfo_table[0];
const poolinfo &blocking = random_poolinfo_table[1];

// Wraps random_credit_count with a throwaway flag, for the cases that only check the clamped
// count.
int credit(const poolinfo &p, int count, int bits) {
  bool negative = false;
  return random_credit_count(p, count, bits, &negative);
}

TEST(RandomMath, CreditingFollowsTheCurve) {
  struct {
    int count, bits, expect;
  } cases[] = {
      {0, 1, 6}, {0, 128, 768}, {0, 1024, 6144}, {0, 4096, 19968}, {30000, 4096, 31686}, {100, -13, 0}, {800, -50, 400},
  };
  // Debits cost 8 units per bit: 800 minus 50 bits leaves 400, and 100 minus 13 bits clamps to 0.
  // On an empty pool each bit credits 6, but 4096 bits give 19968 rather than 24576, so the curve
  // flattens as the pool fills.
  for (auto &c : cases) EXPECT_EQ(credit(input, c.count, c.bits), c.expect) << c.count << " + " << c.bits << " bits";
}

TEST(RandomMath, NoSequenceOfCreditsPassesTheSize) {
  for (const poolinfo *p : {&input, &blocking}) {
    int count = 0;
    for (int step = 0; step < 2000; step++) {
      // Bit counts cycle through 1 to 5000, so large and small credits mix.
      count = credit(*p, count, 1 + step * 37 % 5000);
      ASSERT_LE(count, p->poolfracbits);
      ASSERT_GE(count, 0);
    }
    EXPECT_GT(count, p->poolfracbits * 9 / 10);
  }
}

TEST(RandomMath, NegativeResultIsReportedAndClamped) {
  bool negative = false;
  EXPECT_EQ(random_credit_count(input, 10, -5, &negative), 0);
  EXPECT_TRUE(negative);
  // The flag is written by every call, not only set: 100 minus 40 leaves 60 and clears it again.
  EXPECT_EQ(random_credit_count(input, 100, -5, &negative), 60);
  EXPECT_FALSE(negative);
}

TEST(RandomMath, DebitGrantsWholeBytesAboveTheMinimum) {
  struct {
    int count, bytes, min, reserved, expect;
  } cases[] = {
      {100, 1, 0, 0, 1}, {100, 1, 2, 0, 0}, {100, 10, 0, 0, 1}, {63, 1, 0, 0, 0}, {6400, 512, 0, 0, 100},
      {6400, 512, 0, 98, 2}, {6400, 512, 0, 200, 0}, {-8, 4, 0, 0, 0},
  };
  // The rows fit 64 count units per byte: 6400 grants 100 of the 512 asked, 98 reserved leaves 2,
  // and 63 grant nothing.
  for (auto &c : cases)
    EXPECT_EQ(random_account_grant(c.count, c.bytes, c.min, c.reserved), c.expect)
        << c.count << " eighths, " << c.bytes << " bytes, min " << c.min << ", reserved " << c.reserved;
}

TEST(RandomMath, TimerCreditTakesTheSmallestDifference) {
  struct {
    long d1, d2, d3;
    int expect;
  } cases[] = {
      {0, 0, 0, 0}, {1, 1, 1, 0}, {2, 5, 9, 1}, {100, -7, 50, 2}, {-4000, 5000, 3000, 11}, {1 << 20, 1 << 21, -(1 << 22), 11},
      {1000, 2000, 30, 4},
  };
  // The rows fit the floor of log2 of the smallest absolute difference, capped at 11: 30 gives 4,
  // -7 gives 2, and 3000 gives 11.
  for (auto &c : cases) EXPECT_EQ(random_timer_credit(c.d1, c.d2, c.d3), c.expect) << c.d1 << " " << c.d2 << " " << c.d3;
}

TEST(RandomMath, BacktrackKeyBytesComeFromUnusedOutput) {
  EXPECT_EQ(random_backtrack_offset(20), 20);   // bytes 20-51 of the same block
  EXPECT_EQ(random_backtrack_offset(36), -1);   // 36 + 32 > 64: a third block
  EXPECT_EQ(random_backtrack_offset(64), -1);   // a whole block used: a fresh one
  EXPECT_EQ(random_backtrack_offset(29), 32);   // rounded up to a word
  EXPECT_EQ(random_backtrack_offset(32), 32);
  EXPECT_EQ(random_backtrack_offset(0), 0);
}

TEST(RandomMath, TwistTableIsItsConstruction) {
  for (unsigned k = 0; k < 8; k++) {
    u32 v = 0;
    for (unsigned j = 0; j < 3; j++)
      if (k & (1u << j)) v ^= 0xEDB88320u >> (2 - j);
    EXPECT_EQ(random_twist_table[k], v) << k;
  }
}

}  // namespace
