// Sparse sections: marking, clipping, map allocation and its failure, frame translations.
#include "boot_memory_fixture.h"
#include "kernel_fixture.h"
#include <vorex/page-flags.h>

namespace {

using bootmem_world::boot;
using SparseTest = BootMemory;

TEST_F(SparseTest, MarkingCoversWholeSectionsAndKeepsTheFirstNode) {
  memory_present(0, 0x18000, 0x19000);  // the middle of section 1
  EXPECT_EQ(SECTION_MARKED_PRESENT, mem_section[1].section_mem_map);
  EXPECT_EQ(0u, mem_section[0].section_mem_map);
  EXPECT_EQ(0u, mem_section[2].section_mem_map);
  memory_present(3, 0x10000, 0x30000);
  EXPECT_EQ(SECTION_MARKED_PRESENT, mem_section[1].section_mem_map);  // still node 0
  EXPECT_EQ(SECTION_MARKED_PRESENT | (3ul << SECTION_NID_SHIFT), mem_section[2].section_mem_map);
}

// The only test here that crosses the frame limit: the warning is once per boot.
TEST_F(SparseTest, RangesBeyondTheFrameLimitAreClippedWithOneWarning) {
  memory_present(0, 0x7f0000, 0x900000);
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_TRUE(present_section_nr(127));
  memory_present(0, 0x900000, 0xa00000);
  EXPECT_EQ(1, fixture::warnings());
  unsigned long s = 0x7fffff, e = 0x800001;
  mminit_validate_memmodel_limits(&s, &e);
  EXPECT_EQ(0x800000u, e);
  EXPECT_EQ(nullptr, pfn_to_page(0x800000));
  EXPECT_FALSE(pfn_valid(0x800000));
}

TEST_F(SparseTest, MapsAreInstalledAndTranslate) {
  boot({{0, 0x1000000}, {0x20000000, 0x20001000}});
  sparse_init();
  ASSERT_TRUE(valid_section_nr(0));
  ASSERT_TRUE(valid_section_nr(2));
  EXPECT_FALSE(pfn_valid(0x10000));  // section 1 holds no memory
  for (unsigned long pfn : {0x0ul, 0x1234ul, 0x20000ul, 0x2fffful}) {
    struct page *page = pfn_to_page(pfn);
    set_page_section(page, pfn_to_section_nr(pfn));
    EXPECT_EQ(pfn, page_to_pfn(page)) << std::hex << pfn;
  }
  // Decoding the stored word gives the section's first record.
  EXPECT_EQ(pfn_to_page(0x20000), sparse_decode_mem_map(mem_section[2].section_mem_map, 2));
  EXPECT_EQ(2u, __section_nr(&mem_section[2]));
  // Both usage maps come from one allocation (one run of node 0's sections).
  EXPECT_EQ(reinterpret_cast<char *>(mem_section[0].pageblock_flags) + usemap_size(),
            reinterpret_cast<char *>(mem_section[2].pageblock_flags));
  // Maps are page-aligned and above 16 MB when possible: here memory ends at 16 MB.
  EXPECT_EQ(0u, (uintptr_t)__pa(pfn_to_page(0)) & (PAGE_SIZE - 1));
}

TEST_F(SparseTest, RunOfSectionsSkipsAbsentOnesForUsageMaps) {
  boot({{0, 0x2000000}});
  memory_present(0, 0x20000, 0x40000);  // sections 2 and 3, 1 absent
  sparse_init();
  char *base = reinterpret_cast<char *>(mem_section[0].pageblock_flags);
  EXPECT_EQ(base + 1 * usemap_size(), reinterpret_cast<char *>(mem_section[2].pageblock_flags));
  EXPECT_EQ(base + 2 * usemap_size(), reinterpret_cast<char *>(mem_section[3].pageblock_flags));
}

// Boot memory for one section's map only: the second section is dropped with the error line.
TEST_F(SparseTest, SectionWithoutAMapIsNotValid) {
  const unsigned long map_bytes = PFN_ALIGN(sizeof(struct page) * PAGES_PER_SECTION);
  boot({{0, 0x100000 + map_bytes + 0x80000}});
  memory_present(0, 0x10000, 0x20000);
  sparse_init();
  EXPECT_TRUE(valid_section_nr(0));
  EXPECT_EQ(0u, mem_section[1].section_mem_map);
  EXPECT_FALSE(pfn_valid(0x10000));
  EXPECT_FALSE(pfn_valid(0x1ffff));
  EXPECT_NE(std::string::npos,
            fixture::log().find("sparse_early_mem_map_alloc: sparsemem memory map backing failed some "
                                "memory will not be available\n"))
      << fixture::log();
}

TEST_F(SparseTest, PageblockTypesSitInFourBitGroupsFromTheTop) {
  boot({{0, 0x1000000}});
  sparse_init();
  const u32 *words = reinterpret_cast<const u32 *>(mem_section[0].pageblock_flags);
  set_pageblock_migratetype(pfn_to_page(0x2400), MIGRATE_RECLAIMABLE);  // block 9: word 1, group 1
  EXPECT_EQ(2u << 25, words[1]);
  set_pageblock_migratetype(pfn_to_page(0x2000), MIGRATE_MOVABLE);  // block 8: word 1, group 0
  EXPECT_EQ((1u << 29) | (2u << 25), words[1]);
  EXPECT_EQ(MIGRATE_RECLAIMABLE, get_pfnblock_migratetype(pfn_to_page(0x27ff), 0x27ff));
  // Without mobility grouping the three list types collapse to Unmovable, HighAtomic stays.
  page_group_by_mobility_disabled = 1;
  set_pageblock_migratetype(pfn_to_page(0x2000), MIGRATE_MOVABLE);
  EXPECT_EQ(MIGRATE_UNMOVABLE, get_pfnblock_migratetype(pfn_to_page(0x2000), 0x2000));
  set_pageblock_migratetype(pfn_to_page(0x2000), MIGRATE_HIGHATOMIC);
  EXPECT_EQ(MIGRATE_HIGHATOMIC, get_pfnblock_migratetype(pfn_to_page(0x2000), 0x2000));
  page_group_by_mobility_disabled = 0;
}

}  // namespace
