// The reload rule of the CPU-time interval timers: each period is rounded up to whole jiffies,
// and the accumulated excess takes a jiffy back whenever it amounts to one, so the average
// period is the one asked for.
#include <gtest/gtest.h>

#include <vorex/itimer.h>

namespace {

constexpr u32 kTick = 1000000;  // ns per jiffy

// Arms a timer of `usec` (value and interval) as setitimer does at CPU time 0 and counts its
// firings over `jiffies` ticks of CPU time; the expiries go to *at.
int fire_count(u32 usec, u32 jiffies, std::vector<u32> *at) {
  u64 ns = (u64)usec * 1000;
  u32 j = (u32)((ns + kTick - 1) / kTick);
  struct cpu_itimer it = {j + 1, j, cpu_itimer_excess(j, ns, kTick), cpu_itimer_excess(j, ns, kTick)};
  int fired = 0;
  for (u32 now = 1; now <= jiffies; now++) {
    if (now < it.expires) continue;
    cpu_itimer_reload(&it, kTick);
    fired++;
    if (at) at->push_back(now);
  }
  return fired;
}

}  // namespace

TEST(CpuItimer, ProfOf1500usAlternates) {
  // Armed for 2 jiffies + 1, then every second reload takes a jiffy back.
  std::vector<u32> at;
  fire_count(1500, 12, &at);
  EXPECT_EQ((std::vector<u32>{3, 4, 6, 7, 9, 10, 12}), at);
  EXPECT_EQ(500000u, cpu_itimer_excess(2, 1500000, kTick));
  EXPECT_EQ(0u, cpu_itimer_excess(2, 2000000, kTick));
}

TEST(CpuItimer, AveragePeriodOverThreeSeconds) {
  static const struct {
    u32 usec;
    int fires;  // in 3000 jiffies of CPU time, within 2
  } cases[] = {{1500, 2000}, {2500, 1200}, {10000, 300}, {1001, 2997}, {20000, 150}};
  for (const auto &c : cases) {
    int n = fire_count(c.usec, 3000, nullptr);
    EXPECT_NEAR(c.fires, n, 2) << c.usec << " us";
  }
}
