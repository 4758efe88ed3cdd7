// The OOM score's arithmetic: footprint, the administrator's discount and the adjustment.
#include <gtest/gtest.h>
#include <vorex/oom.h>

namespace {

struct points_case {
  long footprint;
  short adj;
  unsigned long total;
  bool sys_admin;
  unsigned long points;
};

TEST(OomPoints, Table) {
  const points_case cases[] = {
      {1000, 0, 65536, false, 1000},
      {1000, 1000, 65536, false, 66000},   // 1000 x (65536 / 1000): the division first
      {10, -999, 65536, false, 1},         // never 0 for an eligible process
      {1000, 500, 999, false, 1000},       // under 1000 pages the adjustment has no effect
      {1000, 0, 65536, true, 970},         // 3% off for CAP_SYS_ADMIN
      {99, 0, 65536, true, 97},            // 99 * 3 / 100 truncates to 2
      {0, 0, 65536, false, 1},
      {1000, -1, 65536, false, 935},       // a negative product subtracts (signed)
      {262144, 1000, 262144, false, 524144},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.points, oom_points(c.footprint, c.adj, c.total, c.sys_admin))
        << c.footprint << " pages, adj " << c.adj << ", total " << c.total << ", admin " << c.sys_admin;
}

// What a memory cgroup's scores are measured against.
TEST(OomPoints, MemcgPages) {
  const unsigned long unlimited = 0x7fffffffUL / 4096;
  struct {
    unsigned long memory, swap, memsw;
    bool swaps;
    unsigned long total_swap, pages;
  } cases[] = {
      {1000, 500, 2000, false, 800, 1000},   // no swapping: the memory limit alone
      {1000, 500, 2000, true, 800, 1500},    // plus the swap limit
      {1000, 500, 2000, true, 300, 1300},    // ... or the swap there is, when less
      {1000, 500, 1200, true, 800, 1200},    // capped by the memory+swap limit
      {1000, 500, 2000, true, 0, 1000},      // no swap space at all
      {0, 0, 0, true, 0, 1},                 // never 0: it divides
      {0, 0, 0, false, 800, 1},
      {unlimited, unlimited, unlimited, true, unlimited, unlimited},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.pages, oom_memcg_pages(c.memory, c.swap, c.memsw, c.swaps, c.total_swap))
        << c.memory << "/" << c.swap << "/" << c.memsw << " swaps " << c.swaps << " swap " << c.total_swap;
}

}  // namespace
