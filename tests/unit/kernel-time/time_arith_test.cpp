// The clock arithmetic against known vectors: clock-source factors, timekeeper intervals, the
// scheduler clock's factors, the clock-event conversions and chunked accumulation.
#include <gtest/gtest.h>

#include <vorex/clockchips.h>
#include <vorex/clocksource.h>
#include <vorex/timekeeper_internal.h>

namespace {
u64 g_cycles;
u64 read_fake(struct clocksource *) { return g_cycles; }
}  // namespace

TEST(ClockArith, SourceFactors) {
  struct {
    const char *name;
    u64 mask;
    u32 mult0, shift0, freq;
    u32 mult, shift, max_adjust;
    u64 max_cycles, max_idle_ns;
    u64 cycle_interval, xtime_interval;
    s64 xtime_remainder;
    u32 raw_interval;
  } cases[] = {
      // The jiffies source keeps its own factors (frequency 0).
      {"jiffies", 0xffffffffull, 256000000, 8, 0, 256000000, 8, 28160000, 0xffffffffull, 1911260446275000ull,
       1, 256000000, 0, 1000000},
      {"wktmr", ~0ull, 0, 0, 27000000, 621378370, 24, 68351620, 0x63a1e71a3ull, 440795203123ull,
       27000, 16777215990000ull, 10000, 999999},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct clocksource cs = {};
    cs.read = read_fake;
    cs.name = c.name;
    cs.mask = c.mask;
    cs.mult = c.mult0;
    cs.shift = c.shift0;
    __clocksource_update_freq_scale(&cs, 1, c.freq);
    EXPECT_EQ(c.mult, cs.mult);
    EXPECT_EQ(c.shift, cs.shift);
    EXPECT_EQ(c.max_adjust, cs.max_adjust);
    EXPECT_EQ(c.max_cycles, cs.max_cycles);
    EXPECT_EQ(c.max_idle_ns, cs.max_idle_ns);

    struct timekeeper tk = {};
    tk_setup_internals(&tk, &cs);
    EXPECT_EQ(c.cycle_interval, tk.cycle_interval);
    EXPECT_EQ(c.xtime_interval, tk.xtime_interval);
    EXPECT_EQ(c.xtime_remainder, tk.xtime_remainder);
    EXPECT_EQ(c.raw_interval, tk.raw_interval);
  }
}

TEST(ClockArith, SchedClockFactors) {
  u32 mult, shift;
  clocks_calc_mult_shift(&mult, &shift, 1000, 1000000000, 3600);
  EXPECT_EQ(4096000000u, mult);
  EXPECT_EQ(12u, shift);
  EXPECT_EQ(2147483647500000ull, clocks_calc_max_nsecs(mult, shift, 0, 0xffffffffull, nullptr));
}

TEST(ClockArith, Delta2nsRoundsTheMinimumOnly) {
  struct {
    u32 mult, shift;
    unsigned long latch;
    u64 want;
  } cases[] = {
      {1, 0, 0, 1000},                 // never below a microsecond, even for a latch of 0
      {1, 0, 5, 1000},
      {1, 0, 5000, 5000},
  };
  for (auto &c : cases) {
    struct clock_event_device dev = {};
    dev.mult = c.mult;
    dev.shift = c.shift;
    EXPECT_EQ(c.want, clockevent_delta2ns(c.latch, &dev)) << c.latch;
  }
  // The configured limits of a device with mult > 2^shift: the minimum rounds up, the maximum
  // does not.
  struct clock_event_device dev = {};
  dev.features = CLOCK_EVT_FEAT_ONESHOT;
  dev.min_delta_ticks = 768001;
  dev.max_delta_ticks = 0x7fffffff;
  clockevents_config(&dev, 3000000000u);  // three ticks per ns: mult is about 3 << shift
  ASSERT_GT((u64)dev.mult, 1ull << dev.shift);
  u64 min_floor = ((u64)768001 << dev.shift) / dev.mult;
  u64 min_ceil = (((u64)768001 << dev.shift) + dev.mult - 1) / dev.mult;
  ASSERT_NE(min_floor, min_ceil);
  EXPECT_EQ(min_ceil, dev.min_delta_ns);
  u64 max_floor = ((u64)0x7fffffff << dev.shift) / dev.mult;
  ASSERT_NE(max_floor, (((u64)0x7fffffff << dev.shift) + dev.mult - 1) / dev.mult);
  EXPECT_EQ(max_floor, dev.max_delta_ns);
  // A device whose largest delta is below one second of ticks is configured for one second.
  struct clock_event_device small = {};
  small.features = CLOCK_EVT_FEAT_ONESHOT;
  small.min_delta_ticks = 1;
  small.max_delta_ticks = 1000;
  clockevents_config(&small, 27000000);
  u32 m, s;
  clocks_calc_mult_shift(&m, &s, 1000000000, 27000000, 1);
  EXPECT_EQ(m, small.mult);
  EXPECT_EQ(s, small.shift);
}

TEST(ClockArith, ChunkedAccumulationEqualsSteps) {
  struct clocksource cs = {};
  cs.read = read_fake;
  cs.name = "wktmr";
  cs.mask = ~0ull;
  __clocksource_update_freq_scale(&cs, 1, 27000000);
  for (u64 gap_ticks : {1ull, 7ull, 1000ull, 123457ull}) {
    SCOPED_TRACE(gap_ticks);
    g_cycles = 0;
    struct timekeeper a = {}, b = {};
    tk_setup_internals(&a, &cs);
    tk_setup_internals(&b, &cs);
    u64 offset = gap_ticks * a.cycle_interval + 1234;
    unsigned int set = 0;
    int shift = 63 - __builtin_clzll(offset) - (63 - __builtin_clzll(a.cycle_interval));
    u64 off_a = offset;
    while (off_a >= a.cycle_interval) {
      off_a = logarithmic_accumulation(&a, off_a, (u32)shift, &set);
      if (off_a < a.cycle_interval << shift) shift--;
    }
    u64 off_b = offset;
    while (off_b >= b.cycle_interval) off_b = logarithmic_accumulation(&b, off_b, 0, &set);
    EXPECT_EQ(off_b, off_a);
    EXPECT_EQ(b.xtime_sec, a.xtime_sec);
    EXPECT_EQ(b.tkr_mono.xtime_nsec, a.tkr_mono.xtime_nsec);
    EXPECT_EQ(b.raw_time.tv_sec, a.raw_time.tv_sec);
    EXPECT_EQ(b.raw_time.tv_nsec, a.raw_time.tv_nsec);
    EXPECT_EQ(b.ntp_error, a.ntp_error);
    // Each interval adds 10,000 shifted units short of 1 ms (the rounding NTP steers away).
    u64 total = a.xtime_sec * (1000000000ull << a.tkr_mono.shift) + a.tkr_mono.xtime_nsec;
    EXPECT_EQ(gap_ticks * ((1000000ull << a.tkr_mono.shift) - 10000), total);
  }
}
