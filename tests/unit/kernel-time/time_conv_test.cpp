// The unit conversions: jiffies, clock ticks, second/nanosecond pairs, file-time truncation,
// calendar dates and the cycle-counter time base. (calendar_oracle.py compares the calendar
// conversions with Python's over random times.)
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include <vorex/jiffies.h>
#include <vorex/time64.h>
#include <vorex/timecounter.h>

// Microseconds round up to whole 1 ms jiffies: 0xFFFFF830 is 4294965296 us, which rounds up to
// 4294966, while one more microsecond jumps to the cap 0x3FFFFFFE.
TEST(TimeConv, JiffiesRoundingAndSaturation) {
  struct {
    unsigned int usecs;
    unsigned long jiffies;
  } usecs[] = {{0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {0xFFFFF830u, 4294966}, {0xFFFFF831u, 0x3FFFFFFE}};
  for (auto &c : usecs) EXPECT_EQ(c.jiffies, __usecs_to_jiffies(c.usecs)) << c.usecs;

  // Any nonzero nanoseconds round up a jiffy; 1073741 s reaches the cap 1073741000, and a negative
  // second count gives the same cap.
  struct {
    s64 sec;
    long nsec;
    unsigned long jiffies;
  } ts[] = {{0, 0, 0},       {0, 1, 1},           {1, 0, 1000},   {0, 1000000, 1}, {0, 1000001, 2},
            {1073740, 999999999, 1073741000}, {1073741, 0, 1073741000}, {-1, 0, 1073741000}};
  for (auto &c : ts) {
    struct timespec64 t = {c.sec, c.nsec};
    EXPECT_EQ(c.jiffies, timespec64_to_jiffies(&t)) << c.sec << "." << c.nsec;
  }
  struct timeval tv = {0, 1};
  EXPECT_EQ(1ul, timeval_to_jiffies(&tv));
  tv = {2, 999999};
  EXPECT_EQ(3000ul, timeval_to_jiffies(&tv));

  // Clock ticks scale by 10 jiffies, so 429496728 becomes 4294967280, but 429496729 gives
  // 0xFFFFFFFF; back the other way 9 jiffies truncate to 0.
  EXPECT_EQ(4294967280ul, clock_t_to_jiffies(429496728));
  EXPECT_EQ(0xFFFFFFFFul, clock_t_to_jiffies(429496729));
  EXPECT_EQ(429496729ul, jiffies_to_clock_t(0xFFFFFFFFul));
  EXPECT_EQ(0ul, jiffies_to_clock_t(9));
  // 0x103441A000 is 69596192768 jiffies, which truncate to 6959619276 clock ticks.
  EXPECT_EQ(6959619276ull, jiffies_64_to_clock_t(0x103441A000ull));  // beyond 32 bits
  // 4294967295 * 1000 taken mod 2^32 is 2^32 - 1000 = 4294966296.
  EXPECT_EQ(4294966296u, jiffies_to_usecs(0xFFFFFFFFul));           // wraps at 32 bits
  EXPECT_EQ(0x3FFFFFFEul, __msecs_to_jiffies(0x80000000u));

  struct timespec64 back;
  jiffies_to_timespec64(1001, &back);
  EXPECT_EQ(1, back.tv_sec);
  EXPECT_EQ(1000000, back.tv_nsec);
  struct timeval tvb;
  jiffies_to_timeval(0xFFFFFFFFul, &tvb);
  EXPECT_EQ(4294967, tvb.tv_sec);
  EXPECT_EQ(295000, tvb.tv_usec);
  // 2^32 ms is exactly 4294967296 jiffies; the unsigned-long variant keeps only the low 32 bits,
  // which are 0. 129999999 ns truncates to 12 ticks of 10 ms.
  EXPECT_EQ(4294967296ull, nsecs_to_jiffies64(4294967296000000ull));
  EXPECT_EQ(0ul, nsecs_to_jiffies(4294967296000000ull));  // truncated to 32 bits
  EXPECT_EQ(12ull, nsec_to_clock_t(129999999));
}

// Negative nanoseconds floor the seconds, so the fraction stays in [0, 1 s): -1 ns becomes -1 s
// plus 999999999 ns.
TEST(TimeConv, NanosecondPairs) {
  struct timespec64 t = ns_to_timespec64(-1);
  EXPECT_EQ(-1, t.tv_sec);
  EXPECT_EQ(999999999, t.tv_nsec);
  t = ns_to_timespec64(-1000000000);
  EXPECT_EQ(-1, t.tv_sec);
  EXPECT_EQ(0, t.tv_nsec);
  struct timeval tv = ns_to_timeval(-1);
  EXPECT_EQ(-1, tv.tv_sec);
  EXPECT_EQ(999999, tv.tv_usec);

  // The sum (max - 1) + 1 plus a carried second overflows and saturates to {max, 0}; 1.6 s + 2.5 s
  // normalizes to 4.1 s.
  const s64 max = (s64)(~0ull >> 1);
  t = timespec64_add_safe({max - 1, 600000000}, {1, 500000000});
  EXPECT_EQ(max, t.tv_sec);
  EXPECT_EQ(0, t.tv_nsec);
  t = timespec64_add_safe({1, 600000000}, {2, 500000000});
  EXPECT_EQ(4, t.tv_sec);
  EXPECT_EQ(100000000, t.tv_nsec);
  struct timespec64 n;
  set_normalized_timespec64(&n, 5, -1500000000);
  EXPECT_EQ(3, n.tv_sec);
  EXPECT_EQ(500000000, n.tv_nsec);
}

// Nanoseconds round down to a multiple of gran: 123456789 with gran 7 leaves 123456788. A gran of
// 0 or above one second returns the input unchanged and logs one warning each, two in all.
TEST(TimeConv, FileTimeTruncation) {
  fixture::reset();
  struct {
    unsigned int gran;
    long nsec;
  } cases[] = {{1, 123456789}, {1000, 123456000}, {1000000000, 0}, {7, 123456788}};
  for (auto &c : cases) {
    struct timespec t = {5, 123456789};
    EXPECT_EQ(c.nsec, timespec_trunc(t, c.gran).tv_nsec) << c.gran;
  }
  EXPECT_EQ(0, fixture::warnings());
  for (unsigned int gran : {0u, 1000000001u}) {
    fixture::clear_log();
    struct timespec t = {5, 123456789};
    struct timespec r = timespec_trunc(t, gran);
    EXPECT_EQ(5, r.tv_sec);
    EXPECT_EQ(123456789, r.tv_nsec);
    EXPECT_NE(std::string::npos,
              fixture::log().find("illegal file time granularity: " + std::to_string(gran)));
  }
  EXPECT_EQ(2, fixture::warnings());
}

// tm_year counts from 1900 and tm_mon from 0, so {100, 1, 29} is 29 February 2000, yday 59. 86399
// + 86400 = 172799 s is 2 January 1970 at 23:59:59, a Friday (wday 5).
TEST(TimeConv, CalendarEdges) {
  EXPECT_EQ(0, mktime64(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(951868800, mktime64(2000, 3, 1, 0, 0, 0));
  EXPECT_EQ(-1, mktime64(1969, 12, 31, 23, 59, 59));

  struct {
    s64 t;
    int offset;
    int year, mon, mday, hour, min, sec, wday, yday;
  } cases[] = {
      {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
      {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
      {0, -1, 69, 11, 31, 23, 59, 59, 3, 364},  // the offset crosses midnight and the year
      {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},
      {86399, 86400, 70, 0, 2, 23, 59, 59, 5, 1},
  };
  for (auto &c : cases) {
    struct tm tm = {};
    time64_to_tm(c.t, c.offset, &tm);
    SCOPED_TRACE(testing::Message() << c.t << " " << c.offset);
    EXPECT_EQ(c.year, tm.tm_year);
    EXPECT_EQ(c.mon, tm.tm_mon);
    EXPECT_EQ(c.mday, tm.tm_mday);
    EXPECT_EQ(c.hour, tm.tm_hour);
    EXPECT_EQ(c.min, tm.tm_min);
    EXPECT_EQ(c.sec, tm.tm_sec);
    EXPECT_EQ(c.wday, tm.tm_wday);
    EXPECT_EQ(c.yday, tm.tm_yday);
  }
}

namespace {
u64 g_counter_cycles;
u64 read_cycles(const struct cyclecounter *) { return g_counter_cycles; }
}  // namespace

// The fields give mult 7, shift 1: 3.5 ns per cycle. Wrapping from 0xFFF0 to 0x0001 is 17 cycles,
// and 17 * 7 = 119 half-nanoseconds: 59 ns plus 1 kept in frac. The next cycle's 7 plus that 1
// makes 8, giving exactly 4 ns.
TEST(TimeConv, TimecounterKeepsFractionsAndLooksBack) {
  // A 16-bit counter, 3.5 ns per cycle (mult 7, shift 1).
  const struct cyclecounter cc = {read_cycles, 0xFFFF, 7, 1};
  struct timecounter tc;
  g_counter_cycles = 0xFFF0;
  timecounter_init(&tc, &cc, 1000);
  EXPECT_EQ(1ull, tc.mask);
  g_counter_cycles = 0x0001;  // wrapped: 17 cycles, 59.5 ns
  EXPECT_EQ(1059ull, timecounter_read(&tc));
  EXPECT_EQ(1ull, tc.frac);
  g_counter_cycles = 0x0002;  // the half carried: 3.5 + 0.5
  EXPECT_EQ(1063ull, timecounter_read(&tc));
  EXPECT_EQ(0ull, tc.frac);

  // A stamp after the last read, and one just before it, which goes back.
  EXPECT_EQ(1063ull + 35, timecounter_cyc2time(&tc, 0x000C));
  // Stamps just behind the last read count backwards: two cycles is 7 ns, and one cycle's 3.5 ns
  // comes out as 3.
  EXPECT_EQ(1063ull - 7, timecounter_cyc2time(&tc, 0x0000));
  EXPECT_EQ(1063ull - 3, timecounter_cyc2time(&tc, 0x0001));
  EXPECT_EQ(1063ull, tc.nsec);  // unchanged by the look-ups
}
