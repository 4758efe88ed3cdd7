// In-kernel checks of the boot memory set-up as the architecture left it on the default board
// (512 MB of DRAM0: RAM at [0, 256 MB) and [512 MB, 768 MB), the built-in tlmem region).
#include <asm/bootinfo.h>
#include <asm/tlmd.h>
#include <vorex/bitops.h>
#include <vorex/bootmem.h>
#include <vorex/ktest.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/gfp.h>
#include <vorex/page-flags.h>
#include <vorex/spinlock.h>
#include <vorex/vmstat.h>

static bool frame_reserved(unsigned long pfn) {
  const struct bootmem_data *bdata = &bootmem_node_data[0];
  return test_bit(pfn - bdata->node_min_pfn, static_cast<const u32 *>(bdata->node_bootmem_map));
}

// The tlmem region [64 MB, 256 MB) was never freed to the boot allocator, so none of its frames
// can reach the page allocator.
KTEST(boot_memory, tlmem_region_stays_reserved) {
  KASSERT_EQ(512u, tlmd_dram0_size_mb);
  KASSERT_TRUE(bootmem_node_data[0].node_bootmem_map != nullptr);
  KEXPECT_EQ(1, n_tlmem_regions);
  KEXPECT_EQ(0x04000000u, tlmem_regions[0].start);
  KEXPECT_EQ(0x0c000000u, tlmem_regions[0].size);
  KEXPECT_EQ(1, tlmem_regions[0].valid);
  unsigned long free_in_region = 0;
  for (unsigned long pfn = 0x4000; pfn < 0x10000; pfn++) free_in_region += !frame_reserved(pfn);
  KEXPECT_EQ(0ul, free_in_region);
  // The frames just below it are ordinary memory, unless an initrd ends there.
  if (!initrd_start || __pa(initrd_end) <= PFN_PHYS(0x3fff)) KEXPECT_TRUE(!frame_reserved(0x3fff));
}

KTEST(boot_memory, sections_and_records) {
  KEXPECT_TRUE(valid_section_nr(0));
  KEXPECT_TRUE(!present_section_nr(1));
  KEXPECT_TRUE(valid_section_nr(2));
  KEXPECT_TRUE(!pfn_valid(0x10000));
  static const unsigned long frames[] = {0x0, 0x4000, 0xffff, 0x20000, 0x2ffff};
  for (unsigned long pfn : frames) {
    struct page *page = pfn_to_page(pfn);
    KEXPECT_EQ(pfn, page_to_pfn(page));
    KEXPECT_EQ((int)ZONE_NORMAL, (int)page_zonenum(page));
    KEXPECT_EQ(1, page_count(page));
    KEXPECT_EQ(-1, atomic_read(&page->page_map_count));
  }
  // The memory maps lie above 16 MB.
  KEXPECT_TRUE(__pa(pfn_to_page(0)) >= 0x1000000u);
}

KTEST(boot_memory, zone_estimates_and_wait_table) {
  const struct zone &z = contig_page_data.node_zones[ZONE_NORMAL];
  KEXPECT_EQ(0x30000ul, z.spanned_pages);
  KEXPECT_EQ(131072ul, z.present_pages);
  KEXPECT_EQ(129920ul, z.managed_pages);
  KEXPECT_EQ(129920ul, nr_kernel_pages);
  KEXPECT_EQ(1024ul, z.wait_table_hash_nr_entries);
  KEXPECT_EQ(10ul, z.wait_table_bits);
  KEXPECT_TRUE(z.wait_table != nullptr);
  KEXPECT_EQ(0ul, contig_page_data.node_zones[ZONE_MOVABLE].present_pages);
  KEXPECT_EQ(0, early_pfn_to_nid(0x25000));
  KEXPECT_EQ(2ul, memblock.memory.cnt);
}

KTEST(boot_memory, boot_allocations) {
  auto *p = static_cast<unsigned char *>(__alloc_bootmem(100, 4, BOOTMEM_LOW_LIMIT));
  auto *q = static_cast<unsigned char *>(__alloc_bootmem(100, 4, BOOTMEM_LOW_LIMIT));
  KEXPECT_TRUE(q == p + 100);
  KEXPECT_TRUE(__pa(p) >= BOOTMEM_LOW_LIMIT);
  KEXPECT_EQ(0, (int)q[99]);
  unsigned int shift = 0, mask = 0;
  void *table = alloc_large_system_hash("ktest", 8, 1000, 0, HASH_EARLY, &shift, &mask, 0, 0);
  KEXPECT_TRUE(table != nullptr);
  KEXPECT_EQ(10u, shift);
  KEXPECT_EQ(1023u, mask);
}

// After mem_init released boot memory: the buddy lists hold whole aligned blocks of valid
// Normal frames, their sum is the zone's free counter, and no frame of the tlmem region
// [64 MB, 256 MB) is among them.
KTEST_LATE(boot_memory, released_memory_in_buddy_lists) {
  struct zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
  unsigned long free = 0, in_region = 0, misplaced = 0;
  {
    spin_guard_irqsave guard(&z->lock);
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      unsigned long blocks = 0;
      for (const struct list_head &list : z->free_area[order].free_list)
        for (const struct list_head *e = list.next; e != &list; e = e->next) {
          const struct page *page = container_of(e, struct page, lru);
          unsigned long pfn = page_to_pfn(page), end = pfn + (1ul << order);
          blocks++;
          if ((pfn & ((1ul << order) - 1)) || !PageBuddy(page) || page->private_ != order ||
              !pfn_valid(pfn) || !pfn_valid(end - 1) || page_zonenum(page) != ZONE_NORMAL)
            misplaced++;
          if (pfn < 0x10000 && end > 0x4000) in_region++;
        }
      KEXPECT_EQ(z->free_area[order].nr_free, blocks);
      free += blocks << order;
    }
  }
  KEXPECT_EQ(0ul, misplaced);
  KEXPECT_EQ(0ul, in_region);
  KEXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free);
  // Most of the 256 MB outside the tlmem region and the kernel's own use is free.
  KEXPECT_TRUE(free > 60000ul && free <= z->managed_pages);
  KEXPECT_TRUE(z->managed_pages < 131072ul - 49152ul);
  KEXPECT_EQ(nullptr, bootmem_node_data[0].node_bootmem_map);
  // The region's records keep the reference they were set up with: nothing released them.
  unsigned long released = 0;
  for (unsigned long pfn = 0x4000; pfn < 0x10000; pfn++) released += page_count(pfn_to_page(pfn)) != 1;
  KEXPECT_EQ(0ul, released);
}

// The buddy lists serve and take back a block once boot memory is in them.
KTEST_LATE(boot_memory, buddy_lists_serve_blocks) {
  struct zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
  unsigned long before = zone_page_state_snapshot(z, NR_FREE_PAGES);
  unsigned long addr = __get_free_pages(GFP_KERNEL, 5);
  KASSERT_TRUE(addr != 0);
  unsigned long pfn = PFN_DOWN(__pa(addr));
  KEXPECT_EQ(0ul, pfn & 31);
  KEXPECT_TRUE(pfn < 0x4000 || pfn >= 0x10000);
  KEXPECT_EQ(before - 32, zone_page_state_snapshot(z, NR_FREE_PAGES));
  free_pages(addr, 5);
  KEXPECT_EQ(before, zone_page_state_snapshot(z, NR_FREE_PAGES));
}
