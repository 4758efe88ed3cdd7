// The wake-up timer readings, the Count calibration figures, the clock-event minimum delay and
// the divider fix-up, against fake registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <asm/tlmd-timer.h>

namespace {

// A register pair that answers a scripted sequence of reads, checking the order of registers.
struct FakeWktmr {
  std::vector<std::pair<u32, u32>> script;  // (offset, value)
  size_t next = 0;
  u32 operator()(u32 off) {
    EXPECT_LT(next, script.size());
    if (next >= script.size()) return 0;
    EXPECT_EQ(script[next].first, off) << "read " << next;
    return script[next++].second;
  }
};

TEST(Wktmr, PrescalerAtOrAboveReloadIsReadAgain) {
  FakeWktmr f{{{WKTMR_COUNTER, 5}, {WKTMR_PRESCALER_VAL, 27000000},
               {WKTMR_COUNTER, 5}, {WKTMR_PRESCALER_VAL, 0x1FFFFFF},
               {WKTMR_COUNTER, 5}, {WKTMR_PRESCALER_VAL, 26999999}, {WKTMR_COUNTER, 5}}};
  wktmr_time t;
  wktmr_read_with([&](u32 o) { return f(o); }, &t);
  EXPECT_EQ(5u, t.sec);
  EXPECT_EQ(1u, t.pre);
  EXPECT_EQ(f.script.size(), f.next);
}

// The second turns between the counter and the prescaler read: the prescaler already belongs
// to second 8, so pairing it with 7 would step back almost a second.
TEST(Wktmr, SecondTurningBetweenTheReadsGivesTheNewSecondWithItsTicks) {
  FakeWktmr f{{{WKTMR_COUNTER, 7}, {WKTMR_PRESCALER_VAL, 26999990},
               {WKTMR_COUNTER, 8}, {WKTMR_COUNTER, 8}, {WKTMR_PRESCALER_VAL, 26999980},
               {WKTMR_COUNTER, 8}}};
  wktmr_time t;
  wktmr_read_with([&](u32 o) { return f(o); }, &t);
  EXPECT_EQ(8u, t.sec);
  EXPECT_EQ(20u, t.pre);
}

TEST(Wktmr, ElapsedTicks) {
  struct {
    wktmr_time start, now;
    u32 ticks;
  } cases[] = {
      {{3, 100}, {4, 100}, 27000000},           // equal ticks one second apart
      {{3, 100}, {3, 600}, 500},                // same second
      {{3, 26999000}, {4, 1000}, 2000},         // across a boundary
      {{0, 27000000}, {1, 27000000}, 27000000}, // the last tick of a second
      {{10, 1}, {12, 2}, 54000001},
  };
  for (auto &c : cases) EXPECT_EQ(c.ticks, wktmr_ticks_between(&c.start, &c.now));
}

TEST(CountCalibration, FiguresAndMessage) {
  hpt_figures f = hpt_figures_from(1000000);
  EXPECT_EQ(50000000u, f.hpt_hz);
  EXPECT_EQ(100000u, f.cpu_khz);
  char buf[96];
  snprintf(buf, sizeof buf, "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)",
           (unsigned long)f.cpu_mhz, f.cnt_mhz, f.cnt_khz_frac);
  EXPECT_STREQ("Detected MIPS clock frequency: 100 MHz (50.000 MHz counter)", buf);
  f = hpt_figures_from(1234567);
  snprintf(buf, sizeof buf, "%lu MHz (%u.%03u MHz counter)", (unsigned long)f.cpu_mhz, f.cnt_mhz,
           f.cnt_khz_frac);
  EXPECT_STREQ("123 MHz (61.728 MHz counter)", buf);
}

TEST(ClockEvents, MinimumDelay) {
  u32 same[5][5];
  for (auto &p : same)
    for (auto &s : p) s = 100;
  EXPECT_EQ(0x300u, r4k_min_delta_from(same));  // 200 is below the floor
  // Each pass: the largest is dropped, the 4th smallest kept; then twice the median of the
  // three smallest pass values.
  u32 spread[5][5] = {{400, 900, 500, 9999, 600},   // 900
                      {1000, 100, 800, 700, 5000},  // 1000
                      {700, 710, 720, 730, 740},    // 730
                      {300, 300, 300, 650, 300},    // 300
                      {2000, 2000, 2000, 2000, 2000}};
  EXPECT_EQ(2u * 900, r4k_min_delta_from(spread));
}

TEST(ClockEvents, DividerFixup) {
  EXPECT_EQ(1000u, fixup_ticks_with(1000, 0));
  EXPECT_EQ(500u, fixup_ticks_with(1000, 0x8000));
  EXPECT_EQ(0x7fffffffu, fixup_ticks_with(0xfffffffe, 0x8000));
}

}  // namespace
