// Zone set-up at boot: the node `contig_page_data` and its zones are sized from the memblock map
// and the "kernelcore"/"movablecore" options, their page records and wait tables initialised and
// the zonelist built; boot memory enters the buddy lists through `__free_pages_bootmem`. Also
// here: pageblock migrate types, the boot-time hash tables and the managed-page adjustments of
// memory returned after boot.
#include <vorex/bitops.h>
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/cmdline.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/moduleparam.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

#define SMP_CACHE_BYTES 64
// One wait-queue head per 256 frames of a zone.
#define PAGES_PER_WAITQUEUE 256
#define MAX_WAIT_TABLE_ENTRIES 4096

struct pglist_data contig_page_data = {.bdata = &bootmem_node_data[0]};
const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
static const char *const zonelist_order_name[3] = {"Default", "Node", "Zone"};
#define ZONELIST_ORDER_ZONE 2

unsigned long totalram_pages;
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long vm_total_pages;
unsigned long highest_memmap_pfn;
int page_group_by_mobility_disabled;
int current_zonelist_order;
int movable_zone;
bool mirrored_kernelcore;
// Pages taken from zone 0's managed estimate for DMA; nothing sets it in this system.
static unsigned long dma_reserve;

static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
static unsigned long zone_movable_pfn[MAX_NUMNODES];
static unsigned long required_kernelcore;
static unsigned long required_movablecore;

// Every zone's per-CPU page cache until per-CPU memory exists: high 0 and batch 1, so every page
// freed into it goes straight on to the buddy lists.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

static DEFINE_SPINLOCK(managed_page_count_lock);

// ---- Boot options ----

static int cmdline_parse_core(char *p, unsigned long *core) {
  if (!p) return -EINVAL;
  unsigned long long coremem = memparse(p, &p);
  unsigned long long pages = coremem >> PAGE_SHIFT;
  WARN_ON(pages > 0xffffffffull);
  *core = (unsigned long)pages;
  return 0;
}

// "kernelcore=SIZE": memory kept for unmovable allocations; "mirror": only mirrored memory.
int __init cmdline_parse_kernelcore(char *p) {
  if (p && !strcmp(p, "mirror")) {
    mirrored_kernelcore = true;
    return 0;
  }
  return cmdline_parse_core(p, &required_kernelcore);
}
early_param("kernelcore", cmdline_parse_kernelcore);

// "movablecore=SIZE": memory given to the Movable zone.
int __init cmdline_parse_movablecore(char *p) {
  return cmdline_parse_core(p, &required_movablecore);
}
early_param("movablecore", cmdline_parse_movablecore);

// ---- The memblock map as frame ranges ----

// The node of a frame from the memblock map; the last range found is remembered.
int early_pfn_to_nid(unsigned long pfn) {
  static DEFINE_SPINLOCK(early_pfn_lock);
  static unsigned long last_start_pfn, last_end_pfn;
  static int last_nid;
  spin_guard guard(&early_pfn_lock);
  if (last_start_pfn <= pfn && pfn < last_end_pfn) return last_nid;
  unsigned long start_pfn, end_pfn;
  int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
  if (nid == -1) return 0;
  last_start_pfn = start_pfn;
  last_end_pfn = end_pfn;
  last_nid = nid;
  return nid;
}

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn) {
  unsigned long this_start_pfn, this_end_pfn;
  int i;
  *start_pfn = ~0ul;
  *end_pfn = 0;
  for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr) {
    if (this_start_pfn < *start_pfn) *start_pfn = this_start_pfn;
    if (this_end_pfn > *end_pfn) *end_pfn = this_end_pfn;
  }
  if (*start_pfn == ~0ul) *start_pfn = 0;
}

static inline unsigned long clamp_pfn(unsigned long v, unsigned long lo, unsigned long hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                      unsigned long range_end_pfn) {
  unsigned long nr_absent = range_end_pfn - range_start_pfn;
  unsigned long start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
    start_pfn = clamp_pfn(start_pfn, range_start_pfn, range_end_pfn);
    end_pfn = clamp_pfn(end_pfn, range_start_pfn, range_end_pfn);
    nr_absent -= end_pfn - start_pfn;
  }
  return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn) {
  return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

static unsigned long find_min_pfn_for_node(int nid) {
  unsigned long min_pfn = ~0ul, start_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
    if (start_pfn < min_pfn) min_pfn = start_pfn;
  if (min_pfn == ~0ul) {
    printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
    return 0;
  }
  return min_pfn;
}

unsigned long find_min_pfn_with_active_regions() { return find_min_pfn_for_node(MAX_NUMNODES); }

void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn) {
  unsigned long start_pfn, end_pfn;
  int i, this_nid;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) {
    if (start_pfn > max_low_pfn) start_pfn = max_low_pfn;
    if (end_pfn > max_low_pfn) end_pfn = max_low_pfn;
    if (start_pfn < end_pfn)
      free_bootmem_node(this_nid, PFN_PHYS(start_pfn), (end_pfn - start_pfn) << PAGE_SHIFT);
  }
}

void sparse_memory_present_with_active_regions(int nid) {
  unsigned long start_pfn, end_pfn;
  int i, this_nid;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
    memory_present(this_nid, start_pfn, end_pfn);
}

// With one node nothing separates nodes.
unsigned long node_map_pfn_alignment() { return 0; }

// ---- Zone sizes ----

static unsigned long early_calculate_totalpages() {
  unsigned long totalpages = 0, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
    totalpages += end_pfn - start_pfn;
  return totalpages;
}

// Where the Movable zone starts: after the first `required_kernelcore` pages of node 0's memory
// (at least all but "movablecore" of it), rounded up to a whole largest block.
static void find_zone_movable_pfns_for_nodes() {
  const int nid = 0;
  movable_zone = arch_zone_lowest_possible_pfn[ZONE_NORMAL] < arch_zone_highest_possible_pfn[ZONE_NORMAL]
                     ? ZONE_NORMAL : -1;
  unsigned long totalpages = early_calculate_totalpages();

  if (mirrored_kernelcore) {
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
      if (!memblock_is_mirror(&memblock.memory.regions[i])) {
        printk(KERN_WARNING "This configuration results in unmirrored kernel memory.");
        break;
      }
    }
    return;
  }

  if (required_movablecore) {
    required_movablecore = (required_movablecore + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
    if (required_movablecore > totalpages) required_movablecore = totalpages;
    unsigned long corepages = totalpages - required_movablecore;
    if (required_kernelcore < corepages) required_kernelcore = corepages;
  }
  if (!required_kernelcore || required_kernelcore >= totalpages || movable_zone < 0) return;

  unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
  unsigned long kernelcore_remaining = required_kernelcore;
  unsigned long start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
    if (start_pfn < zone_movable_pfn[nid]) start_pfn = zone_movable_pfn[nid];
    if (start_pfn >= end_pfn) continue;
    // Memory below the zone's possible range is kernel memory anyway.
    if (start_pfn < usable_startpfn) {
      unsigned long kernel_pages = (end_pfn < usable_startpfn ? end_pfn : usable_startpfn) - start_pfn;
      kernelcore_remaining -= kernel_pages < kernelcore_remaining ? kernel_pages : kernelcore_remaining;
      if (end_pfn <= usable_startpfn) {
        zone_movable_pfn[nid] = end_pfn;
        continue;
      }
      start_pfn = usable_startpfn;
    }
    unsigned long size_pages = end_pfn - start_pfn;
    if (size_pages > kernelcore_remaining) size_pages = kernelcore_remaining;
    zone_movable_pfn[nid] = start_pfn + size_pages;
    kernelcore_remaining -= size_pages;
    if (!kernelcore_remaining) break;
  }
  zone_movable_pfn[nid] = (zone_movable_pfn[nid] + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
}

// Movable runs from its start to the end of the node (within the zone it is taken from); a
// Normal range that begins there is empty.
static void adjust_zone_range_for_zone_movable(int nid, int zone_type, unsigned long node_end_pfn,
                                               unsigned long *zone_start_pfn,
                                               unsigned long *zone_end_pfn) {
  if (!zone_movable_pfn[nid]) return;
  if (zone_type == ZONE_MOVABLE) {
    *zone_start_pfn = zone_movable_pfn[nid];
    unsigned long high = arch_zone_highest_possible_pfn[movable_zone];
    *zone_end_pfn = node_end_pfn < high ? node_end_pfn : high;
  } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
    *zone_start_pfn = *zone_end_pfn;
  }
}

static unsigned long zone_spanned_pages_in_node(int nid, int zone_type, unsigned long node_start_pfn,
                                                unsigned long node_end_pfn,
                                                unsigned long *zone_start_pfn,
                                                unsigned long *zone_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  *zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
  *zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
  adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);
  if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn) return 0;
  if (*zone_end_pfn > node_end_pfn) *zone_end_pfn = node_end_pfn;
  if (*zone_start_pfn < node_start_pfn) *zone_start_pfn = node_start_pfn;
  return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long zone_absent_pages_in_node(int nid, int zone_type, unsigned long node_start_pfn,
                                               unsigned long node_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
  unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
  unsigned long zone_start_pfn = clamp_pfn(node_start_pfn, zone_low, zone_high);
  unsigned long zone_end_pfn = clamp_pfn(node_end_pfn, zone_low, zone_high);
  adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
  unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
  // Normal spans the Movable part too, but none of it is Normal's.
  if (zone_movable_pfn[nid] && zone_type == ZONE_NORMAL) nr_absent += node_end_pfn - zone_movable_pfn[nid];
  return nr_absent;
}

static void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
                                      unsigned long node_end_pfn) {
  unsigned long totalpages = 0, realtotalpages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
    unsigned long size = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn,
                                                    &zone_start_pfn, &zone_end_pfn);
    unsigned long real_size = size ? size - zone_absent_pages_in_node(pgdat->node_id, i, node_start_pfn,
                                                                      node_end_pfn)
                                   : 0;
    zone->zone_start_pfn = size ? zone_start_pfn : 0;
    zone->spanned_pages = size;
    zone->present_pages = real_size;
    totalpages += size;
    realtotalpages += real_size;
  }
  pgdat->node_spanned_pages = totalpages;
  pgdat->node_present_pages = realtotalpages;
  printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// Pages the zone's page records take; a zone with large holes is sized by its present pages.
static unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages) {
  unsigned long pages = spanned_pages;
  if (spanned_pages > present_pages + (present_pages >> 4)) pages = present_pages;
  return PFN_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

// The per-CPU batch for a zone of `managed` pages: about a quarter of a thousandth of it, capped
// at 512 KB, shaped to (power of two + half) - 1.
static unsigned int zone_batchsize(const struct zone *zone) {
  unsigned long batch = zone->managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1) batch = 1;
  unsigned long n = batch + batch / 2;
  return (unsigned int)((1ul << ilog2(n)) - 1);
}

// ---- Page records and pageblocks ----

static inline u32 *get_pageblock_bitmap(unsigned long pfn) {
  return reinterpret_cast<u32 *>(__pfn_to_section(pfn)->pageblock_flags);
}

// Bit position of the frame's pageblock group inside its section's usage map.
static inline unsigned long pfn_to_bitidx(unsigned long pfn) {
  pfn &= PAGES_PER_SECTION - 1;
  return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

unsigned long get_pfnblock_flags_mask(struct page *, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask) {
  const u32 *bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long word_bitidx = bitidx / 32;
  bitidx &= 31;
  u32 word = READ_ONCE(bitmap[word_bitidx]);
  bitidx += end_bitidx;
  return (word >> (32 - bitidx - 1)) & mask;
}

// Groups are counted from the most significant end of each word. The word is updated by
// compare-and-exchange so that writers to neighbouring pageblocks never lose an update.
void set_pfnblock_flags_mask(struct page *, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask) {
  u32 *bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long word_bitidx = bitidx / 32;
  bitidx &= 31;
  bitidx += end_bitidx;
  u32 m = (u32)mask << (32 - bitidx - 1);
  u32 f = (u32)flags << (32 - bitidx - 1);
  u32 word = READ_ONCE(bitmap[word_bitidx]);
  for (;;) {
    u32 old_word = cmpxchg(&bitmap[word_bitidx], word, (word & ~m) | f);
    if (old_word == word) break;
    word = old_word;
  }
}

void set_pageblock_migratetype(struct page *page, int migratetype) {
  if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES) migratetype = MIGRATE_UNMOVABLE;
  set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end,
                          MIGRATETYPE_MASK);
}

static void __init_single_page(struct page *page, unsigned long pfn, enum zone_type zone) {
  set_page_zone(page, zone);
  set_page_section(page, pfn_to_section_nr(pfn));
  init_page_count(page);
  page_mapcount_reset(page);
  INIT_LIST_HEAD(&page->lru);
}

void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      enum memmap_context context) {
  unsigned long end_pfn = start_pfn + size;
  if (highest_memmap_pfn < end_pfn - 1) highest_memmap_pfn = end_pfn - 1;
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
    if (context == MEMMAP_EARLY) {
      if (!pfn_valid(pfn)) continue;
      // Frames of the Movable zone lie inside Normal's span; Movable initialises them.
      if (!mirrored_kernelcore && zone_movable_pfn[nid] && zone == ZONE_NORMAL &&
          pfn >= zone_movable_pfn[nid])
        continue;
    }
    struct page *page = pfn_to_page(pfn);
    __init_single_page(page, pfn, (enum zone_type)zone);
    if (!(pfn & (pageblock_nr_pages - 1))) set_pageblock_migratetype(page, MIGRATE_MOVABLE);
  }
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) {
  unsigned long start_pfn = PFN_DOWN(start);
  unsigned long end_pfn = PFN_UP((unsigned long)end);
  for (; start_pfn < end_pfn; start_pfn++) {
    if (!pfn_valid(start_pfn)) continue;
    struct page *page = pfn_to_page(start_pfn);
    INIT_LIST_HEAD(&page->lru);
    SetPageReserved(page);
  }
}

void __free_pages_bootmem(struct page *page, unsigned long, unsigned int order) {
  unsigned int nr_pages = 1u << order;
  struct page *p = page;
  for (unsigned int i = 0; i < nr_pages; i++, p++) {
    __ClearPageReserved(p);
    set_page_count(p, 0);
  }
  page_zone(page)->managed_pages += nr_pages;
  set_page_count(page, 1);
  __free_pages(page, order);
}

// ---- Zones ----

static unsigned long wait_table_hash_nr_entries(unsigned long pages) {
  unsigned long size = 1;
  pages /= PAGES_PER_WAITQUEUE;
  while (size < pages) size <<= 1;
  if (size > MAX_WAIT_TABLE_ENTRIES) size = MAX_WAIT_TABLE_ENTRIES;
  return size < 4 ? 4 : size;
}

int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages) {
  zone->wait_table_hash_nr_entries = wait_table_hash_nr_entries(zone_size_pages);
  zone->wait_table_bits = (unsigned long)ilog2(zone->wait_table_hash_nr_entries);
  unsigned long alloc_size = zone->wait_table_hash_nr_entries * sizeof(wait_queue_head_t);
  if (!slab_is_available())
    zone->wait_table = static_cast<wait_queue_head_t *>(__alloc_bootmem_node_nopanic(
        zone->zone_pgdat->node_id, alloc_size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  else
    zone->wait_table = static_cast<wait_queue_head_t *>(vmalloc(alloc_size));
  if (!zone->wait_table) return -ENOMEM;
  for (unsigned long i = 0; i < zone->wait_table_hash_nr_entries; i++)
    __init_waitqueue_head(&zone->wait_table[i], "zone->wait_table + i", nullptr);
  return 0;
}

static void zone_init_free_lists(struct zone *zone) {
  for (auto &area : zone->free_area) {
    for (auto &list : area.free_list) INIT_LIST_HEAD(&list);
    area.nr_free = 0;
  }
}

int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size) {
  int ret = zone_wait_table_init(zone, size);
  if (ret) return ret;
  zone->zone_pgdat->nr_zones = zone_idx(zone) + 1;
  zone->zone_start_pfn = zone_start_pfn;
  zone_init_free_lists(zone);
  return 0;
}

static void free_area_init_core(struct pglist_data *pgdat) {
  int nid = pgdat->node_id;
  __init_waitqueue_head(&pgdat->kswapd_wait, "&pgdat->kswapd_wait", nullptr);
  __init_waitqueue_head(&pgdat->pfmemalloc_wait, "&pgdat->pfmemalloc_wait", nullptr);
  spin_lock_init(&pgdat->lru_lock);
  for (auto &list : pgdat->lruvec.lists) INIT_LIST_HEAD(&list);

  for (int j = 0; j < MAX_NR_ZONES; j++) {
    struct zone *zone = &pgdat->node_zones[j];
    unsigned long size = zone->spanned_pages;
    unsigned long freesize = zone->present_pages;
    unsigned long memmap_pages = calc_memmap_size(size, freesize);
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages)
        printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
      printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
             freesize);
    }
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;

    // An estimate until boot memory is released and counted page by page.
    zone->managed_pages = freesize;
    zone->name = zone_names[j];
    zone->zone_pgdat = pgdat;
    spin_lock_init(&zone->lock);
    zone->pageset = &boot_pageset;
    if (populated_zone(zone))
      printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
             zone_batchsize(zone));
    if (!size) continue;
    BUG_ON(init_currently_empty_zone(zone, zone->zone_start_pfn, size));
    memmap_init_zone(size, nid, j, zone->zone_start_pfn, MEMMAP_EARLY);
  }
}

void free_area_init_node(int nid, unsigned long *, unsigned long node_start_pfn, unsigned long *) {
  struct pglist_data *pgdat = NODE_DATA(nid);
  unsigned long start_pfn = 0, end_pfn = 0;
  WARN_ON(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
  pgdat->node_id = nid;
  pgdat->node_start_pfn = node_start_pfn;
  pgdat->per_cpu_nodestats = nullptr;
  get_pfn_range_for_nid((unsigned)nid, &start_pfn, &end_pfn);
  printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid,
         (unsigned long long)start_pfn << PAGE_SHIFT,
         end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0ull);
  calculate_node_totalpages(pgdat, start_pfn, end_pfn);
  free_area_init_core(pgdat);
}

void free_area_init(unsigned long *zones_size) { free_area_init_node(0, zones_size, 0, nullptr); }

void free_area_init_nodes(unsigned long *max_zone_pfn) {
  unsigned long start_pfn, end_pfn;
  int i, nid;

  memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
  memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
  start_pfn = find_min_pfn_with_active_regions();
  end_pfn = max_zone_pfn[ZONE_NORMAL] > start_pfn ? max_zone_pfn[ZONE_NORMAL] : start_pfn;
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = end_pfn;

  memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
  find_zone_movable_pfns_for_nodes();

  printk(KERN_INFO "Zone ranges:\n");
  printk(KERN_INFO "  %-8s ", zone_names[ZONE_NORMAL]);
  if (arch_zone_lowest_possible_pfn[ZONE_NORMAL] == arch_zone_highest_possible_pfn[ZONE_NORMAL])
    printk(KERN_CONT "empty\n");
  else
    printk(KERN_CONT "[mem %#018Lx-%#018Lx]\n",
           (unsigned long long)arch_zone_lowest_possible_pfn[ZONE_NORMAL] << PAGE_SHIFT,
           ((unsigned long long)arch_zone_highest_possible_pfn[ZONE_NORMAL] << PAGE_SHIFT) - 1);

  printk(KERN_INFO "Movable zone start for each node\n");
  for (i = 0; i < MAX_NUMNODES; i++)
    if (zone_movable_pfn[i])
      printk(KERN_INFO "  Node %d: %#018Lx\n", i, (unsigned long long)zone_movable_pfn[i] << PAGE_SHIFT);

  printk(KERN_INFO "Early memory node ranges\n");
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
    printk(KERN_INFO "  node %3d: [mem %#018Lx-%#018Lx]\n", nid,
           (unsigned long long)start_pfn << PAGE_SHIFT, ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);

  free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

// ---- Zonelists ----

static void build_zonelists(struct pglist_data *pgdat) {
  struct zonelist *zonelist = &pgdat->node_zonelists[0];
  int nr = 0;
  for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
    struct zone *zone = &pgdat->node_zones[zone_type];
    if (!managed_zone(zone)) continue;
    zonelist->_zonerefs[nr].zone = zone;
    zonelist->_zonerefs[nr].zone_idx = zone_type;
    nr++;
  }
  zonelist->_zonerefs[nr].zone = nullptr;
  zonelist->_zonerefs[nr].zone_idx = 0;
}

static void setup_boot_pageset(struct per_cpu_pageset *p) {
  memset(p, 0, sizeof(*p));
  for (auto &list : p->pcp.lists) INIT_LIST_HEAD(&list);
  p->pcp.high = 0;
  p->pcp.batch = 1;
}

// Pages above the high watermark in the zones of the zonelist up to `offset`.
static unsigned long nr_free_zone_pages(int offset) {
  unsigned long sum = 0;
  for (const struct zoneref *z = contig_page_data.node_zonelists[0]._zonerefs; z->zone; z++) {
    if (z->zone_idx > offset) continue;
    unsigned long size = z->zone->managed_pages;
    unsigned long high = z->zone->watermark[WMARK_HIGH];
    if (size > high) sum += size - high;
  }
  return sum;
}

unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(ZONE_MOVABLE); }

void build_all_zonelists(struct pglist_data *, struct zone *) {
  current_zonelist_order = ZONELIST_ORDER_ZONE;
  // VX_STANDIN(kernel): rebuilding after boot goes through stop_machine, which does not exist
  // yet; only the boot-time build has a caller, and it runs with one CPU.
  build_zonelists(&contig_page_data);
  for (int cpu = 0; cpu < NR_CPUS; cpu++) setup_boot_pageset(&per_cpu(boot_pageset, cpu));

  vm_total_pages = nr_free_pagecache_pages();
  // Too few pages to fill one pageblock of each type: group nothing.
  page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
  printk(KERN_INFO "Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
         zonelist_order_name[current_zonelist_order], page_group_by_mobility_disabled ? "off" : "on",
         (long)vm_total_pages);
}

// The first valid page of [start_pfn, end_pfn) if both ends are valid and in `zone`.
static struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
                                            struct zone *zone) {
  end_pfn--;
  if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn)) return nullptr;
  struct page *start_page = pfn_to_page(start_pfn);
  if (page_zone(start_page) != zone) return nullptr;
  if (!zone_id_equal(start_page, pfn_to_page(end_pfn))) return nullptr;
  return start_page;
}

static void set_zone_contiguous(struct zone *zone) {
  unsigned long block_start_pfn = zone->zone_start_pfn;
  unsigned long block_end_pfn = (block_start_pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);
  for (; block_start_pfn < zone_end_pfn(zone);
       block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
    if (block_end_pfn > zone_end_pfn(zone)) block_end_pfn = zone_end_pfn(zone);
    if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone)) return;
  }
  zone->contiguous = true;
}

void clear_zone_contiguous(struct zone *zone) { zone->contiguous = false; }

void page_alloc_init_late() {
  for (struct zone &zone : contig_page_data.node_zones)
    if (populated_zone(&zone)) set_zone_contiguous(&zone);
}

// ---- Memory returned after boot ----

void adjust_managed_page_count(struct page *page, long count) {
  spin_guard guard(&managed_page_count_lock);
  page_zone(page)->managed_pages += count;
  totalram_pages += count;
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s) {
  uintptr_t first = ((uintptr_t)start + PAGE_SIZE - 1) & PAGE_MASK;
  uintptr_t last = (uintptr_t)end & PAGE_MASK;
  unsigned long pages = 0;
  for (uintptr_t pos = first; pos < last; pos += PAGE_SIZE, pages++) {
    // A poison outside 0-255 (-1) leaves the contents alone.
    if ((unsigned int)poison <= 0xFF) memset((void *)pos, poison, PAGE_SIZE);
    struct page *page = virt_to_page((void *)pos);
    ClearPageReserved(page);
    init_page_count(page);
    __free_pages(page, 0);
    adjust_managed_page_count(page, 1);
  }
  if (pages && s)
    printk(KERN_INFO "Freeing %s memory: %ldK (%p - %p)\n", s, (long)(pages << (PAGE_SHIFT - 10)),
           (void *)first, (void *)last);
  return pages;
}

// ---- Boot-time hash tables ----

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit) {
  unsigned long long max = high_limit;
  void *table = nullptr;

  // By default one bucket per 2^scale bytes of kernel memory, counted in whole megabytes.
  if (!numentries) {
    numentries = nr_kernel_pages;
    numentries = (numentries + (1ul << (20 - PAGE_SHIFT)) - 1) & ~((1ul << (20 - PAGE_SHIFT)) - 1);
    if (scale > PAGE_SHIFT)
      numentries >>= (scale - PAGE_SHIFT);
    else
      numentries <<= (PAGE_SHIFT - scale);
    if (flags & HASH_SMALL) {
      WARN_ON(!(flags & HASH_EARLY));
      if (!(numentries >> *_hash_shift)) numentries = 1ul << *_hash_shift;
    } else if (numentries * bucketsize < PAGE_SIZE) {
      numentries = PAGE_SIZE / bucketsize;
    }
  }
  numentries = roundup_pow_of_two(numentries);

  // At most a sixteenth of memory.
  if (max == 0) max = (((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4) / bucketsize;
  if (max > 0x80000000ull) max = 0x80000000ull;
  if (numentries < low_limit) numentries = low_limit;
  if (numentries > max) numentries = (unsigned long)max;

  unsigned long log2qty = (unsigned long)ilog2(numentries);
  unsigned long size;
  do {
    size = bucketsize << log2qty;
    if (flags & HASH_EARLY)
      table = __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    else if (order_base_2(PFN_ALIGN(size) >> PAGE_SHIFT) < MAX_ORDER)
      table = alloc_pages_exact(size, GFP_ATOMIC);
  } while (!table && size > PAGE_SIZE && --log2qty);

  if (!table) panic("Failed to allocate %s hash table\n", tablename);

  printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename,
         (long)(1ul << log2qty), ilog2(size) - PAGE_SHIFT, size);
  if (_hash_shift) *_hash_shift = (unsigned int)log2qty;
  if (_hash_mask) *_hash_mask = (1u << log2qty) - 1;
  return table;
}
