// The memory model: zone and migrate type of a request, frame translations, pageblock types.
#include <gtest/gtest.h>

#include <vorex/gfp.h>
#include <vorex/mmzone.h>
#include <vorex/sprintf.h>
#include "kernel_fixture.h"
#include "mm_fixture.h"
#include <vorex/mm.h>

// Declared with C linkage so the test calls the kernel's formatter, whose %pGg and %pGp
// conversions print gfp masks and page flags by name.
extern "C" int vx_snprintf(char *, size_t, const char *, ...);

TEST(MemoryModel, ZoneAndMigrateTypeOfRequests) {
  struct {
    gfp_t gfp;
    int zone, mt;
  } cases[] = {
      {GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE},
      {__GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
      {__GFP_HIGHMEM, ZONE_NORMAL, MIGRATE_UNMOVABLE},
      {__GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
      {GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
      {__GFP_DMA | __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
      {GFP_TEMPORARY, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
  };
  // The rows show that the highmem bit alone stays in ZONE_NORMAL, that only highmem with movable
  // reaches ZONE_MOVABLE, and that adding the DMA bit falls back to ZONE_NORMAL while the type
  // stays Movable.
  for (auto &c : cases) {
    EXPECT_EQ(c.zone, gfp_zone(c.gfp)) << std::hex << c.gfp;
    EXPECT_EQ(c.mt, gfpflags_to_migratetype(c.gfp)) << std::hex << c.gfp;
  }
  // Every mask below 16 is checked: only the one equal to __GFP_HIGHMEM | __GFP_MOVABLE yields 1,
  // all others 0, which with the table means ZONE_MOVABLE is 1 and ZONE_NORMAL 0.
  for (gfp_t g = 0; g < 16; g++) EXPECT_EQ(g == (__GFP_HIGHMEM | __GFP_MOVABLE) ? 1 : 0, gfp_zone(g)) << g;
  EXPECT_EQ(0x01bfff3fu, gfp_allowed_mask);
}

// Movable together with Reclaimable would name the HighAtomic reserve, which has no per-CPU
// list: warned once and served as Movable.
TEST(MemoryModel, MovableAndReclaimableTogetherServedAsMovable) {
  fixture::reset();
  EXPECT_EQ(MIGRATE_MOVABLE, gfpflags_to_migratetype(__GFP_MOVABLE | __GFP_RECLAIMABLE));
  EXPECT_EQ(MIGRATE_MOVABLE, gfpflags_to_migratetype(__GFP_MOVABLE | __GFP_RECLAIMABLE));
  EXPECT_EQ(1, fixture::warnings());
}

TEST(MemoryModel, TranslationsThroughTheSectionTable) {
  mmfix::build();
  for (unsigned long pfn : {0ul, 1ul, 1535ul, 1536ul, 2047ul}) {
    struct page *p = pfn_to_page(pfn);
    EXPECT_EQ(pfn, page_to_pfn(p));
    EXPECT_EQ(p, virt_to_page(page_address(p)));
    // The direct map is linear in the frame number: frame 1536 sits at base + 1536 * 4096 = base +
    // 6291456.
    EXPECT_EQ((uintptr_t)page_address(p), vx_direct_map_base + pfn * 4096);
  }
  EXPECT_EQ(nullptr, pfn_to_page(0x800000));
  EXPECT_FALSE(pfn_valid(0x800000));
  EXPECT_FALSE(pfn_valid(0x10000));  // section 1 has no memory map
  EXPECT_TRUE(pfn_valid(5));
  EXPECT_EQ(mmfix::normal(), page_zone(pfn_to_page(1535)));
  EXPECT_EQ(mmfix::movable(), page_zone(pfn_to_page(1536)));
  EXPECT_FALSE(zone_id_equal(pfn_to_page(1535), pfn_to_page(1536)));
  // Zone membership is by the zone bit alone: a record of another section in the same zone
  // compares equal.
  struct page other = {};
  // Frame 0x10000 lies in section 1, so a section spans 0x10000 frames and 0x30000 places this
  // record in section 3.
  set_page_links(&other, ZONE_NORMAL, 0x30000);
  EXPECT_EQ(3u, page_to_section(&other));
  EXPECT_TRUE(zone_id_equal(&other, pfn_to_page(0)));
}

TEST(MemoryModel, PageblockTypeBitsInTheUsageMap) {
  mmfix::build(MIGRATE_UNMOVABLE);
  unsigned long *map = mem_section[0].pageblock_flags;
  set_pageblock_migratetype(pfn_to_page(1024), MIGRATE_RECLAIMABLE);
  // Worked for frame 1024: pageblock 1024 >> 10 = 1, word (1024 >> 13) & 7 = 0, q = 4, so the type
  // bits sit at bit 29 - 4 = 25; pageblock 0 takes the top bits.
  unsigned long n = 1024, q = ((n >> 10) & 7) * 4;
  EXPECT_EQ((unsigned long)MIGRATE_RECLAIMABLE, ((u32)map[(n >> 13) & 7] >> (29 - q)) & 7);
  EXPECT_EQ(MIGRATE_UNMOVABLE, get_pageblock_migratetype(pfn_to_page(0)));
  // Frame 2047 is in the same pageblock as 1024 (2047 >> 10 = 1), so it reads the type just set.
  EXPECT_EQ(MIGRATE_RECLAIMABLE, get_pageblock_migratetype(pfn_to_page(2047)));

  // With grouping disabled, Movable is stored as Unmovable and a Movable request maps to
  // Unmovable, while HighAtomic is still stored as asked; the global is restored at the end
  // because later tests read it.
  page_group_by_mobility_disabled = 1;
  set_pageblock_migratetype(pfn_to_page(0), MIGRATE_MOVABLE);
  EXPECT_EQ(MIGRATE_UNMOVABLE, get_pageblock_migratetype(pfn_to_page(0)));
  set_pageblock_migratetype(pfn_to_page(0), MIGRATE_HIGHATOMIC);
  EXPECT_EQ(MIGRATE_HIGHATOMIC, get_pageblock_migratetype(pfn_to_page(0)));
  EXPECT_EQ(MIGRATE_UNMOVABLE, gfpflags_to_migratetype(__GFP_MOVABLE));
  page_group_by_mobility_disabled = 0;
}

TEST(MemoryModel, FlagNamesPrinted) {
  char buf[128];
  gfp_t g = 0x024000c0;
  vx_snprintf(buf, sizeof buf, "%pGg", &g);
  EXPECT_STREQ("GFP_KERNEL", buf);
  u32 flags = (1u << PG_locked) | (1u << PG_head) | (1u << 24);
  vx_snprintf(buf, sizeof buf, "%pGp", &flags);
  EXPECT_STREQ("locked|head", buf);
}
