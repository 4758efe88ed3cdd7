// The boot allocator: marking rules, allocation placement and packing, and the release of boot
// memory to the page allocator.
#include <cstring>
#include <vector>

#include "boot_memory_fixture.h"
#include "kernel_fixture.h"
#include <vorex/errno.h>
#include <vorex/page-flags.h>
#include <vorex/slab.h>
#include <vorex/vmstat.h>


namespace {

using bootmem_world::boot;
using bootmem_world::frame_reserved;
using BootmemTest = BootMemory;

// 8 MB of RAM, the first megabyte kept as the "kernel", the bitmap at frame 0x100.
void small_machine() { boot({{0, 0x800000}}); }

unsigned long pfn_of(const void *p) { return PFN_DOWN(__pa(p)); }

TEST_F(BootmemTest, SmallAllocationsShareAPage) {
  small_machine();
  auto *a = static_cast<char *>(__alloc_bootmem(100, 4, 0));
  auto *b = static_cast<char *>(__alloc_bootmem(100, 4, 0));
  EXPECT_EQ(a + 100, b);
  EXPECT_EQ(0u, __pa(a) & (PAGE_SIZE - 1));
  EXPECT_TRUE(frame_reserved(pfn_of(a)));
  EXPECT_FALSE(frame_reserved(pfn_of(a) + 1));
}

TEST_F(BootmemTest, AlignmentIsOfAbsoluteFrames) {
  small_machine();
  __alloc_bootmem(100, 4, 0);  // moves the hint off an aligned frame
  void *p = __alloc_bootmem(4096, 16384, 0);
  EXPECT_EQ(0u, pfn_of(p) % 4);
  EXPECT_TRUE(frame_reserved(pfn_of(p)));
}

TEST_F(BootmemTest, GoalBeyondMemoryIsDropped) {
  small_machine();
  void *p = __alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0x40000000);
  // The first free frame: just above the "kernel" and the bitmap.
  EXPECT_EQ(0x101000u, __pa(p));
}

TEST_F(BootmemTest, GoalInsideMemoryIsHonoured) {
  small_machine();
  void *p = __alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0x400000);
  EXPECT_EQ(0x400000u, __pa(p));
}

TEST_F(BootmemTest, AllocationIsZeroed) {
  small_machine();
  memset(__va(0x300000), 0x5a, PAGE_SIZE);
  auto *p = static_cast<unsigned char *>(__alloc_bootmem(64, 64, 0x300000));
  ASSERT_EQ(0x300000u, __pa(p));
  for (int i = 0; i < 64; i++) ASSERT_EQ(0, p[i]);
}

TEST_F(BootmemTest, ExclusiveReservationUndoesItsOwnWork) {
  small_machine();
  ASSERT_EQ(0, reserve_bootmem(PFN_PHYS(0x20a), PAGE_SIZE, BOOTMEM_DEFAULT));
  EXPECT_EQ(-EBUSY, reserve_bootmem(PFN_PHYS(0x208), 4 * PAGE_SIZE, BOOTMEM_EXCLUSIVE));
  EXPECT_FALSE(frame_reserved(0x208));
  EXPECT_FALSE(frame_reserved(0x209));
  EXPECT_TRUE(frame_reserved(0x20a));
  EXPECT_FALSE(frame_reserved(0x20b));
  // A plain reservation over it is silent (with debugging: one line).
  bootmem_debug = 1;
  EXPECT_EQ(0, reserve_bootmem(PFN_PHYS(0x208), 4 * PAGE_SIZE, BOOTMEM_DEFAULT));
  EXPECT_NE(std::string::npos, fixture::log().find("bootmem::__reserve silent double reserve of PFN 20a"))
      << fixture::log();
}

TEST_F(BootmemTest, FreesTakeWholePagesReservationsEveryPageTouched) {
  small_machine();
  // [0x300800, 0x302800): frees page 0x301 only.
  reserve_bootmem(0x300000, 3 * PAGE_SIZE, 0);
  free_bootmem(0x300800, 0x2000);
  EXPECT_TRUE(frame_reserved(0x300));
  EXPECT_FALSE(frame_reserved(0x301));
  EXPECT_TRUE(frame_reserved(0x302));
  // [0x400800, 0x401001) touches pages 0x400 and 0x401.
  reserve_bootmem(0x400800, 0x801, 0);
  EXPECT_TRUE(frame_reserved(0x400));
  EXPECT_TRUE(frame_reserved(0x401));
  EXPECT_FALSE(frame_reserved(0x402));
}

TEST_F(BootmemTest, DoubleFreeStopsTheSystem) {
  small_machine();
  EXPECT_DEATH(free_bootmem(0x200000, PAGE_SIZE), "BUG");
}

TEST_F(BootmemTest, ExhaustionPanicsOrReturnsNull) {
  small_machine();
  EXPECT_EQ(nullptr, __alloc_bootmem_nopanic(0x800000, PAGE_SIZE, 0));
  EXPECT_DEATH(__alloc_bootmem(0x800000, PAGE_SIZE, 0), "Out of memory");
}

TEST_F(BootmemTest, SlabMemoryOnceTheSlabIsUp) {
  small_machine();
  bootmem_world::slab_up = true;
  long before = fixture::live_allocations();
  void *p = __alloc_bootmem(32, 8, 0);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_EQ(before + 1, fixture::live_allocations());
  kfree(p);
}

// Released pages reach the page allocator in order-5 blocks where 32 aligned frames are free;
// the zone's managed count ends up equal to what was released.
TEST_F(BootmemTest, FreeAllBootmemReleasesEveryFreePage) {
  boot({{0, 0x800000}});
  sparse_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {0x800, 0};
  free_area_init_nodes(max_zone_pfns);
  void *odd = __alloc_bootmem(3 * PAGE_SIZE, PAGE_SIZE, 0x600000);  // frames 0x600-0x602
  ASSERT_EQ(0x600000u, __pa(odd));
  unsigned long reserved = 0, whole_blocks = 0;
  std::vector<unsigned long> whole_runs;
  for (unsigned long pfn = 0; pfn < 0x800; pfn++) reserved += frame_reserved(pfn);
  for (unsigned long pfn = 0; pfn < 0x800; pfn += 32) {
    bool all_free = true;
    for (unsigned long i = 0; i < 32; i++) all_free &= !frame_reserved(pfn + i);
    whole_blocks += all_free;
    if (all_free) whole_runs.push_back(pfn);
  }
  ASSERT_GT(whole_blocks, 10u);
  const unsigned long bitmap_pages = 1;

  unsigned long released = free_all_bootmem();
  EXPECT_EQ(0x800 - reserved + bitmap_pages, released);
  EXPECT_EQ(released, contig_page_data.node_zones[ZONE_NORMAL].managed_pages);
  EXPECT_EQ(released, totalram_pages);
  // Everything released sits in the buddy lists, and the zone's free counter agrees.
  struct zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
  EXPECT_EQ(released, bootmem_world::pages_in_buddy_lists());
  EXPECT_EQ(released, zone_page_state(normal, NR_FREE_PAGES));
  // Aligned runs of 32 free frames go as order-5 blocks, the rest one by one; every run ends
  // inside a free block of order 5 or more.
  for (unsigned long pfn : whole_runs) EXPECT_TRUE(bootmem_world::frame_in_free_block(pfn, 5)) << std::hex << pfn;
  for (unsigned long pfn = 0x600; pfn < 0x603; pfn++) EXPECT_FALSE(bootmem_world::frame_in_free_block(pfn)) << pfn;
  EXPECT_EQ(1, page_count(pfn_to_page(0x600)));  // still allocated: never released
  EXPECT_EQ(0, page_count(pfn_to_page(0x603)));
  EXPECT_EQ(nullptr, bootmem_node_data[0].node_bootmem_map);
  EXPECT_EQ(nullptr, __alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 0));
}

TEST_F(BootmemTest, DebugLinesNameTheOperation) {
  bootmem_debug = 1;
  small_machine();
  EXPECT_NE(std::string::npos, fixture::log().find("bootmem::init_bootmem_core nid=0 start=0 map=100 end=800 mapsize=100\n"))
      << fixture::log();
  EXPECT_NE(std::string::npos, fixture::log().find("bootmem::mark_bootmem_node nid=0 start=100 end=800 reserve=0 flags=0\n"));
}

}  // namespace
