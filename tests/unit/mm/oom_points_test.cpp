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

}  // namespace
