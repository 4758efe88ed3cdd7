// The reported user/system split: scaled to the precise run time and never decreasing.
#include <gtest/gtest.h>

#include <vorex/sched.h>
#include <vorex/sched/cputime.h>

namespace {

struct Split {
  u64 ut, st;
};
Split adjust(struct prev_cputime *prev, u64 utime, u64 stime, u64 runtime_ms) {
  struct task_cputime cur = {utime, stime, runtime_ms * 1000000ull};
  Split s;
  cputime_adjust(&cur, prev, &s.ut, &s.st);
  return s;
}

TEST(CputimeAdjust, ScalesTheTickSplitToTheRuntime) {
  struct prev_cputime prev;
  prev_cputime_init(&prev);
  Split s = adjust(&prev, 30, 10, 100);
  EXPECT_EQ(25u, s.st);
  EXPECT_EQ(75u, s.ut);
}

TEST(CputimeAdjust, ZeroSystemTicksIsAllUserAndZeroUserTicksAllSystem) {
  struct prev_cputime prev;
  prev_cputime_init(&prev);
  Split s = adjust(&prev, 0, 0, 40);
  EXPECT_EQ(40u, s.ut);
  EXPECT_EQ(0u, s.st);
  prev_cputime_init(&prev);
  s = adjust(&prev, 0, 7, 40);
  EXPECT_EQ(0u, s.ut);
  EXPECT_EQ(40u, s.st);
}

TEST(CputimeAdjust, ReportsNeverDecrease) {
  struct prev_cputime prev;
  prev_cputime_init(&prev);
  Split a = adjust(&prev, 10, 10, 100);  // 50 / 50
  EXPECT_EQ(50u, a.ut);
  EXPECT_EQ(50u, a.st);
  // The split swings to user time: system stays at what it reported, user takes the growth.
  Split b = adjust(&prev, 100, 10, 120);
  EXPECT_EQ(50u, b.st);
  EXPECT_EQ(70u, b.ut);
  // Swinging back to system: user stays.
  Split c = adjust(&prev, 1, 100, 130);
  EXPECT_EQ(70u, c.ut);
  EXPECT_EQ(60u, c.st);
  // A runtime at or below what was reported keeps the previous pair.
  Split d = adjust(&prev, 5, 5, 100);
  EXPECT_EQ(70u, d.ut);
  EXPECT_EQ(60u, d.st);
}

}  // namespace
