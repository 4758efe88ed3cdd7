// The early memory map: merging, splitting, node handling, limits and the free-space search.
#include <vector>

#include "boot_memory_fixture.h"
#include "kernel_fixture.h"
#include <vorex/errno.h>
#include <vorex/memblock.h>

namespace {

// A comparable copy of one region's base, size and node, so whole region lists can be checked with
// EXPECT_EQ; operator<< prints them in hex on failure.
struct region_view {
  phys_addr_t base, size;
  int nid;
  bool operator==(const region_view &o) const { return base == o.base && size == o.size && nid == o.nid; }
};
std::ostream &operator<<(std::ostream &os, const region_view &r) {
  return os << std::hex << "[" << r.base << "+" << r.size << std::dec << " n" << r.nid << "]";
}
// Reads the first cnt entries, so an empty type still yields its one zero-size region.
std::vector<region_view> regions(const memblock_type &t) {
  std::vector<region_view> v;
  for (unsigned long i = 0; i < t.cnt; i++) v.push_back({t.regions[i].base, t.regions[i].size, t.regions[i].nid});
  return v;
}

using MemblockTest = BootMemory;

TEST_F(MemblockTest, OverlappingAddsMergeIntoOneRegion) {
  ASSERT_EQ(0, memblock_add(0x1000, 0x2000));
  ASSERT_EQ(0, memblock_add(0x2000, 0x3000));
  // The second add overlaps [0x2000, 0x3000) and extends to 0x5000, giving [0x1000, 0x5000);
  // memblock_add assigns node MAX_NUMNODES.
  EXPECT_EQ((std::vector<region_view>{{0x1000, 0x4000, MAX_NUMNODES}}), regions(memblock.memory));
  EXPECT_EQ(0x4000u, memblock.memory.total_size);
}

// The overlap keeps the existing region's node; only the gap piece that borders it warns.
TEST_F(MemblockTest, OverlapWithAnotherNodeFillsOnlyTheGaps) {
  ASSERT_EQ(0, memblock_add_node(0x2000, 0x2000, 0));
  ASSERT_EQ(0, memblock_add_node(0x1000, 0x5000, 1));
  // Node 1's [0x1000, 0x6000) is cut around node 0's [0x2000, 0x4000): the piece below and the
  // piece above take node 1, and the total counts the overlap once, 0x5000.
  EXPECT_EQ((std::vector<region_view>{{0x1000, 0x1000, 1}, {0x2000, 0x2000, 0}, {0x4000, 0x2000, 1}}),
            regions(memblock.memory));
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_EQ(0x5000u, memblock.memory.total_size);
}

TEST_F(MemblockTest, RemovalSplitsAndEmpties) {
  ASSERT_EQ(0, memblock_add_node(0x10000, 0x10000, 0));
  // Removing the middle [0x14000, 0x18000) leaves one region on each side.
  ASSERT_EQ(0, memblock_remove(0x14000, 0x4000));
  EXPECT_EQ((std::vector<region_view>{{0x10000, 0x4000, 0}, {0x18000, 0x8000, 0}}), regions(memblock.memory));
  ASSERT_EQ(0, memblock_remove(0, 0x40000));
  // The single empty region, now of node "any".
  EXPECT_EQ((std::vector<region_view>{{0, 0, MAX_NUMNODES}}), regions(memblock.memory));
  EXPECT_EQ(1u, memblock.memory.cnt);
  EXPECT_EQ(0u, memblock.memory.total_size);
}

// The arrays never grow: 128 distinct regions fit, a 129th fails and changes nothing.
TEST_F(MemblockTest, HundredTwentyNinthRegionIsRefused) {
  // Regions 0x1000 long spaced 0x2000 apart never touch, so none merge and each takes its own
  // slot.
  for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++) ASSERT_EQ(0, memblock_reserve(i * 0x2000, 0x1000));
  EXPECT_EQ(-ENOMEM, memblock_reserve(INIT_MEMBLOCK_REGIONS * 0x2000, 0x1000));
  EXPECT_EQ(128u, memblock.reserved.cnt);
  EXPECT_EQ(128u * 0x1000, memblock.reserved.total_size);
  // A range already covered needs no slot.
  EXPECT_EQ(0, memblock_reserve(0x2000, 0x800));
  EXPECT_EQ(128u, memblock.reserved.cnt);
}

TEST_F(MemblockTest, FindReturnsHighestFreeFitAndNeverTheFirstPage) {
  ASSERT_EQ(0, memblock_add_node(0, 0x10000, 0));
  // After both reservations the free space is [0, 0x7000) and [0x8000, 0xc000).
  ASSERT_EQ(0, memblock_reserve(0xc000, 0x4000));
  ASSERT_EQ(0, memblock_reserve(0x7000, 0x1000));
  // The search runs top-down. With size 0x1000 and alignment 0x4000, 0xb000 is not aligned, so
  // [0x8000, 0xc000) gives 0x8000. Size 0x5000 does not fit in the 0x4000 gap, so it goes to the
  // top of [0, 0x7000) at 0x2000. A result of 0 means no fit.
  static const struct { phys_addr_t size, align, start, end, want; } cases[] = {
      {0x2000, 0x1000, 0, 0, 0xa000},       // below the top reservation
      {0x4000, 0x1000, 0, 0, 0x8000},       // exactly [0x8000, 0xc000)
      {0x5000, 0x1000, 0, 0, 0x2000},       // only below the middle reservation
      {0x1000, 0x4000, 0, 0, 0x8000},       // alignment of the candidate
      {0x2000, 0x1000, 0, 0x3000, 0x1000},  // clipped: the first page is skipped
      {0x3000, 0x1000, 0, 0x3000, 0},       // would need page 0
      {0x10, 0x10, 0, 0x1000, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, memblock_find_in_range_node(c.size, c.align, c.start, c.end, NUMA_NO_NODE, MB_NONE))
        << std::hex << c.size << " in [" << c.start << ", " << c.end << ")";
}

TEST_F(MemblockTest, FrameRangesHoldWholePagesOnly) {
  // [0x1100, 0x1f00) holds no whole page, so it yields no frame range.
  ASSERT_EQ(0, memblock_add_node(0x1100, 0xe00, 0));   // inside page 1
  // [0x5100, 0x7100) rounds in to frames [6, 7).
  ASSERT_EQ(0, memblock_add_node(0x5100, 0x2000, 0));  // pages 5.x to 7.x: frame 6 only
  std::vector<std::pair<unsigned long, unsigned long>> got;
  unsigned long s, e;
  int i, nid;
  // MAX_NUMNODES here visits ranges of every node.
  for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid) got.push_back({s, e});
  EXPECT_EQ((std::vector<std::pair<unsigned long, unsigned long>>{{6, 7}}), got);
}

TEST_F(MemblockTest, FreeRangesAreMemoryMinusReservedBothWays) {
  ASSERT_EQ(0, memblock_add_node(0x1000, 0x9000, 0));
  ASSERT_EQ(0, memblock_add_node(0x20000, 0x1000, 0));
  ASSERT_EQ(0, memblock_reserve(0x3000, 0x1000));
  ASSERT_EQ(0, memblock_reserve(0x8000, 0x4000));
  std::vector<std::pair<phys_addr_t, phys_addr_t>> up, down;
  phys_addr_t s, e;
  u64 i;
  for_each_free_mem_range(i, NUMA_NO_NODE, MB_NONE, &s, &e, nullptr) up.push_back({s, e});
  // The reverse walk goes from high to low addresses, so inserting at the front restores ascending
  // order for the comparison.
  for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, NUMA_NO_NODE, MB_NONE, &s, &e, nullptr)
    down.insert(down.begin(), {s, e});
  const std::vector<std::pair<phys_addr_t, phys_addr_t>> want = {
      {0x1000, 0x3000}, {0x4000, 0x8000}, {0x20000, 0x21000}};
  EXPECT_EQ(want, up);
  EXPECT_EQ(want, down);
}

TEST_F(MemblockTest, MemoryLimitKeepsTheFirstBytes) {
  ASSERT_EQ(0, memblock_add_node(0x10000000, 0x10000000, 0));
  ASSERT_EQ(0, memblock_reserve(0x16000000, 0x1000000));
  // Keeping 64 MB from 0x10000000 ends memory at 0x14000000; the reservation at 0x16000000 lies
  // beyond and is dropped, so reserved size becomes 0.
  memblock_enforce_memory_limit(64 << 20);
  EXPECT_EQ((std::vector<region_view>{{0x10000000, 64 << 20, 0}}), regions(memblock.memory));
  EXPECT_EQ(0u, memblock.reserved.total_size);
  EXPECT_EQ(0x14000000u, memblock_end_of_DRAM());
}

TEST_F(MemblockTest, SearchFindsTheRegionOfAFrame) {
  ASSERT_EQ(0, memblock_add_node(0x100000, 0x100000, 0));
  unsigned long s = 0, e = 0;
  // The region covers frames 0x100 up to 0x200 exclusive, so 0x200 is outside and yields -1.
  EXPECT_EQ(0, memblock_search_pfn_nid(0x180, &s, &e));
  EXPECT_EQ(0x100u, s);
  EXPECT_EQ(0x200u, e);
  EXPECT_EQ(-1, memblock_search_pfn_nid(0x200, &s, &e));
  EXPECT_EQ(0, early_pfn_to_nid(0x5000));  // in no range: node 0
}

TEST_F(MemblockTest, DebugOptionLogsAdds) {
  char val[] = "debug";
  // Takes a writable char *, like the other option parsers.
  early_memblock(val);
  ASSERT_EQ(1, memblock_debug);
  memblock_add(0x1000, 0x1000);
  EXPECT_NE(std::string::npos, fixture::log().find("memblock_add: [0x00000000001000-0x00000000001fff] flags "))
      << fixture::log();
}

}  // namespace
