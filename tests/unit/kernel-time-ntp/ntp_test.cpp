// The NTP clock discipline alone: adjtimex requests against a wall clock the cases set, the
// once-a-second work as the tick would call it, and the boot option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "ntp_internal.h"
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/timekeeper_internal.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>

namespace {

bool g_privileged;

constexpr s64 kDay = 86400;
constexpr s64 kMidnight = 20000 * kDay;  // 2024-10-04 00:00:00 UTC
constexpr u64 kMs = 1000000ull << 32;    // one 1 ms interval, ns << 32

struct timespec64 g_now = {kMidnight - kDay + 10 * 3600, 0};  // 10:00 the day before

// A request checked and applied as do_adjtimex does, at the fake wall time.
int adj(struct timex *txc, s32 *tai = nullptr) {
  s32 local_tai = 0;
  int ret = ntp_validate_timex(txc);
  if (ret) return ret;
  return __do_adjtimex(txc, &g_now, tai ? tai : &local_tai);
}

struct timex request(u32 modes) {
  struct timex txc = {};
  txc.modes = modes;
  return txc;
}

// A status write with the error bound at 0, so that the clock stays synchronised for a while.
int set_status(int status, bool nano = false) {
  struct timex txc = request(ADJ_STATUS | ADJ_MAXERROR | (nano ? ADJ_NANO : 0));
  txc.status = status;
  txc.maxerror = 0;
  return adj(&txc);
}

class Ntp : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    fixture::clear_log();
    ntp_data_reset();
    g_privileged = true;
    g_now = {kMidnight - kDay + 10 * 3600, 0};
  }
  const struct ntp_data &ntp() { return *ntp_data_peek(); }
};

}  // namespace

bool capable(int cap) { return cap == CAP_SYS_TIME && g_privileged; }

TEST_F(Ntp, BootStateAsAnUnprivilegedReaderSeesIt) {
  g_privileged = false;
  struct timex txc = request(0);
  txc.offset = 123;
  EXPECT_EQ(adj(&txc), TIME_ERROR);
  EXPECT_EQ(txc.status, STA_UNSYNC);
  EXPECT_EQ(txc.offset, 0);
  EXPECT_EQ(txc.freq, 0);
  EXPECT_EQ(txc.maxerror, 16000000);
  EXPECT_EQ(txc.esterror, 16000000);
  EXPECT_EQ(txc.constant, 2);
  EXPECT_EQ(txc.precision, 1);
  EXPECT_EQ(txc.tolerance, 32768000);
  EXPECT_EQ(txc.tick, 10000);
  EXPECT_EQ(txc.time.tv_sec, (s32)g_now.tv_sec);
  EXPECT_EQ(ntp_tick_length(), kMs);
  EXPECT_EQ(tick_nsec, 1000000u);
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
}

// Requests that must be refused leave everything as it was.
TEST_F(Ntp, RefusedRequestsApplyNothing) {
  struct {
    const char *what;
    bool privileged;
    u32 modes;
    s32 tick, freq, usec;
    int error;
  } cases[] = {
      {"tick below 90 %", true, ADJ_TICK | ADJ_FREQUENCY, 8999, 100, 0, -EINVAL},
      {"tick above 110 %", true, ADJ_TICK | ADJ_FREQUENCY, 11001, 100, 0, -EINVAL},
      {"adjtime mode without offset", true, ADJ_ADJTIME, 0, 0, 0, -EINVAL},
      {"step by a whole second of µs", true, ADJ_SETOFFSET, 0, 0, 1000000, -EINVAL},
      {"step by negative µs", true, ADJ_SETOFFSET, 0, 0, -1, -EINVAL},
      {"step by a whole second of ns", true, ADJ_SETOFFSET | ADJ_NANO, 0, 0, 1000000000, -EINVAL},
      {"frequency unprivileged", false, ADJ_FREQUENCY, 0, 100, 0, -EPERM},
      {"slew unprivileged", false, ADJ_OFFSET_SINGLESHOT, 0, 0, 0, -EPERM},
      {"step unprivileged", false, ADJ_SETOFFSET, 0, 0, 0, -EPERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ntp_data_reset();
    g_privileged = c.privileged;
    struct timex txc = request(c.modes);
    txc.tick = c.tick;
    txc.freq = c.freq;
    txc.offset = 1000;
    txc.time.tv_usec = c.usec;
    EXPECT_EQ(adj(&txc), c.error);
    EXPECT_EQ(tick_usec, 10000u);
    EXPECT_EQ(ntp().time_freq, 0);
    EXPECT_EQ(ntp().time_adjust, 0);
    EXPECT_EQ(ntp_tick_length(), kMs);
  }
  // The largest fractions are accepted.
  g_privileged = true;
  struct timex ok = request(ADJ_SETOFFSET);
  ok.time.tv_usec = 999999;
  EXPECT_EQ(ntp_validate_timex(&ok), 0);
  ok = request(ADJ_SETOFFSET | ADJ_NANO);
  ok.time.tv_usec = 999999999;
  EXPECT_EQ(ntp_validate_timex(&ok), 0);
}

TEST_F(Ntp, TickChangesTheIntervalAtOnce) {
  struct timex txc = request(ADJ_TICK);
  txc.tick = 11000;
  EXPECT_EQ(adj(&txc), TIME_ERROR);
  EXPECT_EQ(txc.tick, 11000);
  EXPECT_EQ(tick_nsec, 1100000u);
  EXPECT_EQ(ntp_tick_length(), 1100000ull << 32);
  // A slew under way keeps its part of the interval.
  txc = request(ADJ_OFFSET_SINGLESHOT);
  txc.offset = 1000;
  adj(&txc);
  second_overflow(g_now.tv_sec + 1);
  txc = request(ADJ_TICK);
  txc.tick = 9000;
  adj(&txc);
  EXPECT_EQ(ntp_tick_length(), (900000ull << 32) + (500ull << 32));
}

TEST_F(Ntp, OutOfRangeValuesAreClamped) {
  struct {
    u32 modes;
    s32 freq, constant;
    s32 freq_read;
    s32 constant_read;
  } cases[] = {
      {ADJ_FREQUENCY, 40000000, 0, 32768000, 2},
      {ADJ_FREQUENCY, -40000000, 0, -32768000, 2},
      {ADJ_FREQUENCY, 65536, 0, 65536, 2},
      {ADJ_FREQUENCY, -1, 0, -1, 2},  // the read-back rounds toward zero, not down to -2
      {ADJ_TIMECONST, 0, 12, 0, 10},
      {ADJ_TIMECONST, 0, 3, 0, 7},  // microsecond mode adds 4
      {ADJ_TIMECONST | ADJ_NANO, 0, 3, 0, 3},
      {ADJ_TIMECONST | ADJ_NANO, 0, -1, 0, 0},
  };
  for (const auto &c : cases) {
    ntp_data_reset();
    set_status(0);  // back to microseconds
    struct timex txc = request(c.modes);
    txc.freq = c.freq;
    txc.constant = c.constant;
    adj(&txc);
    EXPECT_EQ(txc.freq, c.freq_read) << c.freq;
    EXPECT_EQ(txc.constant, c.constant_read) << c.constant;
  }
  // The clamped frequency is 500 ppm: 500 µs more per second.
  EXPECT_EQ(ntp().time_freq, 0);
  struct timex txc = request(ADJ_FREQUENCY);
  txc.freq = 40000000;
  adj(&txc);
  EXPECT_EQ(ntp_tick_length(), kMs + (500ull << 32));
}

TEST_F(Ntp, PhaseOffsetInPllMode) {
  // Offsets count only with the loop on.
  struct timex txc = request(ADJ_OFFSET);
  txc.offset = 1000;
  adj(&txc);
  EXPECT_EQ(ntp().time_offset, 0);

  ASSERT_EQ(set_status(STA_PLL), TIME_OK);
  txc = request(ADJ_OFFSET);
  txc.offset = 1000;
  EXPECT_EQ(adj(&txc), TIME_OK);
  EXPECT_EQ(ntp().time_offset, (s64)((1000000ull << 32) / 1000));
  EXPECT_EQ(txc.offset, 1000);

  // Beyond ±1 s in microseconds the offset is clamped, then to ±0.5 s.
  txc = request(ADJ_OFFSET);
  txc.offset = -5000000;
  adj(&txc);
  EXPECT_EQ(txc.offset, -500000);
}

TEST_F(Ntp, NegativeOffsetsDrainTowardZero) {
  ASSERT_EQ(set_status(STA_PLL, true), TIME_OK);
  struct timex txc = request(ADJ_OFFSET);
  txc.offset = -7;  // ns, at time constant 2: a sixteenth a second
  adj(&txc);
  s64 offset = ntp().time_offset;
  ASSERT_EQ(offset, -(s64)((7ull << 32) / 1000));
  second_overflow(g_now.tv_sec + 1);
  s64 delta = -((-offset) >> 4);
  EXPECT_EQ(ntp().time_offset, offset - delta);
  EXPECT_EQ(ntp_tick_length(), kMs + (u64)delta);
}

TEST_F(Ntp, StatusWrites) {
  // Leaving PLL mode resets the state and the status (the kernel's bits too) before the new
  // bits go in.
  ASSERT_EQ(set_status(STA_PLL | STA_INS, true), TIME_OK);
  second_overflow(g_now.tv_sec + 1);
  ASSERT_EQ(ntp().time_state, TIME_INS);
  ASSERT_EQ(ntp().time_status, STA_NANO | STA_PLL | STA_INS);
  EXPECT_EQ(set_status(STA_FREQHOLD), TIME_OK);
  EXPECT_EQ(ntp().time_state, TIME_OK);
  EXPECT_EQ(ntp().time_status, STA_FREQHOLD);
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);

  // Bits 8-15 stay the kernel's.
  ntp_data_reset();
  set_status(0, true);  // the kernel sets STA_NANO
  set_status(0x7f00 | STA_PLL);
  EXPECT_EQ(ntp().time_status, STA_NANO | STA_PLL);
}

TEST_F(Ntp, InsertedLeapSecond) {
  s64 ten_am = kMidnight - kDay + 10 * 3600;
  ASSERT_EQ(set_status(STA_PLL | STA_INS), TIME_OK);
  EXPECT_EQ(second_overflow(ten_am + 1), 0);
  EXPECT_EQ(ntp().time_state, TIME_INS);
  EXPECT_EQ(ntp().ntp_next_leap_sec, kMidnight);
  EXPECT_EQ(ntp_get_next_leap(), kMidnight * NSEC_PER_SEC);

  g_now = {kMidnight - 1, 0};
  EXPECT_EQ(second_overflow(kMidnight - 1), 0);
  struct timex txc = request(0);
  s32 tai = 37;
  EXPECT_EQ(adj(&txc, &tai), TIME_INS);

  // Read after midnight but before the tick applied the leap: told the time as it will be.
  g_now = {kMidnight, 1000};
  txc = request(0);
  EXPECT_EQ(adj(&txc, &tai), TIME_OOP);
  EXPECT_EQ(txc.time.tv_sec, (s32)(kMidnight - 1));
  EXPECT_EQ(txc.tai, 38);

  fixture::clear_log();
  EXPECT_EQ(second_overflow(kMidnight), -1);
  EXPECT_EQ(ntp().time_state, TIME_OOP);
  EXPECT_EQ(fixture::log(), "Clock: inserting leap second 23:59:60 UTC\n");
  g_now = {kMidnight - 1, 500000000};  // 23:59:60 shows as 23:59:59 again
  EXPECT_EQ(adj(&txc, &tai), TIME_OOP);

  EXPECT_EQ(second_overflow(kMidnight), 0);
  EXPECT_EQ(ntp().time_state, TIME_WAIT);
  EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
  second_overflow(kMidnight + 1);
  EXPECT_EQ(ntp().time_state, TIME_WAIT);  // until STA_INS goes
  g_now = {kMidnight + 1, 0};
  EXPECT_EQ(set_status(STA_PLL), TIME_WAIT);
  second_overflow(kMidnight + 2);
  EXPECT_EQ(ntp().time_state, TIME_OK);
  EXPECT_EQ(fixture::log(), "Clock: inserting leap second 23:59:60 UTC\n");
}

TEST_F(Ntp, LeapSchedulingEdges) {
  // Set in the last second of a day, the leap goes to the next day's end.
  g_now = {kMidnight - 1, 600000000};
  ASSERT_EQ(set_status(STA_PLL | STA_INS), TIME_OK);
  EXPECT_EQ(second_overflow(kMidnight), 0);
  EXPECT_EQ(ntp().ntp_next_leap_sec, kMidnight + kDay);

  // Cleared before midnight: nothing happens.
  set_status(STA_PLL);
  EXPECT_EQ(second_overflow(kMidnight + 1), 0);
  EXPECT_EQ(ntp().time_state, TIME_OK);
  EXPECT_EQ(second_overflow(kMidnight + kDay), 0);

  // A deleted second.
  ntp_data_reset();
  set_status(STA_PLL | STA_DEL);
  second_overflow(kMidnight - 100);
  EXPECT_EQ(ntp().time_state, TIME_DEL);
  fixture::clear_log();
  EXPECT_EQ(second_overflow(kMidnight), 1);
  EXPECT_EQ(ntp().time_state, TIME_WAIT);
  EXPECT_EQ(fixture::log(), "Clock: deleting leap second 23:59:59 UTC\n");
}

TEST_F(Ntp, ErrorGrowsUntilTheClockCountsAsLost) {
  set_status(STA_PLL);
  struct timex txc = request(ADJ_MAXERROR);
  txc.maxerror = 15999000;
  adj(&txc);
  second_overflow(g_now.tv_sec + 1);
  EXPECT_EQ(ntp().time_maxerror, 15999500);
  EXPECT_FALSE(ntp().time_status & STA_UNSYNC);
  txc.maxerror = 15999800;
  adj(&txc);
  second_overflow(g_now.tv_sec + 2);
  EXPECT_EQ(ntp().time_maxerror, 16000000);
  EXPECT_EQ(ntp().time_status, STA_PLL | STA_UNSYNC);
}

TEST_F(Ntp, AdjtimeSlew) {
  struct {
    s32 usec;
    std::vector<s64> per_second;  // the interval's extra ns, second by second
  } cases[] = {
      {1000, {500, 500, 0}},
      {-1000, {-500, -500, 0}},
      {1300, {500, 500, 300, 0}},
      {200, {200, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.usec);
    ntp_data_reset();
    struct timex txc = request(ADJ_OFFSET_SINGLESHOT);
    txc.offset = c.usec;
    adj(&txc);
    EXPECT_EQ(txc.offset, 0);  // the slew left before
    for (size_t i = 0; i < c.per_second.size(); i++) {
      second_overflow(g_now.tv_sec + 1 + (s64)i);
      EXPECT_EQ((s64)(ntp_tick_length() - kMs), c.per_second[i] * (1ll << 32)) << i;
    }
  }
  // The remaining slew reads without the right to set the time, and reading leaves it.
  ntp_data_reset();
  struct timex txc = request(ADJ_OFFSET_SINGLESHOT);
  txc.offset = 1000;
  adj(&txc);
  second_overflow(g_now.tv_sec + 1);
  g_privileged = false;
  txc = request(ADJ_OFFSET_SS_READ);
  EXPECT_EQ(adj(&txc), TIME_ERROR);
  EXPECT_EQ(txc.offset, 500);
  EXPECT_EQ(ntp().time_adjust, 500);
}

TEST_F(Ntp, ClearKeepsTheFrequency) {
  struct timex txc = request(ADJ_FREQUENCY | ADJ_OFFSET_SINGLESHOT);
  txc.freq = 65536 * 10;
  adj(&txc);  // adjtime mode: the frequency bit is not looked at
  EXPECT_EQ(ntp().time_freq, 0);
  txc = request(ADJ_FREQUENCY | ADJ_STATUS);
  txc.freq = 65536 * 10;
  txc.status = STA_PLL;
  adj(&txc);
  txc = request(ADJ_OFFSET);
  txc.offset = 400;
  adj(&txc);
  s64 freq = ntp().time_freq;
  ntp_clear();
  EXPECT_EQ(ntp().time_freq, freq);
  EXPECT_EQ(ntp().time_offset, 0);
  EXPECT_TRUE(ntp().time_status & STA_UNSYNC);
  EXPECT_EQ(ntp_tick_length(), ntp().tick_length_base);
}

TEST(NtpTickAdj, Parsing) {
  struct {
    const char *text;
    int error;
    s64 value;
  } cases[] = {
      {"0x10", 0, 16}, {"010", 0, 8}, {"-5", 0, -5}, {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483648ll}, {"4294967296", -ERANGE, 0}, {"-2147483649", -ERANGE, 0},
      {"12abc", -EINVAL, 0}, {"", -EINVAL, 0},
  };
  for (const auto &c : cases) {
    s64 adj = 0;
    EXPECT_EQ(ntp_tick_adj_parse(c.text, &adj), c.error) << c.text;
    EXPECT_EQ(adj, c.value * (1ll << 32)) << c.text;
  }
}
