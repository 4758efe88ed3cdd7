// The page allocator's core. Zone set-up at boot: the node `contig_page_data` and its zones are
// sized from the memblock map and the "kernelcore"/"movablecore" options, their page records and
// wait tables initialised and the zonelist built; boot memory enters the buddy lists through
// `__free_pages_bootmem`. The buddy allocator: freeing with merging, smallest-first removal with
// splitting, fallback to other migrate types with pageblock take-over, the HighAtomic reserve,
// compound pages, exact-size allocations, and the checks made on every page entering or leaving
// the lists with the bad-page report. Also here: pageblock migrate types, the boot-time hash
// tables and the managed-page adjustments of memory returned after boot.
#include <vorex/sched.h>
#include <vorex/bitops.h>
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/cmdline.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmdebug.h>
#include <vorex/mmzone.h>
#include <vorex/moduleparam.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/vmstat.h>

#include "internal.h"

// Alignment requested from the boot allocator for the zone wait tables and for boot-time hash
// tables taken with HASH_EARLY.
#define SMP_CACHE_BYTES 64
// One wait-queue head per 256 frames of a zone.
#define PAGES_PER_WAITQUEUE 256
// Upper bound on a zone's wait-table heads, however large the zone; wait_table_hash_nr_entries
// also keeps at least 4.
#define MAX_WAIT_TABLE_ENTRIES 4096

// The single node of this system: every zone set-up step, the zonelist build and
// nr_free_zone_pages work on it. Its boot-memory data is the first bootmem_node_data entry.
struct pglist_data contig_page_data = {.bdata = &bootmem_node_data[0]};
// Indexed by zone type, in the order of node_zones; used for boot log lines and stored in each
// zone's name.
const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
// Indexed by current_zonelist_order, which build_all_zonelists always sets to ZONELIST_ORDER_ZONE.
static const char *const zonelist_order_name[3] = {"Default", "Node", "Zone"};
#define ZONELIST_ORDER_ZONE 2

unsigned long totalram_pages;
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long vm_total_pages;
unsigned long highest_memmap_pfn;
// Set by build_all_zonelists on small machines. While nonzero, set_pageblock_migratetype folds the
// per-CPU types into Unmovable and every fallback may take over the pageblock it comes from.
int page_group_by_mobility_disabled;
int current_zonelist_order;
// The zone that Movable is carved from: ZONE_NORMAL when Normal's possible range is non-empty,
// else -1, which stops the Movable computation.
int movable_zone;
// Set by "kernelcore=mirror". The Movable computation then returns before setting any start, and
// memmap_init_zone skips no Normal frames.
bool mirrored_kernelcore;
// Pages taken from zone 0's managed estimate for DMA; nothing sets it in this system.
static unsigned long dma_reserve;

// Filled by free_area_init_nodes. Only ZONE_NORMAL gets a non-empty range; Movable's bounds come
// from zone_movable_pfn instead.
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
// First frame of each node's Movable zone, or 0 for no Movable zone.
// find_zone_movable_pfns_for_nodes also uses it as its running cursor, so it must be zeroed before
// that runs.
static unsigned long zone_movable_pfn[MAX_NUMNODES];
// Both counts are in pages, parsed from the boot options; find_zone_movable_pfns_for_nodes may
// round or raise them.
static unsigned long required_kernelcore;
static unsigned long required_movablecore;

// Every zone's per-CPU page cache until per-CPU memory exists: high 0 and batch 1, so every page
// freed into it goes straight on to the buddy lists.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

// Keeps a zone's managed_pages and totalram_pages moving together when adjust_managed_page_count
// runs on several CPUs.
static DEFINE_SPINLOCK(managed_page_count_lock);

// ---- Boot options ----

static int cmdline_parse_core(char *p, unsigned long *core) {
  // An option given without a value is rejected and leaves *core unchanged.
  if (!p) return -EINVAL;
  // memparse reads a number with an optional size suffix, so "512M" gives bytes and the shift
  // below turns them into whole pages, dropping any partial page.
  unsigned long long coremem = memparse(p, &p);
  unsigned long long pages = coremem >> PAGE_SHIFT;
  // Only warns when the page count needs more than 32 bits; the value is stored anyway.
  WARN_ON(pages > 0xffffffffull);
  *core = (unsigned long)pages;
  return 0;
}

// "kernelcore=SIZE": memory kept for unmovable allocations; "mirror": only mirrored memory.
int __init cmdline_parse_kernelcore(char *p) {
  // Only the exact word "mirror" selects mirrored mode; any other text is parsed as a size.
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
  // The cache is shared by every caller, so the lock keeps its three values consistent with one
  // another.
  static DEFINE_SPINLOCK(early_pfn_lock);
  static unsigned long last_start_pfn, last_end_pfn;
  static int last_nid;
  spin_guard guard(&early_pfn_lock);
  // A hit in the remembered range skips the memblock search.
  if (last_start_pfn <= pfn && pfn < last_end_pfn) return last_nid;
  unsigned long start_pfn, end_pfn;
  int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
  // A frame outside every memblock range is given node 0 and leaves the cache as it was.
  if (nid == -1) return 0;
  last_start_pfn = start_pfn;
  last_end_pfn = end_pfn;
  last_nid = nid;
  return nid;
}

// Lowest start and highest end over the node's memblock ranges, so holes between ranges fall
// inside the result. With no ranges, start stays at ~0 and is reset below, giving the empty range
// [0, 0).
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

// Starts from the whole range and subtracts each memblock range clamped into it. Example: range
// [100, 200) and memory [50, 120) and [150, 300) clamp to [100, 120) and [150, 200), so 100 - 20 -
// 50 = 30 frames are absent. A memory range wholly outside clamps to zero length and subtracts
// nothing.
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

// MAX_NUMNODES as the node asks for the ranges of all nodes.
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn) {
  return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

// Returns 0 with a warning when the node has no memory range.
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

// Each range is cut at max_low_pfn; a range wholly above it becomes empty and is skipped. The rest
// is handed to the boot allocator of the range's own node, in bytes.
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
  // Counts present frames only: holes between ranges are not included.
  unsigned long totalpages = 0, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
    totalpages += end_pfn - start_pfn;
  return totalpages;
}

// Where the Movable zone starts: after the first `required_kernelcore` pages of node 0's memory
// (at least all but "movablecore" of it), rounded up to a whole largest block. The kernel runs
// from the lowest memory range (its image, the memory map and every boot allocation lie there),
// so that range is never movable: a smaller kernel core is raised to it, and a request that
// leaves nothing movable above it is reported and ignored.
static void find_zone_movable_pfns_for_nodes() {
  // Only node 0 is considered: the system has a single node.
  const int nid = 0;
  movable_zone = arch_zone_lowest_possible_pfn[ZONE_NORMAL] < arch_zone_highest_possible_pfn[ZONE_NORMAL]
                     ? ZONE_NORMAL : -1;
  unsigned long totalpages = early_calculate_totalpages();

  // In mirrored mode the only action is a warning when any memory region is unmirrored. No Movable
  // start is computed, so zone_movable_pfn stays 0.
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
    // Rounded up to whole largest blocks. Example with MAX_ORDER_NR_PAGES of 1024: 3000 pages
    // become 3072, and with 65536 pages in all the core is at least 65536 - 3072 = 62464 pages.
    required_movablecore = (required_movablecore + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
    if (required_movablecore > totalpages) required_movablecore = totalpages;
    unsigned long corepages = totalpages - required_movablecore;
    // When both options are given, the larger kernel core wins.
    if (required_kernelcore < corepages) required_kernelcore = corepages;
    // Only reached when movablecore took all memory and no kernelcore was given.
    if (!required_kernelcore) {
      printk(KERN_WARNING "Movable zone: movablecore of %luK leaves no memory to the kernel, ignored\n",
             required_movablecore << (PAGE_SHIFT - 10));
      return;
    }
  }
  // Nothing to place when no core is asked for, when the core covers all memory, or when Normal
  // has no range to carve from.
  if (!required_kernelcore || required_kernelcore >= totalpages || movable_zone < 0) return;

  unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
  unsigned long kernelcore_remaining = required_kernelcore;
  unsigned long start_pfn, end_pfn;
  unsigned long kernel_bank_start = 0, kernel_bank_end = 0;
  int i;
  // The walk runs in ascending order; the first range seen is remembered as the kernel's bank.
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
    if (!kernel_bank_end) {
      kernel_bank_start = start_pfn;
      kernel_bank_end = end_pfn;
    }
    // Frames below the cursor already count as kernel memory.
    if (start_pfn < zone_movable_pfn[nid]) start_pfn = zone_movable_pfn[nid];
    if (start_pfn >= end_pfn) continue;
    // Memory below the zone's possible range is kernel memory anyway.
    if (start_pfn < usable_startpfn) {
      unsigned long kernel_pages = (end_pfn < usable_startpfn ? end_pfn : usable_startpfn) - start_pfn;
      // Capped at what remains so the unsigned count cannot wrap below zero.
      kernelcore_remaining -= kernel_pages < kernelcore_remaining ? kernel_pages : kernelcore_remaining;
      if (end_pfn <= usable_startpfn) {
        zone_movable_pfn[nid] = end_pfn;
        continue;
      }
      start_pfn = usable_startpfn;
    }
    unsigned long size_pages = end_pfn - start_pfn;
    // The range gives as much as the core still needs; the cursor ends at the last frame handed to
    // the kernel.
    if (size_pages > kernelcore_remaining) size_pages = kernelcore_remaining;
    zone_movable_pfn[nid] = start_pfn + size_pages;
    kernelcore_remaining -= size_pages;
    if (!kernelcore_remaining) break;
  }

  unsigned long node_start_pfn, node_end_pfn;
  get_pfn_range_for_nid(nid, &node_start_pfn, &node_end_pfn);
  // A cursor that stopped inside the first range would make part of the kernel's own memory
  // movable.
  if (zone_movable_pfn[nid] < kernel_bank_end) {
    unsigned long bank_kb = (kernel_bank_end - kernel_bank_start) << (PAGE_SHIFT - 10);
    // The kernel's bank reaches the end of the node, so nothing could be movable above it; the
    // request is dropped by clearing the start.
    if (kernel_bank_end >= node_end_pfn) {
      printk(KERN_WARNING "Movable zone: kernel core of %luK cannot be met: the kernel's own %luK "
             "is all the memory, ignored\n", required_kernelcore << (PAGE_SHIFT - 10), bank_kb);
      zone_movable_pfn[nid] = 0;
      return;
    }
    printk(KERN_WARNING "Movable zone: kernel core of %luK raised to the kernel's own %luK\n",
           required_kernelcore << (PAGE_SHIFT - 10), bank_kb);
    zone_movable_pfn[nid] = kernel_bank_end;
  }
  // Rounded up to a largest-block boundary. Example with 1024: a cursor at 62500 becomes 63488.
  zone_movable_pfn[nid] = (zone_movable_pfn[nid] + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
  // Rounded up past the last frame, the zone would hold nothing.
  if (zone_movable_pfn[nid] >= node_end_pfn) zone_movable_pfn[nid] = 0;
}

// Movable runs from its start to the end of the node (within the zone it is taken from); a
// Normal range that begins there is empty.
static void adjust_zone_range_for_zone_movable(int nid, int zone_type, unsigned long node_end_pfn,
                                               unsigned long *zone_start_pfn,
                                               unsigned long *zone_end_pfn) {
  // With no Movable start the zone ranges are left as the architecture gave them.
  if (!zone_movable_pfn[nid]) return;
  // Movable runs from its start to the node's end, capped by the highest frame of the zone it is
  // carved from.
  if (zone_type == ZONE_MOVABLE) {
    *zone_start_pfn = zone_movable_pfn[nid];
    unsigned long high = arch_zone_highest_possible_pfn[movable_zone];
    *zone_end_pfn = node_end_pfn < high ? node_end_pfn : high;
  } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
    *zone_start_pfn = *zone_end_pfn;
  }
}

// The zone's possible range, adjusted for Movable and intersected with the node's range. A node of
// [0, 0) has no memory, and 0 is returned before any bound is written.
static unsigned long zone_spanned_pages_in_node(int nid, int zone_type, unsigned long node_start_pfn,
                                                unsigned long node_end_pfn,
                                                unsigned long *zone_start_pfn,
                                                unsigned long *zone_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  *zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
  *zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
  adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);
  // No overlap with the node: the zone spans nothing.
  if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn) return 0;
  if (*zone_end_pfn > node_end_pfn) *zone_end_pfn = node_end_pfn;
  if (*zone_start_pfn < node_start_pfn) *zone_start_pfn = node_start_pfn;
  return *zone_end_pfn - *zone_start_pfn;
}

// Absent frames inside the zone's span, measured over the same clamped and Movable-adjusted range
// as the span.
static unsigned long zone_absent_pages_in_node(int nid, int zone_type, unsigned long node_start_pfn,
                                               unsigned long node_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
  unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
  unsigned long zone_start_pfn = clamp_pfn(node_start_pfn, zone_low, zone_high);
  unsigned long zone_end_pfn = clamp_pfn(node_end_pfn, zone_low, zone_high);
  adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
  // Normal spans the Movable part too, but none of it is Normal's: from the Movable start on every
  // frame is absent, hole or not, so a hole there is not counted twice.
  unsigned long split = zone_end_pfn;
  if (zone_movable_pfn[nid] && zone_type == ZONE_NORMAL)
    split = clamp_pfn(zone_movable_pfn[nid], zone_start_pfn, zone_end_pfn);
  // Example: Normal spans [0, 1000), Movable starts at 600, and there is a hole at [100, 150).
  // Absent is 50 below 600 plus all 400 above, so 450, and Normal's present count is 1000 - 450 =
  // 550. Movable counts its own holes over [600, 1000).
  return __absent_pages_in_range(nid, zone_start_pfn, split) + (zone_end_pfn - split);
}

// Fills each zone's start, spanned and present counts and the node's totals. A zone that spans
// nothing gets start 0.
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
  // Example: 1000 spanned frames and 900 present. 900 + 56 = 956 is below 1000, so the records are
  // sized for 900 frames: 900 times sizeof(struct page), rounded up to whole pages.
  unsigned long pages = spanned_pages;
  if (spanned_pages > present_pages + (present_pages >> 4)) pages = present_pages;
  return PFN_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

// ---- Page records and pageblocks ----

static inline u32 *get_pageblock_bitmap(unsigned long pfn) {
  // Each memory section keeps its own pageblock usage map, read here as 32-bit words.
  return reinterpret_cast<u32 *>(__pfn_to_section(pfn)->pageblock_flags);
}

// Bit position of the frame's pageblock group inside its section's usage map.
static inline unsigned long pfn_to_bitidx(unsigned long pfn) {
  // The frame's offset within its section, turned into its pageblock's number and then into that
  // group's first bit. Sections begin on pageblock boundaries, so the low frame bits never
  // straddle two groups.
  pfn &= PAGES_PER_SECTION - 1;
  return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// end_bitidx is the last bit of the field inside the group, counted from the group's first bit.
// Example: a group at bit 4 of its word and an end_bitidx of 2 shift the word right by 32 - 6 - 1
// = 25, and the mask then picks the field's bits. The page argument is not used; only pfn locates
// the group.
unsigned long get_pfnblock_flags_mask(const struct page *, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask) {
  const u32 *bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long word_bitidx = bitidx / 32;
  bitidx &= 31;
  // One load: writers only change the word by compare-and-exchange.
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
  // On a lost race the current word is taken from cmpxchg's return and the update is retried on
  // it, so bits of other pageblocks written meanwhile are kept.
  for (;;) {
    u32 old_word = cmpxchg(&bitmap[word_bitidx], word, (word & ~m) | f);
    if (old_word == word) break;
    word = old_word;
  }
}

void set_pageblock_migratetype(struct page *page, int migratetype) {
  // Types below MIGRATE_PCPTYPES all become Unmovable while mobility grouping is off. HighAtomic
  // and the types above it are stored as given.
  if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES) migratetype = MIGRATE_UNMOVABLE;
  set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end,
                          MIGRATETYPE_MASK);
}

// Gives one frame record its zone and section, a fresh reference count, an empty map count and an
// empty lru list.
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
  // Tracks the highest frame that has a record, over every call.
  if (highest_memmap_pfn < end_pfn - 1) highest_memmap_pfn = end_pfn - 1;
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
    // Early (boot) initialisation skips frames that have no record. Other contexts initialise
    // every frame in the range.
    if (context == MEMMAP_EARLY) {
      if (!pfn_valid(pfn)) continue;
      // Frames of the Movable zone lie inside Normal's span; Movable initialises them.
      if (!mirrored_kernelcore && zone_movable_pfn[nid] && zone == ZONE_NORMAL &&
          pfn >= zone_movable_pfn[nid])
        continue;
    }
    struct page *page = pfn_to_page(pfn);
    __init_single_page(page, pfn, (enum zone_type)zone);
    // The type is stored once per pageblock, so only a block's first frame writes it; every block
    // starts as Movable.
    if (!(pfn & (pageblock_nr_pages - 1))) set_pageblock_migratetype(page, MIGRATE_MOVABLE);
  }
}

// The start is rounded down and the end up, so any frame the region touches is marked reserved.
// Frames without a record are skipped.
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

// Called with the whole block's records still reserved. Every frame is cleared and zeroed, the
// zone's managed count grows by the block, and the head's count is set to 1 so that the decrement
// in __free_pages reaches zero and frees the block at its order.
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
  // Example: a zone of 100000 frames needs 100000 / 256 = 390 heads, rounded up to 512. The result
  // is capped at 4096 and never below 4.
  unsigned long size = 1;
  pages /= PAGES_PER_WAITQUEUE;
  while (size < pages) size <<= 1;
  if (size > MAX_WAIT_TABLE_ENTRIES) size = MAX_WAIT_TABLE_ENTRIES;
  return size < 4 ? 4 : size;
}

int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages) {
  zone->wait_table_hash_nr_entries = wait_table_hash_nr_entries(zone_size_pages);
  // The entry count is a power of two, so this gives the hash width exactly.
  zone->wait_table_bits = (unsigned long)ilog2(zone->wait_table_hash_nr_entries);
  unsigned long alloc_size = zone->wait_table_hash_nr_entries * sizeof(wait_queue_head_t);
  // Before slab exists the table comes from boot memory; afterwards from vmalloc.
  if (!slab_is_available())
    zone->wait_table = static_cast<wait_queue_head_t *>(__alloc_bootmem_node_nopanic(
        zone->zone_pgdat->node_id, alloc_size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  else
    zone->wait_table = static_cast<wait_queue_head_t *>(vmalloc(alloc_size));
  // free_area_init_core treats this failure as fatal.
  if (!zone->wait_table) return -ENOMEM;
  for (unsigned long i = 0; i < zone->wait_table_hash_nr_entries; i++)
    __init_waitqueue_head(&zone->wait_table[i], "zone->wait_table + i", nullptr);
  return 0;
}

static void zone_init_free_lists(struct zone *zone) {
  // Every order's list of every migrate type starts empty, with a free count of zero.
  for (auto &area : zone->free_area) {
    for (auto &list : area.free_list) INIT_LIST_HEAD(&list);
    area.nr_free = 0;
  }
}

int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size) {
  int ret = zone_wait_table_init(zone, size);
  if (ret) return ret;
  // Zones are initialised in ascending index order, so after boot nr_zones is one past the highest
  // zone that spans frames.
  zone->zone_pgdat->nr_zones = zone_idx(zone) + 1;
  zone->zone_start_pfn = zone_start_pfn;
  zone_init_free_lists(zone);
  return 0;
}

// Runs after calculate_node_totalpages: it needs each zone's spanned and present counts and start
// frame.
static void free_area_init_core(struct pglist_data *pgdat) {
  int nid = pgdat->node_id;
  __init_waitqueue_head(&pgdat->kswapd_wait, "&pgdat->kswapd_wait", nullptr);
  __init_waitqueue_head(&pgdat->pfmemalloc_wait, "&pgdat->pfmemalloc_wait", nullptr);
  spin_lock_init(&pgdat->lru_lock);
  lruvec_init(&pgdat->lruvec);
  pgdat->lruvec.pgdat = pgdat;

  for (int j = 0; j < MAX_NR_ZONES; j++) {
    struct zone *zone = &pgdat->node_zones[j];
    unsigned long size = zone->spanned_pages;
    unsigned long freesize = zone->present_pages;
    unsigned long memmap_pages = calc_memmap_size(size, freesize);
    // The zone's frame records are taken out of its usable estimate. When they would exceed it,
    // only a warning is printed and the estimate is kept whole.
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages)
        printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
      printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
             freesize);
    }
    // The DMA reserve comes only out of zone 0, and only when the zone has more than the reserve
    // left.
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    // Both totals count every zone, Movable included; alloc_large_system_hash sizes its tables
    // from them.
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;

    // An estimate until boot memory is released and counted page by page.
    zone->managed_pages = freesize;
    zone->name = zone_names[j];
    zone->zone_pgdat = pgdat;
    spin_lock_init(&zone->lock);
    // Every zone shares the boot page set until per-CPU sets exist.
    zone->pageset = &boot_pageset;
    if (populated_zone(zone))
      printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
             zone_batchsize(zone));
    // A zone spanning nothing still gets its name, lock and page set, but no wait table and no
    // frame records.
    if (!size) continue;
    BUG_ON(init_currently_empty_zone(zone, zone->zone_start_pfn, size));
    memmap_init_zone(size, nid, j, zone->zone_start_pfn, MEMMAP_EARLY);
  }
}

// The zone-size arrays are ignored: every size comes from the memblock map. The warning fires when
// the node looks initialised already.
void free_area_init_node(int nid, unsigned long *, unsigned long node_start_pfn, unsigned long *) {
  struct pglist_data *pgdat = NODE_DATA(nid);
  unsigned long start_pfn = 0, end_pfn = 0;
  WARN_ON(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
  pgdat->node_id = nid;
  pgdat->node_start_pfn = node_start_pfn;
  pgdat->per_cpu_nodestats = nullptr;
  get_pfn_range_for_nid((unsigned)nid, &start_pfn, &end_pfn);
  // The end is printed inclusive; an empty node prints 0 for it.
  printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid,
         (unsigned long long)start_pfn << PAGE_SHIFT,
         end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0ull);
  calculate_node_totalpages(pgdat, start_pfn, end_pfn);
  free_area_init_core(pgdat);
}

// One node starting at frame 0, with the same memblock-derived sizes as free_area_init_nodes.
void free_area_init(unsigned long *zones_size) { free_area_init_node(0, zones_size, 0, nullptr); }

// The order matters: the architecture's zone bounds first, then the Movable start, which reads
// them, then the node set-up, which reads both.
void free_area_init_nodes(unsigned long *max_zone_pfn) {
  unsigned long start_pfn, end_pfn;
  int i, nid;

  memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
  memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
  start_pfn = find_min_pfn_with_active_regions();
  // The end is never below the start, so an empty Normal range has equal bounds; the log prints
  // "empty" for it and movable_zone becomes -1.
  end_pfn = max_zone_pfn[ZONE_NORMAL] > start_pfn ? max_zone_pfn[ZONE_NORMAL] : start_pfn;
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = end_pfn;

  // find_zone_movable_pfns_for_nodes starts its cursor from this value, so it must be zero first.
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

  // Node 0 is initialised from its lowest memory frame.
  free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

// ---- Zonelists ----

static void build_zonelists(struct pglist_data *pgdat) {
  // Zones go in from the highest type down, so Movable comes before Normal. Only zones with
  // managed pages are listed, and a null zone ends the list.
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

// Pages above the high watermark in the zones of the zonelist up to `offset`.
unsigned long nr_free_zone_pages(int offset) {
  // Example: a zone of 10000 managed pages with a high watermark of 200 adds 9800. A zone at or
  // below its watermark adds nothing, and zones above offset are skipped.
  unsigned long sum = 0;
  for (const struct zoneref *z = contig_page_data.node_zonelists[0]._zonerefs; z->zone; z++) {
    if (z->zone_idx > offset) continue;
    unsigned long size = z->zone->managed_pages;
    unsigned long high = z->zone->watermark[WMARK_HIGH];
    if (size > high) sum += size - high;
  }
  return sum;
}

// Page-cache allocations may use Movable as well as Normal; buffer allocations only Normal.
unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(ZONE_MOVABLE); }
unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }

void build_all_zonelists(struct pglist_data *, struct zone *) {
  // Only zone ordering exists, with one zonelist.
  current_zonelist_order = ZONELIST_ORDER_ZONE;
  // VX_STANDIN(kernel): rebuilding after boot goes through stop_machine, which does not exist
  // yet; only the boot-time build has a caller, and it runs with one CPU.
  build_zonelists(&contig_page_data);
  // Each CPU's boot page set is initialised after the zonelist is built.
  for (int cpu = 0; cpu < NR_CPUS; cpu++) pageset_init(&per_cpu(boot_pageset, cpu));

  vm_total_pages = nr_free_pagecache_pages();
  // Too few pages to fill one pageblock of each type: group nothing.
  page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
  // Total pages is the pagecache count over both zones, above their high watermarks.
  printk(KERN_INFO "Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
         zonelist_order_name[current_zonelist_order], page_group_by_mobility_disabled ? "off" : "on",
         (long)vm_total_pages);
}

// The first valid page of [start_pfn, end_pfn) if both ends are valid and in `zone`.
static struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
                                            struct zone *zone) {
  // The end is exclusive, so the last frame checked is end_pfn - 1.
  end_pfn--;
  if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn)) return nullptr;
  struct page *start_page = pfn_to_page(start_pfn);
  if (page_zone(start_page) != zone) return nullptr;
  // Only the two end frames are checked, not every frame between them.
  if (!zone_id_equal(start_page, pfn_to_page(end_pfn))) return nullptr;
  return start_page;
}

// The zone is marked contiguous only when every pageblock-sized piece has valid end frames in the
// zone; the first failure returns and leaves the flag unchanged. Example with 512-frame blocks: a
// zone starting at 100 checks [100, 512) first, then whole blocks, and the last piece is cut at
// the zone's end.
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

// Runs after boot memory is in the zones; only populated zones are checked.
void page_alloc_init_late() {
  for (struct zone &zone : contig_page_data.node_zones)
    if (populated_zone(&zone)) set_zone_contiguous(&zone);
}

// ---- Memory returned after boot ----

void adjust_managed_page_count(struct page *page, long count) {
  spin_guard guard(&managed_page_count_lock);
  // Count may be negative, to take pages back out of both totals.
  page_zone(page)->managed_pages += count;
  totalram_pages += count;
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s) {
  // Only whole pages inside [start, end) are freed: start rounds up and end rounds down. Example
  // with 4 KB pages: 0x1100 to 0x4800 frees 0x2000 and 0x3000, two pages.
  uintptr_t first = ((uintptr_t)start + PAGE_SIZE - 1) & PAGE_MASK;
  uintptr_t last = (uintptr_t)end & PAGE_MASK;
  unsigned long pages = 0;
  for (uintptr_t pos = first; pos < last; pos += PAGE_SIZE, pages++) {
    // A poison outside 0-255 (-1) leaves the contents alone.
    if ((unsigned int)poison <= 0xFF) memset((void *)pos, poison, PAGE_SIZE);
    struct page *page = virt_to_page((void *)pos);
    ClearPageReserved(page);
    // The record gets a fresh count so that the decrement in __free_pages reaches zero and frees
    // the page to the lists. The page is then counted as managed.
    init_page_count(page);
    __free_pages(page, 0);
    adjust_managed_page_count(page, 1);
  }
  // The message needs at least one page and a name; the count is returned either way.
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
  // A high_limit of 0 means no caller limit; a default of a sixteenth of memory is used then.
  unsigned long long max = high_limit;
  void *table = nullptr;

  // By default one bucket per 2^scale bytes of kernel memory, counted in whole megabytes.
  if (!numentries) {
    numentries = nr_kernel_pages;
    // Kernel pages rounded up to whole megabytes. Example with 4 KB pages: 1000 pages become 1024
    // (4 MB); a scale of 13 is one bucket per 8 KB, shifting right by 1 to give 512 entries.
    numentries = (numentries + (1ul << (20 - PAGE_SHIFT)) - 1) & ~((1ul << (20 - PAGE_SHIFT)) - 1);
    if (scale > PAGE_SHIFT)
      numentries >>= (scale - PAGE_SHIFT);
    else
      numentries <<= (PAGE_SHIFT - scale);
    // With HASH_SMALL the caller's *_hash_shift is read as a minimum: at least 2^shift entries.
    // Such tables must be early ones.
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
  // No table gets more than 2^31 entries.
  if (max > 0x80000000ull) max = 0x80000000ull;
  // The low limit is applied first, so when the two bounds conflict the maximum wins.
  if (numentries < low_limit) numentries = low_limit;
  if (numentries > max) numentries = (unsigned long)max;

  unsigned long log2qty = (unsigned long)ilog2(numentries);
  unsigned long size;
  // Each failure halves the table and tries again. A non-early table too large for one buddy block
  // is not tried at all and is simply halved. The loop stops at one page or at one entry.
  do {
    size = bucketsize << log2qty;
    if (flags & HASH_EARLY)
      table = __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    else if (order_base_2(PFN_ALIGN(size) >> PAGE_SHIFT) < MAX_ORDER)
      table = alloc_pages_exact(size, GFP_ATOMIC);
  } while (!table && size > PAGE_SIZE && --log2qty);

  // A table is required: failing at every size stops the boot.
  if (!table) panic("Failed to allocate %s hash table\n", tablename);

  printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename,
         (long)(1ul << log2qty), ilog2(size) - PAGE_SHIFT, size);
  // Both outputs are optional; the shift and mask describe the final, possibly halved, size.
  if (_hash_shift) *_hash_shift = (unsigned int)log2qty;
  if (_hash_mask) *_hash_mask = (1u << log2qty) - 1;
  return table;
}

// ---- checks and the bad-page report ----

namespace {

// The reporting task's command name (none natively, where no task runs).
const char *current_task_name() {
  // Natively no task runs, so current is null and an empty name is printed.
  struct task_struct *t = current;
  return t ? t->comm : "";
}

// Rate limit: 60 reports, then silence until 60 s after the first of them.
unsigned long bad_page_resume;
// bad_page_shown counts reports in the current window; bad_page_unshown counts reports dropped
// since that window filled.
unsigned long bad_page_shown;
unsigned long bad_page_unshown;

}  // namespace

void bad_page(struct page *page, const char *reason, unsigned long bad_flags) {
  // Example: the first report sets the resume time to now plus 60 s, and reports 1 to 60 are
  // printed. Later ones before that time are only counted. The first one after it prints the
  // dropped count, resets the window, and is printed as report 1 of the new one.
  if (bad_page_shown == 60) {
    if (time_before(jiffies, bad_page_resume)) {
      bad_page_unshown++;
      goto out;
    }
    if (bad_page_unshown) {
      printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_page_unshown);
      bad_page_unshown = 0;
    }
    bad_page_shown = 0;
  }
  if (bad_page_shown++ == 0) bad_page_resume = jiffies + 60 * HZ;

  printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_task_name(), page_to_pfn(page));
  __dump_page(page, reason);
  // Only the checked flags the page really carries are printed.
  bad_flags &= page->flags;
  if (bad_flags) printk(KERN_ALERT "bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
  print_modules();
  dump_stack();
out:
  // The page is left out of the lists for good; keep it from looking free.
  atomic_set(&page->page_map_count, -1);
  // Each bad page taints the kernel, printed or not.
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// The failed condition with the highest precedence names the fault (last match wins).
static void bad_page_for(struct page *page, bool at_free) {
  // Only called after page_expected_state failed, and its five tests are the same five conditions,
  // so a reason is always found. Example: a page with both a mapping and a nonzero count is
  // reported for its count, the later test.
  const char *reason = nullptr;
  unsigned long mask = at_free ? PAGE_FLAGS_CHECK_AT_FREE : PAGE_FLAGS_CHECK_AT_PREP;
  unsigned long bad_flags = 0;
  if (atomic_read(&page->page_map_count) != -1) reason = "nonzero mapcount";
  if (page->mapping) reason = "non-NULL mapping";
  if (atomic_read(&page->_refcount) != 0) reason = at_free ? "nonzero _refcount" : "nonzero _count";
  if (page->flags & mask) {
    reason = at_free ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" : "PAGE_FLAGS_CHECK_AT_PREP flag set";
    bad_flags = mask;
  }
  if (page->mem_cgroup) reason = "page still charged to cgroup";
  bad_page(page, reason, bad_flags);
}

static bool page_expected_state(const struct page *page, unsigned long check_flags) {
  // A free page has map count -1 (none), no mapping, no cgroup, reference count 0 and none of the
  // given flags.
  return atomic_read(&page->page_map_count) == -1 && !page->mapping && !page->mem_cgroup &&
         atomic_read(&page->_refcount) == 0 && !(page->flags & check_flags);
}

// 0 when the page may be freed; 1 (reported) when not.
int free_pages_check(struct page *page) {
  if (page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)) {
    // On success the page's flags in PAGE_FLAGS_MASK are cleared before the page goes to the
    // lists.
    page->flags &= ~PAGE_FLAGS_MASK;
    return 0;
  }
  bad_page_for(page, true);
  return 1;
}

// 0 when the page may be handed out; 1 (reported) when not.
int check_new_page(struct page *page) {
  if (page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP)) return 0;
  bad_page_for(page, false);
  return 1;
}

// ---- compound pages ----

static void free_compound_page_dtor(struct page *page) { free_compound_page(page); }
// Indexed by a compound page's compound_dtor: entry 0 has no destructor, and the next entry frees
// the block through free_compound_page.
compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS] = {nullptr, free_compound_page_dtor};

// The whole block is freed at the order stored in its second page.
void free_compound_page(struct page *page) { __free_pages_ok(page, compound_order(page)); }

// The second page holds the destructor and order, so an order of 0 would write past a one-page
// block; callers use it only for orders above 0. Each tail page gets count 0, the tail marker as
// mapping and a pointer back to the head.
void prep_compound_page(struct page *page, unsigned int order) {
  unsigned nr = 1u << order;
  page[1].compound_dtor = COMPOUND_PAGE_DTOR;
  page[1].compound_order = (unsigned short)order;
  __SetPageHead(page);
  for (unsigned i = 1; i < nr; i++) {
    struct page *p = page + i;
    atomic_set(&p->_refcount, 0);
    p->mapping = TAIL_MAPPING;
    set_compound_head(p, page);
  }
  // The block's own map count starts as -1, none.
  atomic_set(&page[1].compound_mapcount, -1);
}

// ---- freeing ----

// Checks every page of the block outside the lock; false (block abandoned) when one failed.
static bool free_pages_prepare(struct page *page, unsigned int order) {
  int bad = 0;
  if (order) {
    bool compound = PageCompound(page);
    for (unsigned i = 1; i < (1u << order); i++) {
      // Tail pages of a compound block lose their tail marker and head link first, since a
      // non-null mapping would fail the check.
      if (compound) {
        page[i].mapping = nullptr;
        clear_compound_head(&page[i]);
      }
      // Every page is checked even after a failure, so each bad page is reported.
      bad += free_pages_check(&page[i]);
    }
  }
  // A mapping with either low bit set is a tagged value, not an address_space pointer; it is
  // dropped so the head's check sees no mapping.
  if ((uintptr_t)page->mapping & 3) page->mapping = nullptr;
  // Kernel-memory accounting is off in this system, so no page carries a memory-cgroup charge
  // (PAGE_KMEMCG_MAPCOUNT) that would need uncharging here.
  bad += free_pages_check(page);
  // One bad page abandons the whole block: none of it reaches the lists.
  if (bad) return false;
  page->flags &= ~PAGE_FLAGS_MASK;
  return true;
}

// A free block's head carries its order and the Buddy flag; page_is_buddy reads both, and
// rmv_page_order clears both when the block leaves the lists.
static inline void set_page_order(struct page *page, unsigned int order) {
  page->private_ = order;
  __SetPageBuddy(page);
}
static inline void rmv_page_order(struct page *page) {
  __ClearPageBuddy(page);
  page->private_ = 0;
}

// The buddy may be merged: it heads a free block of the same order in the same zone.
static inline bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order) {
  // The buddy must lie in the same zone, so blocks never merge across a zone boundary.
  return PageBuddy(buddy) && buddy->private_ == order && zone_id_equal(page, buddy);
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype)
    VX_REQUIRES(zone->lock) {
  // The frame's index within an aligned run of 2^MAX_ORDER frames. Buddies are found by flipping
  // one bit of it, and the offset is applied to page.
  unsigned long page_idx = pfn & ((1ul << (MAX_ORDER)) - 1), buddy_idx, combined_idx;
  struct page *buddy;

  // The free count grows by the freed size before merging; merging changes only block sizes, not
  // the total.
  __mod_zone_freepage_state(zone, 1 << order, migratetype);
  while (order < MAX_ORDER - 1) {
    // Example: frame 12 at order 2 has buddy 12 ^ 4 = 8. When 8 heads a free order-2 block, the
    // two join at 8 as order 3, whose buddy is 8 ^ 8 = 0, and so on up to MAX_ORDER - 1.
    buddy_idx = page_idx ^ (1ul << order);
    buddy = page + (buddy_idx - page_idx);
    if (!page_is_buddy(page, buddy, order)) break;
    list_del(&buddy->lru);
    zone->free_area[order].nr_free--;
    rmv_page_order(buddy);
    combined_idx = buddy_idx & page_idx;
    page = page + (combined_idx - page_idx);
    page_idx = combined_idx;
    order++;
  }
  set_page_order(page, order);

  // If the block one order up could soon merge (its buddy is free), put this one at the tail so
  // it stays free longer and the larger block has a chance to form.
  if (order < MAX_ORDER - 2) {
    // Example: a finished order-2 block at 12 lies in the order-3 block at 8, whose buddy at order
    // 3 is 0. When 0 heads a free order-3 block, the new block goes to the tail.
    combined_idx = (page_idx ^ (1ul << order)) & page_idx;
    struct page *higher_page = page + (combined_idx - page_idx);
    buddy_idx = combined_idx ^ (1ul << (order + 1));
    struct page *higher_buddy = higher_page + (buddy_idx - combined_idx);
    if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
      list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
      zone->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
  zone->free_area[order].nr_free++;
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, int migratetype)
    VX_REQUIRES(zone->lock) {
  // Every free clears the node's count of scanned pages before the block is added.
  long scanned = (long)node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED);
  if (scanned) __mod_node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED, -scanned);
  __free_one_page(page, pfn, zone, order, migratetype);
}

void __free_pages_ok(struct page *page, unsigned int order) {
  unsigned long pfn = page_to_pfn(page);
  // The checks run before interrupts are disabled and before the lock is taken; a failed check
  // drops the block for good.
  if (!free_pages_prepare(page, order)) return;
  // The block goes to the list of its pageblock's current type.
  int migratetype = get_pfnblock_migratetype(page, pfn);
  struct zone *zone = page_zone(page);
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(PGFREE, 1 << order);
  spin_lock(&zone->lock);
  free_one_page(zone, page, pfn, order, migratetype);
  spin_unlock(&zone->lock);
  local_irq_restore(flags);
}

void __free_pages(struct page *page, unsigned int order) {
  // Only the last reference frees. Single pages go through the per-CPU path; with the boot page
  // set they reach the buddy lists at once.
  if (!atomic_dec_and_test(&page->_refcount)) return;
  if (order == 0)
    free_hot_cold_page(page, false);
  else
    __free_pages_ok(page, order);
}

void free_pages(unsigned long addr, unsigned int order) {
  // An address of 0 is ignored.
  if (addr) __free_pages(virt_to_page((void *)addr), order);
}

void split_page(struct page *page, unsigned int order) {
  VX_ASSERT(!PageCompound(page));
  VX_ASSERT(atomic_read(&page->_refcount) != 0);
  // Each tail page gets its own count of 1, so every page can later be freed alone at order 0. The
  // head keeps its count.
  for (unsigned i = 1; i < (1u << order); i++) atomic_set(&page[i]._refcount, 1);
}

// ---- removal ----

// Splits a block of order `high` down to `low`, putting the upper halves on the lists.
static void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int migratetype)
    VX_REQUIRES(zone->lock) {
  // Example: a block of order 3 split to order 0 puts page[4] on the order-2 list, page[2] on
  // order 1 and page[1] on order 0, and the caller keeps page[0].
  unsigned long size = 1ul << high;
  while (high > low) {
    high--;
    size >>= 1;
    list_add(&page[size].lru, &zone->free_area[high].free_list[migratetype]);
    zone->free_area[high].nr_free++;
    set_page_order(&page[size], high);
  }
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) VX_REQUIRES(zone->lock) {
  // The smallest order at or above the request with a free block of exactly this type; the list's
  // first block is taken.
  for (unsigned current_order = order; current_order < MAX_ORDER; current_order++) {
    struct free_area *area = &zone->free_area[current_order];
    struct list_head *list = &area->free_list[migratetype];
    if (list_empty(list)) continue;
    struct page *page = container_of(list->next, struct page, lru);
    list_del(&page->lru);
    rmv_page_order(page);
    area->nr_free--;
    expand(zone, page, order, current_order, migratetype);
    // The type the block was taken for is noted in its index.
    page->index = (unsigned long)migratetype;
    return page;
  }
  return nullptr;
}

// Rows end with MIGRATE_TYPES, one past the last type.
static const int fallbacks[MIGRATE_TYPES][4] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_TYPES},  // never used
};

int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype)
    VX_REQUIRES(zone->lock) {
  int pages_moved = 0;
  // Walks [start_page, end_page] inclusively, moving each free block to the target type's list at
  // its own order and jumping over it. Frames without records and busy frames are stepped one at a
  // time. nr_free is unchanged, and pageblock types are not written here.
  for (struct page *page = start_page; page <= end_page;) {
    if (!pfn_valid(page_to_pfn(page)) || !PageBuddy(page)) {
      page++;
      continue;
    }
    unsigned order = (unsigned)page->private_;
    list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
    page += 1u << order;
    pages_moved += 1 << order;
  }
  return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype) VX_REQUIRES(zone->lock) {
  // Covers the whole aligned pageblock around page. A block that begins below the zone's start is
  // walked from page itself, and one that ends past the zone moves nothing and returns 0.
  unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
  struct page *start_page = pfn_to_page(start_pfn);
  unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
  struct page *end_page = start_page + pageblock_nr_pages - 1;
  if (!zone_spans_pfn(zone, start_pfn)) start_page = page;
  if (!zone_spans_pfn(zone, end_pfn)) return 0;
  return move_freepages(zone, start_page, end_page, migratetype);
}

static void change_pageblock_range(struct page *pageblock_page, unsigned int start_order, int migratetype) {
  // Example: a block two orders above pageblock_order covers 4 pageblocks, each retyped.
  int nr_pageblocks = 1 << (start_order - pageblock_order);
  while (nr_pageblocks--) {
    set_pageblock_migratetype(pageblock_page, migratetype);
    pageblock_page += pageblock_nr_pages;
  }
}

// Whether the pageblock of a fallback block may be taken over: half a pageblock or more is
// worth it, and Unmovable and Reclaimable requests always do so to keep their pollution of
// other types' blocks down.
static bool can_steal_fallback(unsigned int order, int start_mt) {
  return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
         page_group_by_mobility_disabled;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page, int start_type) VX_REQUIRES(zone->lock) {
  unsigned int current_order = (unsigned)page->private_;
  // A block of a whole pageblock or more is free throughout, so each pageblock it covers simply
  // changes type.
  if (current_order >= pageblock_order) {
    change_pageblock_range(page, current_order, start_type);
    return;
  }
  // A smaller block pulls every free block of its pageblock to the requested type. The pageblock
  // itself changes type only when those free pages make up at least half of it, or when mobility
  // grouping is off.
  int pages = move_freepages_block(zone, page, start_type);
  if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
    set_pageblock_migratetype(page, start_type);
}

// Returns the first fallback type in the row with a free block at this order, or -1. With
// only_stealable, a type is returned only when the pageblock may be taken over; can_steal depends
// on order and type alone, so it holds for every candidate or for none.
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal) {
  *can_steal = false;
  if (area->nr_free == 0) return -1;
  for (int i = 0;; i++) {
    int fallback_mt = fallbacks[migratetype][i];
    if (fallback_mt == MIGRATE_TYPES) break;
    if (list_empty(&area->free_list[fallback_mt])) continue;
    if (can_steal_fallback(order, migratetype)) *can_steal = true;
    if (!only_stealable) return fallback_mt;
    if (*can_steal) return fallback_mt;
  }
  return -1;
}

static struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
    VX_REQUIRES(zone->lock) {
  // Searches from the largest order down, so the block taken from another type is as large as
  // possible and more of its pageblock can change type.
  for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
    struct free_area *area = &zone->free_area[current_order];
    bool can_steal;
    int fallback_mt = find_suitable_fallback(area, (unsigned)current_order, start_migratetype, false, &can_steal);
    if (fallback_mt == -1) continue;
    struct page *page = container_of(area->free_list[fallback_mt].next, struct page, lru);
    // Stealing runs before removal because it reads the block's order from private_, which
    // rmv_page_order clears. It also moves the block itself to the requested type's list, and
    // list_del removes it from there.
    if (can_steal) steal_suitable_fallback(zone, page, start_migratetype);
    list_del(&page->lru);
    area->nr_free--;
    rmv_page_order(page);
    // The remainders of the split go to the requested type's lists, not the fallback's.
    expand(zone, page, order, (unsigned)current_order, start_migratetype);
    page->index = (unsigned long)start_migratetype;
    return page;
  }
  return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype) VX_REQUIRES(zone->lock) {
  // Orders beyond the largest list cannot be served.
  if (order >= MAX_ORDER) return nullptr;
  struct page *page = __rmqueue_smallest(zone, order, migratetype);
  // Only types below MIGRATE_HIGHATOMIC fall back to other types; HighAtomic and the types above
  // it are served from their own lists alone.
  if (!page && migratetype < MIGRATE_HIGHATOMIC) page = __rmqueue_fallback(zone, order, migratetype);
  return page;
}

// ---- the HighAtomic reserve ----

void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int) {
  // The reserve may grow to 1% of the zone's managed pages plus one pageblock. The check is made
  // once without the lock to skip the locking, then again under it.
  unsigned long max_managed = zone->managed_pages / 100 + pageblock_nr_pages;
  if (zone->highatomic_reserved >= max_managed) return;
  spin_guard_irqsave g(&zone->lock);
  if (zone->highatomic_reserved >= max_managed) return;
  int mt = get_pageblock_migratetype(page);
  // A block already HighAtomic is left as it is and not counted twice.
  if (mt != MIGRATE_HIGHATOMIC) {
    zone->highatomic_reserved += pageblock_nr_pages;
    set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
    move_freepages_block(zone, page, MIGRATE_HIGHATOMIC);
  }
}

// Releases at most one HighAtomic pageblock, from the first zone in the zonelist (up to
// high_zoneidx) that holds more than one. The lowest-order free HighAtomic block is found; its
// pageblock is retyped to migratetype, its free blocks moved, and the function returns.
void unreserve_highatomic_pageblock(struct zonelist *zonelist, enum zone_type high_zoneidx, int migratetype) {
  for (struct zoneref *z = __next_zones_zonelist(zonelist->_zonerefs, high_zoneidx, nullptr); z->zone;
       z = __next_zones_zonelist(z + 1, high_zoneidx, nullptr)) {
    struct zone *zone = z->zone;
    // One pageblock is always kept.
    if (zone->highatomic_reserved <= pageblock_nr_pages) continue;
    spin_guard_irqsave g(&zone->lock);
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      struct list_head *list = &zone->free_area[order].free_list[MIGRATE_HIGHATOMIC];
      if (list_empty(list)) continue;
      struct page *page = container_of(list->next, struct page, lru);
      // The count drops by one pageblock, capped so it cannot wrap below zero.
      zone->highatomic_reserved -= min(pageblock_nr_pages, zone->highatomic_reserved);
      set_pageblock_migratetype(page, migratetype);
      move_freepages_block(zone, page, migratetype);
      return;
    }
  }
}

// ---- preparing an allocated block ----

static void clear_page_frame(struct page *page) {
#if defined(VOREX_NATIVE)
  // Natively the frame is cleared with memset.
  memset(page_address(page), 0, PAGE_SIZE);  // no generated clear_page natively
#else
  clear_page(page_address(page));
#endif
}

void post_alloc_hook(struct page *page, unsigned int, gfp_t) {
  // The new block's head gets a count of 1 and an empty private field.
  page->private_ = 0;
  atomic_set(&page->_refcount, 1);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags) {
  post_alloc_hook(page, order, gfp_flags);
  // Each frame is cleared one at a time.
  if (gfp_flags & __GFP_ZERO)
    for (unsigned i = 0; i < (1u << order); i++) clear_page_frame(page + i);
  // Only blocks of more than one page become compound.
  if (order && (gfp_flags & __GFP_COMP)) prep_compound_page(page, order);
  // An index of ~0 marks an allocation made without watermark checks; every other allocation gets
  // 0.
  page->index = (alloc_flags & AF_NO_WATERMARKS) ? ~0ul : 0;
}

// ---- exact-size blocks ----

static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size) {
  // A failed allocation gives null.
  if (!addr) return nullptr;
  // Example with 4 KB pages: 20480 bytes take an order-3 block of 8 pages. used points 5 pages in,
  // and after split_page pages 5 to 7 are freed one by one.
  unsigned long alloc_end = addr + (PAGE_SIZE << order);
  unsigned long used = addr + PAGE_ALIGN(size);
  split_page(virt_to_page((void *)addr), order);
  while (used < alloc_end) {
    free_page(used);
    used += PAGE_SIZE;
  }
  return (void *)addr;
}

static unsigned int order_for_size(size_t size) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < size) order++;
  return order;
}

void *alloc_pages_exact(size_t size, gfp_t gfp) {
  unsigned int order = order_for_size(size);
  return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

// The node argument is ignored: the system has one node.
void *alloc_pages_exact_nid(int, size_t size, gfp_t gfp) {
  unsigned int order = order_for_size(size);
  struct page *p = alloc_pages(gfp, order);
  return p ? make_alloc_exact((unsigned long)page_address(p), order, size) : nullptr;
}

void free_pages_exact(void *virt, size_t size) {
  unsigned long addr = (unsigned long)virt;
  // Pages are freed one by one at order 0, which needs the per-page counts that split_page gave
  // them.
  unsigned long end = addr + PAGE_ALIGN(size);
  while (addr < end) {
    free_page(addr);
    addr += PAGE_SIZE;
  }
}

// ---- queries ----

bool is_free_buddy_page(struct page *page) {
  struct zone *zone = page_zone(page);
  unsigned long pfn = page_to_pfn(page);
  spin_guard_irqsave g(&zone->lock);
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    // Each order's candidate head is the frame rounded down to that order's alignment. Example:
    // frame 13 gives heads 13, 12, 12 and 8 for orders 0 to 3. The page is free when a candidate
    // heads a free block of at least that order.
    struct page *page_head = page - (pfn & ((1ul << order) - 1));
    if (PageBuddy(page_head) && page_head->private_ >= order) return true;
  }
  return false;
}

unsigned long __isolate_free_page(struct page *page, unsigned int order) VX_REQUIRES(page_zone(page)->lock) {
  VX_ASSERT(PageBuddy(page));
  struct zone *zone = page_zone(page);
  // Example: a low watermark of 100 and an order-2 block give 104. Free pages minus the HighAtomic
  // reserve must exceed that plus the first lowmem reserve, or 0 is returned and nothing changes.
  unsigned long watermark = zone->watermark[WMARK_LOW] + (1ul << order);
  long free = (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->highatomic_reserved;
  if (free <= (long)watermark + zone->lowmem_reserve[0]) return 0;
  // The free count drops as for type 0, whatever list the block is on.
  __mod_zone_freepage_state(zone, -(1 << order), 0);
  list_del(&page->lru);
  page_zone(page)->free_area[order].nr_free--;  // named as the contract names the lock
  rmv_page_order(page);
  // Blocks of half a pageblock or more have each pageblock they touch set to Movable.
  if (order >= pageblock_order - 1) {
    struct page *endpage = page + (1u << order) - 1;
    for (; page < endpage; page += pageblock_nr_pages) set_pageblock_migratetype(page, MIGRATE_MOVABLE);
  }
  return 1ul << order;
}

bool has_unmovable_pages(struct zone *zone, struct page *page, int count) {
  // Movable zones and Movable pageblocks are taken to hold only movable pages.
  if (zone_idx(zone) == ZONE_MOVABLE) return false;
  if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE) return false;
  unsigned long pfn = page_to_pfn(page);
  int found = 0;
  for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
    unsigned long check = pfn + iter;
    if (!pfn_valid(check)) continue;
    struct page *p = pfn_to_page(check);
    if (PageBuddy(p)) {
      // A free block is skipped whole; the loop's own step moves past its last frame.
      iter += (1ul << p->private_) - 1;
      continue;
    }
    // Pages with no reference and pages on an LRU list, judged by the compound head, do not count.
    // Each other page counts, and finding more than count of them answers true.
    if (!atomic_read(&p->_refcount)) continue;
    if (PageLRU(compound_head(p))) continue;
    if (++found > count) return true;
  }
  return false;
}

bool is_pageblock_removable_nolock(struct page *page) {
  struct zone *zone = page_zone(page);
  unsigned long pfn = page_to_pfn(page);
  if (!zone_spans_pfn(zone, pfn)) return false;
  // Removable means the frame is in the zone and its pageblock holds no unmovable page at all.
  return !has_unmovable_pages(zone, page, 0);
}
