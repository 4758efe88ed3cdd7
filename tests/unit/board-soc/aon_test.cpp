// Always-on block: the 27 MHz wake-up timer against virtual time, the alarm through the wake-up
// controller to line 51, power-down requests and what survives a warm reset.
#include <gtest/gtest.h>

#include "fake_host.h"

namespace vxb::test {
namespace {

enum : uint32_t {
  kPowerReq = 0x408004, kScratch0 = 0x408200, kScratch9 = 0x408224, kWake1 = 0x408440,
  kWake2 = 0x408458, kEvent = 0x408e80, kCounter = 0x408e84, kAlarm = 0x408e88,
  kReload = 0x408e8c, kPrescaler = 0x408e90, kGpCtrl = 0x40668c, kGpCount = 0x40669c,
  kL1Status1 = 0x411404, kL1Clear1 = 0x411428,
};
constexpr uint32_t kLine51 = 1u << 18;  // word 1
constexpr uint64_t kHz = 27000000;

struct SocAon : ::testing::Test {
  SocRig r;
  // The clock source the kernel builds from the two registers.
  uint64_t wktmr() {
    uint32_t s = r.rd(kCounter), v = r.rd(kPrescaler);
    EXPECT_LT(v, kHz);
    return s * kHz + (kHz - v);
  }
};

TEST_F(SocAon, TimerRunsFromPowerOnAtExactRate) {
  EXPECT_EQ(r.rd(kReload), kHz);
  struct Case { uint64_t cycle; uint32_t sec; uint32_t value; };
  // 100 MHz: tick k is reached at cycle ceil(k * 100 / 27).
  const Case cases[] = {
      {0, 0, 26999999},       {3, 0, 26999999},     {4, 0, 26999998},
      {2000000, 0, 26459999}, {99999999, 0, 0},     {100000000, 1, 26999999},
      {250000000, 2, 13499999},
  };
  for (const Case &c : cases) {
    r.host.now = c.cycle;
    EXPECT_EQ(r.rd(kCounter), c.sec) << c.cycle;
    EXPECT_EQ(r.rd(kPrescaler), c.value) << c.cycle;
  }
  // Monotonic across a second boundary, one tick per 100/27 cycles.
  r.host.now = 99999990;
  uint64_t before = wktmr();
  r.host.now = 100000010;
  EXPECT_EQ(wktmr() - before, 5u);
}

TEST_F(SocAon, OddCpuClockStaysExact) {
  SocConfig cfg;
  cfg.cpu_hz = 333333333;
  SocRig odd(cfg);
  odd.host.now = 333333333ull * 7;  // exactly 7 s
  EXPECT_EQ(odd.rd(kCounter), 7u);
  EXPECT_EQ(odd.rd(kPrescaler), kHz - 1);
  odd.host.now -= 1;
  EXPECT_EQ(odd.rd(kCounter), 6u);
  EXPECT_EQ(odd.rd(kPrescaler), 0u);
}

TEST_F(SocAon, KernelSetupKeepsPhase) {
  r.host.now = 3 * 100000000ull + 50000000;  // 3.5 s
  r.wr(kEvent, 1);
  r.wr(kReload, (r.rd(kReload) & ~0x1ffffffu) | 27000000);
  r.wr(kCounter, 0);
  EXPECT_EQ(r.rd(kCounter), 0u);
  EXPECT_EQ(r.rd(kPrescaler), kHz / 2 - 1);
  r.host.now += 50000000;
  EXPECT_EQ(r.rd(kCounter), 1u);
  // A shorter reload makes shorter seconds.
  r.wr(kReload, 1000);
  uint32_t s = r.rd(kCounter);
  r.host.now += 1000 * 100 / 27 + 1;
  EXPECT_EQ(r.rd(kCounter), s + 1);
}

TEST_F(SocAon, AlarmFiresThroughWakeupControllerToLine51) {
  r.host.now = 50000000;
  r.wr(kCounter, 0);
  r.wr(kAlarm, 3);
  uint64_t fire = 300000000;  // the counter steps onto 3 three seconds after the second began
  EXPECT_EQ(r.next_event(), fire);
  r.wr(kWake1 + 0x08, 8); r.wr(kWake2 + 0x08, 8);   // clear, then unmask bit 3 in both copies
  r.wr(kWake1 + 0x14, 8); r.wr(kWake2 + 0x14, 8);
  r.wr(kL1Clear1, kLine51);

  r.host.now = fire - 1;
  r.advance();
  EXPECT_EQ(r.rd(kEvent), 0u);
  EXPECT_EQ(r.soc.ip_lines(0), 0u);
  r.host.now = fire;
  r.advance();
  EXPECT_EQ(r.rd(kCounter), 3u);
  EXPECT_EQ(r.rd(kEvent), 1u);
  EXPECT_EQ(r.rd(kWake1), 8u);
  EXPECT_EQ(r.rd(kWake2), 8u);
  EXPECT_EQ(r.rd(kL1Status1), kLine51);
  EXPECT_EQ(r.soc.ip_lines(0), 0x4u);
  EXPECT_EQ(r.next_event(), UINT64_MAX);

  // Acknowledging the timer event leaves the wake-up status for the poll to find.
  r.wr(kEvent, 1);
  EXPECT_EQ(r.rd(kEvent), 0u);
  EXPECT_EQ(r.rd(kWake1), 8u);
  r.wr(kWake1 + 0x10, 8);  // masked in copy 1 only: copy 2 still drives the line
  EXPECT_EQ(r.soc.ip_lines(0), 0x4u);
  r.wr(kWake2 + 0x08, 8);
  EXPECT_EQ(r.soc.ip_lines(0), 0u);
}

TEST_F(SocAon, AlarmEqualToCounterNeverFires) {
  r.wr(kCounter, 5);
  r.wr(kAlarm, 5);
  EXPECT_EQ(r.next_event(), UINT64_MAX);
  r.wr(kAlarm, 4);  // already passed: only after the counter wraps
  EXPECT_GT(r.next_event(), 100000000ull * 1000000);
}

TEST_F(SocAon, PowerRequests) {
  for (uint32_t code : {0x00u, 0x0bu, 0x00u, 0x32u, 0x33u, 0x1au, 0x1bu}) {
    r.wr(kPowerReq, code);
    EXPECT_EQ(r.rd(kPowerReq), code);  // the read-back asks nothing again
  }
  EXPECT_EQ(r.host.power, (std::vector<uint32_t>{0x0b, 0x33, 0x1b}));
}

TEST_F(SocAon, WarmResetKeepsTimerAlarmAndScratch) {
  r.wr(kScratch0, 0x5a5a0001);
  r.wr(kScratch9, 0x10000);
  r.wr(kCounter, 100);
  r.wr(kAlarm, 102);
  r.wr(kWake1 + 0x14, 8);
  r.wr(kPowerReq, 0x33);
  r.host.now = 100000000;
  r.soc.reset(true);
  EXPECT_EQ(r.rd(kScratch0), 0x5a5a0001u);
  EXPECT_EQ(r.rd(kScratch9), 0x10000u);
  EXPECT_EQ(r.rd(kCounter), 101u);
  EXPECT_EQ(r.rd(kPowerReq), 0u);
  EXPECT_EQ(r.rd(kWake1 + 0x0c), 0xffffffffu);
  EXPECT_EQ(r.next_event(), 200000000u);
  r.host.now = 200000000;
  r.advance();
  EXPECT_EQ(r.rd(kWake1), 8u);

  r.soc.reset(false);  // power-on: all gone, the timer starts again from 0
  EXPECT_EQ(r.rd(kScratch0), 0u);
  EXPECT_EQ(r.rd(kCounter), 0u);
  EXPECT_EQ(r.rd(kPrescaler), kHz - 1);
  EXPECT_EQ(r.rd(kWake1), 0u);
  EXPECT_EQ(r.next_event(), UINT64_MAX);
}

TEST_F(SocAon, GeneralPurposeTimerCountsTicks) {
  EXPECT_EQ(r.rd(kGpCount), 0u);
  r.host.now = 12345;
  r.wr(kGpCtrl, 0);
  r.wr(kGpCtrl, 0xbfffffff);
  EXPECT_EQ(r.rd(kGpCtrl), 0xbfffffffu);
  uint32_t start = r.rd(kGpCount);
  r.host.now += 100000;  // 1 ms
  EXPECT_EQ(r.rd(kGpCount) - start, 27000u);
  r.wr(kGpCtrl, 0);
  EXPECT_EQ(r.rd(kGpCount), 0u);
}

}  // namespace
}  // namespace vxb::test
