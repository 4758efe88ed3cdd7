// Zone set-up on the default board's memory (two 256 MB ranges with a hole), the Movable zone
// options, the zonelist, boot hash tables and memory returned after boot.
#include <cstring>

#include "boot_memory_fixture.h"
#include "kernel_fixture.h"
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>

namespace {

using bootmem_world::boot;
using ZoneSetupTest = BootMemory;

const unsigned long memmap_pages = PFN_ALIGN(131072 * sizeof(struct page)) >> PAGE_SHIFT;

// The architecture's sequence up to the zone set-up, as on a board with 512 MB of DRAM0.
void board_512() {
  boot({{0, 0x10000000}, {0x20000000, 0x30000000}});
  sparse_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {0x30000, 0};
  free_area_init_nodes(max_zone_pfns);
}

struct zone &normal() { return contig_page_data.node_zones[ZONE_NORMAL]; }
struct zone &movable() { return contig_page_data.node_zones[ZONE_MOVABLE]; }

TEST_F(ZoneSetupTest, OneNormalZoneWithAHole) {
  board_512();
  // (The host's formatter writes a zero without its 0x; the boot test checks the exact lines.)
  EXPECT_NE(std::string::npos,
            fixture::log().find("-0x000000002fffffff]\n"
                                "Movable zone start for each node\n"
                                "Early memory node ranges\n"
                                "  node   0: [mem "))
      << fixture::log();
  EXPECT_NE(std::string::npos,
            fixture::log().find("-0x000000000fffffff]\n"
                                "  node   0: [mem 0x0000000020000000-0x000000002fffffff]\n"
                                "Initmem setup node 0 [mem "));
  EXPECT_EQ(0u, normal().zone_start_pfn);
  EXPECT_EQ(0x30000u, normal().spanned_pages);
  EXPECT_EQ(131072u, normal().present_pages);
  // The hole is larger than a sixteenth, so the map estimate counts present pages only.
  EXPECT_EQ(131072 - memmap_pages, normal().managed_pages);
  EXPECT_EQ(normal().managed_pages, nr_kernel_pages);
  EXPECT_EQ(0u, movable().spanned_pages);
  EXPECT_EQ(1, contig_page_data.nr_zones);
  EXPECT_EQ(131072u, contig_page_data.node_present_pages);
  // 196608 frames / 256 = 768 queues, rounded up to a power of two.
  EXPECT_EQ(1024u, normal().wait_table_hash_nr_entries);
  EXPECT_EQ(10u, normal().wait_table_bits);
  ASSERT_NE(nullptr, normal().wait_table);
  EXPECT_TRUE(list_empty(&normal().wait_table[1023].task_list));
  EXPECT_EQ(&boot_pageset, normal().pageset);

  // Records: zone, section, one reference, unmapped; pageblock starts typed Movable.
  struct page *page = pfn_to_page(0x20400);
  EXPECT_EQ(0x20400u, page_to_pfn(page));
  EXPECT_EQ(ZONE_NORMAL, page_zonenum(page));
  EXPECT_EQ(1, page_count(page));
  EXPECT_EQ(-1, atomic_read(&page->page_map_count));
  EXPECT_EQ(MIGRATE_MOVABLE, get_pfnblock_migratetype(page, 0x20400));
  EXPECT_EQ(0x2ffffu, highest_memmap_pfn);

  build_all_zonelists(nullptr, nullptr);
  const struct zonelist &zl = contig_page_data.node_zonelists[0];
  EXPECT_EQ(&normal(), zl._zonerefs[0].zone);
  EXPECT_EQ(nullptr, zl._zonerefs[1].zone);
  EXPECT_NE(std::string::npos,
            fixture::log().find("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: " +
                                std::to_string(131072 - memmap_pages) + "\n"));
  EXPECT_EQ(1, boot_pageset.pcp.batch);
  EXPECT_EQ(0, boot_pageset.pcp.high);

  page_alloc_init_late();
  EXPECT_FALSE(normal().contiguous);  // the hole
}

TEST_F(ZoneSetupTest, MovablecoreCarvesAMovableZone) {
  char val[] = "100M";
  ASSERT_EQ(0, cmdline_parse_movablecore(val));
  board_512();
  EXPECT_NE(std::string::npos,
            fixture::log().find("Movable zone start for each node\n  Node 0: 0x0000000029c00000\n"))
      << fixture::log();
  EXPECT_EQ(0x29c00u, movable().zone_start_pfn);
  EXPECT_EQ(25600u, movable().spanned_pages);
  EXPECT_EQ(25600u, movable().present_pages);
  EXPECT_EQ(105472u, normal().present_pages);
  EXPECT_EQ(2, contig_page_data.nr_zones);
  EXPECT_EQ(ZONE_NORMAL, page_zonenum(pfn_to_page(0x29bff)));
  EXPECT_EQ(ZONE_MOVABLE, page_zonenum(pfn_to_page(0x29c00)));

  build_all_zonelists(nullptr, nullptr);
  const struct zonelist &zl = contig_page_data.node_zonelists[0];
  EXPECT_EQ(&movable(), zl._zonerefs[0].zone);
  EXPECT_EQ(1, zl._zonerefs[0].zone_idx);
  EXPECT_EQ(&normal(), zl._zonerefs[1].zone);
  EXPECT_EQ(nullptr, zl._zonerefs[2].zone);

  page_alloc_init_late();
  EXPECT_TRUE(movable().contiguous);
}

TEST_F(ZoneSetupTest, KernelcoreBeyondMemoryLeavesMovableEmpty) {
  char val[] = "2G";
  ASSERT_EQ(0, cmdline_parse_kernelcore(val));
  board_512();
  EXPECT_EQ(std::string::npos, fixture::log().find("  Node 0:"));
  EXPECT_EQ(0u, movable().present_pages);
  EXPECT_EQ(-22, cmdline_parse_kernelcore(nullptr));
}

// A kernel core smaller than the lowest bank would make the kernel's own memory movable: the
// Movable zone starts at that bank's end instead, and the zones still add up to the map (256 MB
// in each; the hole above the Movable start is counted once).
TEST_F(ZoneSetupTest, KernelcoreBelowTheKernelsBankIsRaisedToIt) {
  static const struct {
    const char *value;
    bool raised;
  } cases[] = {{"1M", true}, {"64M", true}, {"255M", true}, {"256M", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    bootmem_world::reset();
    char val[8];
    strcpy(val, c.value);
    ASSERT_EQ(0, cmdline_parse_kernelcore(val));
    board_512();
    EXPECT_EQ(c.raised, fixture::log().find("raised to the kernel's own 262144K\n") != std::string::npos)
        << fixture::log();
    EXPECT_NE(std::string::npos, fixture::log().find("Movable zone start for each node\n  Node 0: "));
    EXPECT_EQ(0x10000u, movable().zone_start_pfn);
    EXPECT_EQ(65536u, normal().present_pages);
    EXPECT_EQ(65536u, movable().present_pages);
    EXPECT_EQ(131072u, contig_page_data.node_present_pages);
    EXPECT_EQ(ZONE_NORMAL, page_zonenum(pfn_to_page(0xffff)));
    EXPECT_EQ(ZONE_MOVABLE, page_zonenum(pfn_to_page(0x20000)));
  }
}

// Requests that leave nothing movable outside the kernel's bank, or nothing to the kernel, are
// reported and leave the Movable zone out.
TEST_F(ZoneSetupTest, UnmeetableCoreRequestsAreReportedAndIgnored) {
  char core[] = "64M";
  ASSERT_EQ(0, cmdline_parse_kernelcore(core));
  boot({{0, 0x10000000}});  // one bank: the kernel's
  sparse_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {0x10000, 0};
  free_area_init_nodes(max_zone_pfns);
  EXPECT_NE(std::string::npos,
            fixture::log().find("Movable zone: kernel core of 65536K cannot be met: the kernel's own "
                                "262144K is all the memory, ignored\n"))
      << fixture::log();
  EXPECT_EQ(std::string::npos, fixture::log().find("  Node 0:"));
  EXPECT_EQ(0u, movable().spanned_pages);
  EXPECT_EQ(65536u, normal().present_pages);

  bootmem_world::reset();
  char all[] = "1G";
  ASSERT_EQ(0, cmdline_parse_movablecore(all));
  board_512();
  EXPECT_NE(std::string::npos,
            fixture::log().find("Movable zone: movablecore of 524288K leaves no memory to the kernel, ignored\n"))
      << fixture::log();
  EXPECT_EQ(0u, movable().spanned_pages);
  EXPECT_EQ(131072u, normal().present_pages);
}

TEST_F(ZoneSetupTest, MirrorWithoutMirroredMemoryOnlyWarns) {
  char val[] = "mirror";
  ASSERT_EQ(0, cmdline_parse_kernelcore(val));
  board_512();
  EXPECT_NE(std::string::npos, fixture::log().find("This configuration results in unmirrored kernel memory."));
  EXPECT_EQ(0u, movable().spanned_pages);
}

TEST_F(ZoneSetupTest, SystemHashSizes) {
  boot({{0, 0x800000}});
  nr_all_pages = nr_kernel_pages = 129920;
  static const struct {
    unsigned long entries;
    int scale, flags;
    unsigned int shift;
    unsigned long high;
    unsigned int want_shift;
  } cases[] = {
      {1000, 0, HASH_EARLY, 0, 0, 10},
      {1000, 0, HASH_EARLY, 0, 512, 9},
      // Sized from memory: one bucket per 2^18 bytes of kernel memory.
      {0, 18, HASH_EARLY | HASH_SMALL, 4, 4096, 11},
  };
  for (const auto &c : cases) {
    unsigned int shift = c.shift, mask = 0;
    void *t = alloc_large_system_hash("Test", 8, c.entries, c.scale, c.flags, &shift, &mask, 0, c.high);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.want_shift, shift);
    EXPECT_EQ((1u << c.want_shift) - 1, mask);
  }
  EXPECT_NE(std::string::npos, fixture::log().find("Test hash table entries: 1024 (order: 1, 8192 bytes)\n"))
      << fixture::log();
  EXPECT_NE(std::string::npos, fixture::log().find("Test hash table entries: 512 (order: 0, 4096 bytes)\n"));
}

TEST_F(ZoneSetupTest, FreeReservedAreaPoisonsOnlyWhenAsked) {
  boot({{0, 0x1000000}});
  sparse_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {0x1000, 0};
  free_area_init_nodes(max_zone_pfns);
  auto *area = static_cast<unsigned char *>(__alloc_bootmem(4 * PAGE_SIZE, PAGE_SIZE, 0x800000));
  for (int i = 0; i < 4; i++) SetPageReserved(virt_to_page(area + i * PAGE_SIZE));
  memset(area, 0x33, 4 * PAGE_SIZE);
  unsigned long managed = normal().managed_pages;

  // Only whole pages inside the range: [area + 100, area + 2 pages + 100) holds one.
  EXPECT_EQ(1u, free_reserved_area(area + 100, area + 2 * PAGE_SIZE + 100, -1, "test"));
  EXPECT_EQ(0x33, area[PAGE_SIZE]);
  EXPECT_FALSE(PageReserved(virt_to_page(area + PAGE_SIZE)));
  EXPECT_TRUE(PageReserved(virt_to_page(area)));
  EXPECT_EQ(managed + 1, normal().managed_pages);
  EXPECT_EQ(1u, totalram_pages);
  EXPECT_EQ(1u, bootmem_world::pages_in_buddy_lists());
  EXPECT_TRUE(bootmem_world::frame_in_free_block(PFN_DOWN(__pa(area + PAGE_SIZE))));
  EXPECT_NE(std::string::npos, fixture::log().find("Freeing test memory: 4K ("));

  EXPECT_EQ(2u, free_reserved_area(area + 2 * PAGE_SIZE, area + 4 * PAGE_SIZE, 0xaa, nullptr));
  EXPECT_EQ(0xaa, area[2 * PAGE_SIZE]);
  EXPECT_EQ(0xaa, area[4 * PAGE_SIZE - 1]);
  EXPECT_EQ(managed + 3, normal().managed_pages);
}

}  // namespace
