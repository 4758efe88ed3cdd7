// The coherent DMA window's placement and page-table entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/errno.h>
#include <vorex/tlmd_coherent.h>

namespace {
std::vector<std::pair<unsigned long, unsigned long>> flushes;
u32 table[1024];

struct CoherentWindow : ::testing::Test {
  void SetUp() override {
    fixture::reset();
    flushes.clear();
    memset(table, 0, sizeof(table));
    consistent_pte = table;
  }
  // Every test leaves the window empty again (it is global state).
  void TearDown() override {
    for (unsigned long va : mapped) tlmd_unmap_coherent((void *)va);
  }
  unsigned long map(phys_addr_t phys, unsigned long size) {
    void *va = nullptr;
    EXPECT_EQ(0, tlmd_map_coherent(0, phys, size, &va, GFP_KERNEL));
    mapped.push_back((unsigned long)va);
    return (unsigned long)va;
  }
  unsigned long unmap(unsigned long va) {
    mapped.erase(std::find(mapped.begin(), mapped.end(), va));
    return tlmd_unmap_coherent((void *)va);
  }
  std::vector<unsigned long> mapped;
  u32 pte(unsigned long va) { return table[(va - CONSISTENT_BASE) / 4096]; }
};
}  // namespace

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) { flushes.push_back({start, end}); }

TEST_F(CoherentWindow, FillsFromTheBottomAndWritesUncachedEntries) {
  unsigned long a = map(0x01000000, 0x2000);
  unsigned long b = map(0x02000000, 0x1000);
  EXPECT_EQ(CONSISTENT_BASE, a);
  EXPECT_EQ(CONSISTENT_BASE + 0x2000, b);
  EXPECT_EQ(0x010005CFu, pte(a));
  EXPECT_EQ(0x010015CFu, pte(a + 0x1000));
  EXPECT_EQ(0x020005CFu, pte(b));
  // b is an even page whose odd partner is unmapped: the partner gets the global bit.
  EXPECT_EQ(0x40u, pte(b + 0x1000));
}

TEST_F(CoherentWindow, FreedHoleIsReusedAndUnmapKeepsPartnerGlobal) {
  unsigned long a = map(0x01000000, 0x1000);
  unsigned long b = map(0x02000000, 0x1000);
  unsigned long c = map(0x03000000, 0x1000);
  EXPECT_EQ(0x02000000u, unmap(b));
  // b was the odd partner of a (still mapped, global): b keeps the global bit only.
  EXPECT_EQ(0x40u, pte(b));
  ASSERT_EQ(1u, flushes.size());
  EXPECT_EQ(b, flushes[0].first);
  EXPECT_EQ(b + 0x1000, flushes[0].second);
  EXPECT_EQ(b, map(0x04000000, 0x1000));  // the hole fits: reused
  EXPECT_EQ(c + 0x1000, map(0x05000000, 0x2000));  // a larger one goes after c
  EXPECT_EQ(0x01000000u, unmap(a));
  EXPECT_EQ(3, fixture::live_allocations());  // the records of b', c and the larger region
}

TEST_F(CoherentWindow, FullWindowAndFailuresReportInvalid) {
  unsigned long all = map(0x00100000, CONSISTENT_END - CONSISTENT_BASE);
  long live = fixture::live_allocations();
  void *va = nullptr;
  EXPECT_EQ(-EINVAL, tlmd_map_coherent(0, 0, 0x1000, &va, GFP_KERNEL));
  EXPECT_EQ(live, fixture::live_allocations());  // the record was given back
  EXPECT_EQ(0x00100000u, unmap(all));
  // Unmapped entries are empty apart from the global bit.
  for (u32 e : table) EXPECT_EQ(0u, e & ~0x40u);

  fixture::fail_allocs_after(0);
  EXPECT_EQ(-EINVAL, tlmd_map_coherent(0, 0, 0x1000, &va, GFP_KERNEL));
  fixture::fail_allocs_after(-1);
}

TEST_F(CoherentWindow, UnknownAddressIsReported) {
  map(0x01000000, 0x1000);
  fixture::clear_log();
  EXPECT_EQ(0u, tlmd_unmap_coherent((void *)(CONSISTENT_BASE + 0x1000)));
  EXPECT_NE(std::string::npos, fixture::log().find("tlmd_unmap_coherent: invalid VA"));
  EXPECT_TRUE(flushes.empty());
}
