// The physical memory model: the node, its zones and their free areas, pageblocks and their
// migrate types, the sparse table of memory sections, and the translations between frame
// numbers, page records, zones and kernel addresses.
#pragma once

#include <asm/page.h>
#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

#define MAX_ORDER 11  // orders 0 .. 10
#define pageblock_order 10
#define pageblock_nr_pages (1ul << pageblock_order)
#define SECTION_SIZE_BITS 28
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)  // 65536 frames a section
#define PAGES_PER_SECTION (1ul << PFN_SECTION_SHIFT)
#define NR_MEM_SECTIONS 128                                   // frames below 0x800000
#define NR_PAGEBLOCK_BITS 4

// Where the zone index and the section number sit in a page record's flags word.
#define ZONES_PGSHIFT 24
#define SECTIONS_PGSHIFT 25
#define SECTIONS_MASK 0x7fu

enum migratetype {
  MIGRATE_UNMOVABLE,
  MIGRATE_MOVABLE,
  MIGRATE_RECLAIMABLE,
  MIGRATE_PCPTYPES,  // the types that have a per-CPU list
  MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
  MIGRATE_TYPES,
};
extern const char *const migratetype_names[MIGRATE_TYPES];
// Set when memory is too small to group pages by mobility: every request and every pageblock
// then uses MIGRATE_UNMOVABLE (HighAtomic blocks stay what they are).
extern int page_group_by_mobility_disabled;

enum zone_type { ZONE_NORMAL, ZONE_MOVABLE, __MAX_NR_ZONES };
#define MAX_NR_ZONES 2
extern const char *const zone_names[MAX_NR_ZONES];

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

// Zone counters (the order is the order of /proc/vmstat).
enum zone_stat_item {
  NR_FREE_PAGES,
  NR_ZONE_INACTIVE_ANON,
  NR_ZONE_ACTIVE_ANON,
  NR_ZONE_INACTIVE_FILE,
  NR_ZONE_ACTIVE_FILE,
  NR_ZONE_UNEVICTABLE,
  NR_ZONE_WRITE_PENDING,
  NR_MLOCK,
  NR_SLAB_RECLAIMABLE,
  NR_SLAB_UNRECLAIMABLE,
  NR_PAGETABLE,
  NR_KERNEL_STACK_KB,
  NR_BOUNCE,
  NR_ZSPAGES,
  NR_FREE_CMA_PAGES,
  NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 15);

enum node_stat_item {
  NR_INACTIVE_ANON,
  NR_ACTIVE_ANON,
  NR_INACTIVE_FILE,
  NR_ACTIVE_FILE,
  NR_UNEVICTABLE,
  NR_ISOLATED_ANON,
  NR_ISOLATED_FILE,
  NR_PAGES_SCANNED,
  WORKINGSET_REFAULT,
  WORKINGSET_ACTIVATE,
  WORKINGSET_NODERECLAIM,
  NR_ANON_MAPPED,
  NR_FILE_MAPPED,
  NR_FILE_PAGES,
  NR_FILE_DIRTY,
  NR_WRITEBACK,
  NR_WRITEBACK_TEMP,
  NR_SHMEM,
  NR_SHMEM_THPS,
  NR_SHMEM_PMDMAPPED,
  NR_ANON_THPS,
  NR_UNSTABLE_NFS,
  NR_VMSCAN_WRITE,
  NR_VMSCAN_IMMEDIATE,
  NR_DIRTIED,
  NR_WRITTEN,
  NR_VM_NODE_STAT_ITEMS,
};
static_assert(NR_VM_NODE_STAT_ITEMS == 26);

struct free_area {
  struct list_head free_list[MIGRATE_TYPES];
  unsigned long nr_free;  // blocks of this order over all four lists
};

// A CPU's cache of single pages for one zone (the per-CPU page lists) and the CPU's counter
// deltas for that zone.
struct per_cpu_pages {
  int count;
  int high;
  int batch;
  struct list_head lists[MIGRATE_PCPTYPES];
};
struct per_cpu_pageset {
  struct per_cpu_pages pcp;
  s8 stat_threshold;
  s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};
struct per_cpu_nodestat {
  s8 stat_threshold;
  s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

struct zone {
  unsigned long watermark[NR_WMARK];
  unsigned long highatomic_reserved;
  long lowmem_reserve[MAX_NR_ZONES];
  struct pglist_data *zone_pgdat;
  struct per_cpu_pageset *pageset;  // per-CPU pointer
  unsigned long zone_start_pfn;
  unsigned long managed_pages;
  unsigned long spanned_pages;
  unsigned long present_pages;
  const char *name;
  wait_queue_head_t *wait_table;
  unsigned long wait_table_hash_nr_entries;
  unsigned long wait_table_bits;
  struct free_area free_area[MAX_ORDER];
  unsigned long flags;
  spinlock_t lock;
  unsigned long percpu_drift_mark;
  bool contiguous;
  atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
  struct zone *zone;
  int zone_idx;
};
#define MAX_ZONES_PER_ZONELIST MAX_NR_ZONES
struct zonelist {
  struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

// The five LRU lists of the node.
#define NR_LRU_LISTS 5
struct lruvec {
  struct list_head lists[NR_LRU_LISTS];
};

struct bootmem_data;
struct task_struct;

typedef struct pglist_data {
  struct zone node_zones[MAX_NR_ZONES];
  struct zonelist node_zonelists[1];
  int nr_zones;
  struct bootmem_data *bdata;
  unsigned long node_start_pfn;
  unsigned long node_present_pages;
  unsigned long node_spanned_pages;
  int node_id;
  wait_queue_head_t kswapd_wait;
  wait_queue_head_t pfmemalloc_wait;
  struct task_struct *kswapd;
  int kswapd_order;
  int kswapd_classzone_idx;
  unsigned long totalreserve_pages;
  spinlock_t lru_lock;
  struct lruvec lruvec;
  unsigned int inactive_ratio;
  unsigned long flags;
  struct per_cpu_nodestat *per_cpu_nodestats;  // per-CPU pointer
  atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern struct pglist_data contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)

static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline bool managed_zone(const struct zone *zone) { return zone->managed_pages != 0; }
static inline int zone_idx(const struct zone *zone) { return (int)(zone - zone->zone_pgdat->node_zones); }
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn) {
  return zone->zone_start_pfn <= pfn && pfn < zone->zone_start_pfn + zone->spanned_pages;
}

// The sparse memory model: one entry a 256 MB section.
struct mem_section {
  // Bit 0: memory registered; bit 1: the section has a memory map. Once set up, the address of
  // the section's first record minus its first frame number in records, ORed with the bits.
  unsigned long section_mem_map;
  unsigned long *pageblock_flags;  // eight words: four bits a pageblock
};
#define SECTION_MARKED_PRESENT 0x1ul
#define SECTION_HAS_MEM_MAP 0x2ul
#define SECTION_MAP_MASK (~3ul)
#define SECTION_NID_SHIFT 2
extern struct mem_section mem_section[NR_MEM_SECTIONS];

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long nr) { return nr << PFN_SECTION_SHIFT; }
static inline struct page *__section_mem_map_addr(const struct mem_section *ms) {
  return (struct page *)(ms->section_mem_map & SECTION_MAP_MASK);
}
// A frame is valid when its section exists and has a memory map.
static inline bool pfn_valid(unsigned long pfn) {
  unsigned long nr = pfn_to_section_nr(pfn);
  return nr < NR_MEM_SECTIONS && (mem_section[nr].section_mem_map & SECTION_HAS_MEM_MAP);
}
// The record of a frame, or NULL for a frame past the last section.
static inline struct page *pfn_to_page(unsigned long pfn) {
  unsigned long nr = pfn_to_section_nr(pfn);
  if (nr >= NR_MEM_SECTIONS) return nullptr;
  return __section_mem_map_addr(&mem_section[nr]) + pfn;
}
static inline unsigned long page_to_section(const struct page *page) {
  return (page->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}
static inline unsigned long page_to_pfn(const struct page *page) {
  return (unsigned long)(page - __section_mem_map_addr(&mem_section[page_to_section(page)]));
}
static inline enum zone_type page_zonenum(const struct page *page) {
  return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & 1);
}
static inline struct zone *page_zone(const struct page *page) { return &contig_page_data.node_zones[page_zonenum(page)]; }
static inline struct pglist_data *page_pgdat(const struct page *) { return &contig_page_data; }
static inline bool zone_id_equal(const struct page *a, const struct page *b) {
  return ((a->flags ^ b->flags) & (1u << ZONES_PGSHIFT)) == 0;
}
// Sets the zone and section numbers of a record (the node is always 0).
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long pfn) {
  page->flags = (page->flags & ~(1u << ZONES_PGSHIFT | SECTIONS_MASK << SECTIONS_PGSHIFT)) |
                (u32)zone << ZONES_PGSHIFT | (u32)pfn_to_section_nr(pfn) << SECTIONS_PGSHIFT;
}

// The direct map: frame n is at kernel address PAGE_OFFSET + n * 4096. The native unit tests
// place a host buffer there through mm_direct_map_base.
#if defined(VOREX_NATIVE)
extern uintptr_t mm_direct_map_base;
#else
#include <asm/addrspace.h>
#define mm_direct_map_base ((uintptr_t)PAGE_OFFSET)
#endif
static inline void *pfn_to_kaddr(unsigned long pfn) { return (void *)(mm_direct_map_base + (pfn << PAGE_SHIFT)); }
static inline unsigned long kaddr_to_pfn(const void *addr) {
  return (unsigned long)(((uintptr_t)addr - mm_direct_map_base) >> PAGE_SHIFT);
}
static inline struct page *virt_to_page(const void *addr) { return pfn_to_page(kaddr_to_pfn(addr)); }
static inline void *lowmem_page_address(const struct page *page) { return pfn_to_kaddr(page_to_pfn(page)); }

// Pageblock migrate types, kept in the section's usage map.
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask);
#define PB_migrate_end 2
#define MIGRATETYPE_MASK 7ul
static inline int get_pageblock_migratetype(const struct page *page) {
  return (int)get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}
static inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn) {
  return (int)get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK);
}
void set_pageblock_migratetype(struct page *page, int migratetype);

// Node and zone walks (one node here).
struct pglist_data *first_online_pgdat();
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
#define for_each_online_pgdat(pgdat) for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) for (zone = contig_page_data.node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone) \
  for (zone = contig_page_data.node_zones; zone; zone = next_zone(zone)) if (!populated_zone(zone)) ; else
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes);
void lruvec_init(struct lruvec *lruvec);

// Sparse memory set-up at boot: registers a range's sections, then builds their memory maps.
void memory_present(int nid, unsigned long start_pfn, unsigned long end_pfn);
void sparse_init();
