/*
 * Builds the fake memory map the mm tests run on. A host buffer stands in for RAM, memory section
 * 0 points at a page-record array and a pageblock bitmap, and the node's two zones split the
 * frames at normal_end. build() zeroes the records, bitmap, counters, per-CPU pagesets and LRU
 * state before laying out the zones and typing every pageblock. The buffers are kept from the
 * first call, so later builds start afresh without allocating again. free_all() then frees every
 * frame singly so merging forms the large blocks, and check_free_lists() verifies a zone's lists
 * afterward.
 */
#include <cstdlib>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include <cstdarg>

#include "mm_fixture.h"
#include <vorex/cpu.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/seq_file.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include "internal.h"
#include <vorex/mm.h>
#include <vorex/printk.h>

// build() points this at the host buffer.
uintptr_t vx_direct_map_base;
// The architecture's frame limits, which the boot allocator reads; nothing boots here.
unsigned long min_low_pfn, max_low_pfn, max_pfn;

namespace {
void *g_ram;
struct page *g_memmap;
// These are the pageblock bits for section 0, cleared on every build.
unsigned long g_usemap[8];
struct per_cpu_pageset g_pagesets[MAX_NR_ZONES];
struct per_cpu_nodestat g_nodestat;
}  // namespace

namespace mmfix {

struct zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
struct zone *movable() { return &contig_page_data.node_zones[ZONE_MOVABLE]; }

// Each zone's wait table, reused by every build so a test that builds twice leaks nothing.
static wait_queue_head_t g_wait_tables[MAX_NR_ZONES][16];

// The zone is wiped and then spans [start, end) with no holes: its spanned, present and managed
// page counts are all equal.
static void init_zone(struct zone *z, int idx, unsigned long start, unsigned long end) {
  memset(z, 0, sizeof(*z));
  z->zone_pgdat = &contig_page_data;
  z->pageset = &g_pagesets[idx];
  z->zone_start_pfn = start;
  z->spanned_pages = z->present_pages = z->managed_pages = end - start;
  z->name = zone_names[idx];
  spin_lock_init(&z->lock);
  for (auto &fa : z->free_area)
    for (auto &l : fa.free_list) INIT_LIST_HEAD(&l);
  // Four hash bits match the 16-entry table.
  z->wait_table_bits = 4;
  z->wait_table_hash_nr_entries = 16;
  z->wait_table = g_wait_tables[idx];
  for (int i = 0; i < 16; i++) init_waitqueue_head(&z->wait_table[i]);
}

void build(int pageblock_type, unsigned long normal_end) {
  if (!g_ram) {
    // The buffer and page records are allocated only on the first build and reused afterward. Only
    // the first kFrames records are cleared and used.
    g_ram = aligned_alloc(1 << 22, kFrames * PAGE_SIZE);
    g_memmap = new struct page[PAGES_PER_SECTION];
  }
  vx_direct_map_base = (uintptr_t)g_ram;
  memset(g_memmap, 0, sizeof(struct page) * kFrames);
  memset(g_usemap, 0, sizeof(g_usemap));
  memset(mem_section, 0, sizeof(mem_section));
  // The section's map pointer carries the present and has-mem-map flag bits ORed into it.
  mem_section[0].section_mem_map = (uintptr_t)g_memmap | SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
  mem_section[0].pageblock_flags = g_usemap;
  for (auto &p : g_pagesets) pageset_init(&p);
  memset(&g_nodestat, 0, sizeof(g_nodestat));
  for (auto &v : vm_zone_stat) atomic_long_set(&v, 0);
  for (auto &v : vm_node_stat) atomic_long_set(&v, 0);
  memset(&vm_event_states, 0, sizeof(vm_event_states));
  page_group_by_mobility_disabled = 0;
  struct pglist_data *pgdat = &contig_page_data;
  memset(pgdat->vm_stat, 0, sizeof(pgdat->vm_stat));
  pgdat->per_cpu_nodestats = &g_nodestat;
  spin_lock_init(&pgdat->lru_lock);
  lruvec_init(&pgdat->lruvec);
  pgdat->lruvec.pgdat = pgdat;
  pgdat->nr_zones = 2;
  init_zone(normal(), ZONE_NORMAL, 0, normal_end);
  init_zone(movable(), ZONE_MOVABLE, normal_end, kFrames);
  // The zonelist tries Movable before Normal and ends at the null entry.
  pgdat->node_zonelists[0]._zonerefs[0] = {movable(), ZONE_MOVABLE};
  pgdat->node_zonelists[0]._zonerefs[1] = {normal(), ZONE_NORMAL};
  pgdat->node_zonelists[0]._zonerefs[2] = {nullptr, 0};
  for (unsigned long pfn = 0; pfn < kFrames; pfn++) {
    struct page *p = pfn_to_page(pfn);
    set_page_links(p, pfn < normal_end ? ZONE_NORMAL : ZONE_MOVABLE, pfn);
    atomic_set(&p->page_map_count, -1);
    // Every frame starts allocated with one reference and no mappings. This is why free_all() or a
    // test must free frames before they appear on a free list.
    atomic_set(&p->_refcount, 1);
  }
  // Each pageblock's migratetype is set through its first frame.
  for (unsigned long pfn = 0; pfn < kFrames; pfn += pageblock_nr_pages)
    set_pageblock_migratetype(pfn_to_page(pfn), pageblock_type);
}

void free_all() {
  for (unsigned long pfn = 0; pfn < kFrames; pfn++) __free_pages(pfn_to_page(pfn), 0);
}

unsigned long check_free_lists(struct zone *zone) {
  unsigned long sum = 0;
  // One flag per frame in the map catches a frame that appears in two blocks, even when the blocks
  // are of different orders.
  std::vector<bool> seen(kFrames);
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    unsigned long blocks = 0;
    for (auto &l : zone->free_area[order].free_list)
      for (struct list_head *e = l.next; e != &l; e = e->next) {
        struct page *p = container_of(e, struct page, lru);
        unsigned long pfn = page_to_pfn(p);
        // A block of order o must start at a multiple of 2^o; for example, an order-3 block must
        // start at a pfn divisible by 8.
        EXPECT_EQ(0u, pfn & ((1ul << order) - 1)) << "misaligned block at " << pfn;
        EXPECT_TRUE(PageBuddy(p));
        EXPECT_EQ(order, p->private_);
        for (unsigned long i = 0; i < (1ul << order); i++) {
          EXPECT_FALSE(seen[pfn + i]) << "frame " << pfn + i << " free twice";
          seen[pfn + i] = true;
          EXPECT_TRUE(zone_spans_pfn(zone, pfn + i));
        }
        blocks++;
      }
    EXPECT_EQ(zone->free_area[order].nr_free, blocks);
    // Each order adds blocks × 2^order frames. After free_all(), Normal holds one order-10 and one
    // order-9 block, giving 1024 + 512 = 1536.
    sum += blocks << order;
  }
  EXPECT_EQ(sum, zone_page_state_snapshot(zone, NR_FREE_PAGES));
  return sum;
}

}  // namespace mmfix
