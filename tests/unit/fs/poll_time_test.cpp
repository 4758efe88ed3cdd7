// The arithmetic of select and poll natively: the slack of a sleep, end and remaining times,
// the bitmap and chunk sizes, and the busy-poll deadline with a setting of the test's own.
#include <gtest/gtest.h>

#include <vorex/errno.h>
#include <vorex/poll.h>

namespace {

TEST(PollSlack, FollowsNiceTimeAndPriority) {
  struct Case {
    const char *what;
    struct timespec64 remaining;
    int nice;
    bool rt;
    u64 task_slack;
    u64 want;
  } cases[] = {
      {"5 s at nice 0: 0.1%", {5, 0}, 0, false, 0, 5000000},
      {"5 s at nice 5: 0.5%", {5, 0}, 5, false, 0, 25000000},
      {"5 s at nice -10 counts as nice 0", {5, 0}, -10, false, 0, 5000000},
      {"200 s: capped at 100 ms", {200, 0}, 0, false, 0, 100000000},
      {"100 s is not past the limit", {100, 0}, 0, false, 0, 100000000},
      {"21 s at a positive nice: capped", {21, 0}, 1, false, 0, 100000000},
      {"nanoseconds count too", {0, 500000000}, 0, false, 0, 500000},
      {"the task's own slack is the least", {0, 1000}, 0, false, 50000, 50000},
      {"time already passed: the task's slack", {-1, 0}, 0, false, 50000, 50000},
      {"a real-time task sleeps exactly", {5, 0}, 0, true, 50000, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, poll_slack_estimate(c.remaining, c.nice, c.rt, c.task_slack)) << c.what;
}

TEST(PollEndTime, ChecksAndSaturates) {
  const struct timespec64 now = {1000, 900000000};
  struct timespec64 end = {7, 7};
  EXPECT_EQ(-EINVAL, poll_end_time(&end, now, -1, 0));
  EXPECT_EQ(-EINVAL, poll_end_time(&end, now, 0, 1000000000));
  EXPECT_EQ(-EINVAL, poll_end_time(&end, now, 0, -1));  // as unsigned: far above 10^9
  EXPECT_EQ(7, end.tv_sec);                              // refused: untouched

  // Zero means "do not wait", whatever the time.
  ASSERT_EQ(0, poll_end_time(&end, now, 0, 0));
  EXPECT_EQ(0, end.tv_sec);
  EXPECT_EQ(0, end.tv_nsec);

  ASSERT_EQ(0, poll_end_time(&end, now, 2, 200000000));
  EXPECT_EQ(1003, end.tv_sec);
  EXPECT_EQ(100000000, end.tv_nsec);

  // Past the largest time: the end saturates instead of wrapping into the past.
  ASSERT_EQ(0, poll_end_time(&end, now, INT64_MAX, 999999999));
  EXPECT_EQ(INT64_MAX, end.tv_sec);
  EXPECT_EQ(KTIME_MAX, poll_end_to_ktime(end));
}

TEST(PollEndTime, RemainingNeverNegative) {
  struct timespec64 end = {10, 100};
  struct timespec64 r = poll_remaining(end, {9, 200});
  EXPECT_EQ(0, r.tv_sec);
  EXPECT_EQ(999999900, r.tv_nsec);
  r = poll_remaining(end, {10, 101});
  EXPECT_EQ(0, r.tv_sec);
  EXPECT_EQ(0, r.tv_nsec);
  EXPECT_EQ(10000000100ll, poll_end_to_ktime(end));
}

TEST(SelectBuffers, StackUpToFortyTwoBytesPerBitmap) {
  EXPECT_EQ(0u, select_bitmap_bytes(0));
  EXPECT_EQ(4u, select_bitmap_bytes(1));
  EXPECT_EQ(4u, select_bitmap_bytes(32));
  EXPECT_EQ(8u, select_bitmap_bytes(33));
  EXPECT_EQ(40u, select_bitmap_bytes(320));
  EXPECT_EQ(44u, select_bitmap_bytes(352));
  EXPECT_TRUE(select_bitmaps_on_stack(select_bitmap_bytes(320)));
  EXPECT_FALSE(select_bitmaps_on_stack(select_bitmap_bytes(321)));
  // Six bitmaps of the largest stack size fit the 256-byte buffer.
  EXPECT_LE(6 * 42, SELECT_STACK_ALLOC);
  // Poll: 31 records and the chunk header in 256 bytes; a full chunk is one page.
  EXPECT_EQ(256u, 8 + POLL_STACK_ENTRIES * sizeof(struct pollfd));
  EXPECT_EQ(4096u, (POLL_CHUNK_ENTRIES + 1) * sizeof(struct pollfd));
}

TEST(BusyPoll, DeadlineInMicrosecondUnitsOfTheClock) {
  EXPECT_FALSE(net_busy_loop_on(0));
  EXPECT_TRUE(net_busy_loop_on(50));
  // 50 units of 1024 ns past now.
  unsigned long start = 1024ul * 1000;
  unsigned long deadline = busy_loop_deadline(start, 50);
  EXPECT_EQ(1050ul, deadline);
  EXPECT_FALSE(busy_loop_timeout(deadline, start));
  EXPECT_FALSE(busy_loop_timeout(deadline, 1024ul * 1050));
  EXPECT_TRUE(busy_loop_timeout(deadline, 1024ul * 1051));
}

}  // namespace
