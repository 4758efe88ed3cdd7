// The physical memory model: the node `contig_page_data` with its two zones and their free
// areas, the zonelist, pageblocks and their migrate types, the sparse section table that maps
// frame numbers to page records, and the translations between frame numbers, page records, zones
// and kernel addresses (the direct map of pfn.h).
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/pfn.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

#define MAX_ORDER 11  // orders 0 .. 10
#define MAX_ORDER_NR_PAGES (1ul << (MAX_ORDER - 1))
#define pageblock_order 10
#define pageblock_nr_pages (1ul << pageblock_order)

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
//
// No lock guards a CPU's page lists and count: only the owning CPU touches them, with local
// interrupts off (an interrupt handler may free pages onto the same lists), and a batch moves to
// or from the buddy lists under the zone lock. Another CPU's lists are drained only by that CPU
// (drain_all_pages asks it with a cross-call, choosing whom to ask from a racy read of each
// CPU's count) or once it is dead. `high` and `batch` are written
// under pcp_batch_high_lock and read without it: pageset_update orders the stores so that any
// mix a reader sees is safe.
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
  // Written under `lock`; read without it as a hint by the watermark check and by the reserve's
  // own quick tests, which recheck under the lock before acting.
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
  // The buddy lists and their counts. The watermark check reads them without the lock through
  // zone_free_area_racy.
  struct free_area free_area[MAX_ORDER] VX_GUARDED_BY(lock);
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

// The five LRU lists of the node, in the order of their node counters from NR_INACTIVE_ANON.
enum lru_list : int {
  LRU_INACTIVE_ANON,
  LRU_ACTIVE_ANON,
  LRU_INACTIVE_FILE,
  LRU_ACTIVE_FILE,
  LRU_UNEVICTABLE,
  NR_LRU_LISTS,
};
static_assert(LRU_ACTIVE_FILE == 3);
static_assert(LRU_INACTIVE_ANON == 0 && LRU_ACTIVE_ANON == 1 && LRU_INACTIVE_FILE == 2 && LRU_UNEVICTABLE == 4 &&
              NR_LRU_LISTS == 5, "list indexes are shared with the counters and the group list sizes");
#define LRU_BASE 0
#define LRU_ACTIVE 1
#define LRU_FILE 2
static inline bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
static inline bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
// Reclaim's balance of anonymous against file scanning: [0] anonymous, [1] file.
struct zone_reclaim_stat {
  unsigned long recent_rotated[2];  // found referenced and kept or re-activated
  unsigned long recent_scanned[2];  // put on or taken off the lists
};
struct pglist_data;
// The lists, their reclaim statistics and the node that owns them; all under the node's lru_lock
// except inactive_age.
struct lruvec {
  struct list_head lists[NR_LRU_LISTS];
  struct zone_reclaim_stat reclaim_stat;
  // Evictions and activations of file pages: the clock of working-set refault distances.
  atomic_long_t inactive_age;
  struct pglist_data *pgdat;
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

// The free area of `order` read without the zone lock, for a quick answer that may be stale
// (the watermark check): a block seen here may be gone when the allocation takes the lock, and
// the allocation then fails or falls back as usual. Counts are single words, so a read is never
// torn; a list's head is only tested for emptiness.
static inline const struct free_area *zone_free_area_racy(const struct zone *zone, unsigned int order)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  return &zone->free_area[order];
}

static inline unsigned long zone_end_pfn(const struct zone *zone) {
  return zone->zone_start_pfn + zone->spanned_pages;
}

// ---- Sparse memory sections: one entry a 256 MB section ----

#define SECTION_SIZE_BITS 28
#define MAX_PHYSMEM_BITS 35
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)  // 65536 frames a section
#define PAGES_PER_SECTION (1ul << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define NR_MEM_SECTIONS (1ul << (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS))  // frames below 0x800000
#define SECTIONS_SHIFT (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
static_assert(PAGES_PER_SECTION == 65536 && NR_MEM_SECTIONS == 128);

// Flag bits of `section_mem_map`; until the map is installed the node id sits above them.
#define SECTION_MARKED_PRESENT (1ul << 0)
#define SECTION_HAS_MEM_MAP (1ul << 1)
#define SECTION_MAP_LAST_BIT (1ul << 2)
#define SECTION_MAP_MASK (~(SECTION_MAP_LAST_BIT - 1))
#define SECTION_NID_SHIFT 2

struct mem_section {
  // Bit 0: memory registered; bit 1: the section has a memory map. Once set up, the address of
  // the section's first record minus its first frame number in records, ORed with the bits.
  unsigned long section_mem_map;
  unsigned long *pageblock_flags;  // the usage map: eight 32-bit words, four bits a pageblock
};
extern struct mem_section mem_section[NR_MEM_SECTIONS];

// Where the zone index and the section number sit in a page record's `flags`.
#define ZONES_PGSHIFT 24
#define ZONES_MASK 1u
#define SECTIONS_PGSHIFT 25
#define SECTIONS_MASK 0x7fu

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
static inline struct mem_section *__nr_to_section(unsigned long nr) {
  return nr < NR_MEM_SECTIONS ? &mem_section[nr] : nullptr;
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn) {
  return __nr_to_section(pfn_to_section_nr(pfn));
}
static inline struct page *__section_mem_map_addr(const struct mem_section *s) {
  return reinterpret_cast<struct page *>(s->section_mem_map & SECTION_MAP_MASK);
}
static inline bool present_section(const struct mem_section *s) {
  return s && (s->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *s) {
  return s && (s->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }
// A frame is valid when its section exists and has a memory map.
static inline bool pfn_valid(unsigned long pfn) { return valid_section(__pfn_to_section(pfn)); }
static inline bool pfn_present(unsigned long pfn) { return present_section(__pfn_to_section(pfn)); }

static inline unsigned long page_to_section(const struct page *page) {
  return (page->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}
static inline void set_page_section(struct page *page, unsigned long section) {
  page->flags &= ~(SECTIONS_MASK << SECTIONS_PGSHIFT);
  page->flags |= ((u32)section & SECTIONS_MASK) << SECTIONS_PGSHIFT;
}
static inline enum zone_type page_zonenum(const struct page *page) {
  return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline void set_page_zone(struct page *page, enum zone_type zone) {
  page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
  page->flags |= ((u32)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
// Sets the zone and section numbers of a record (the node is always 0).
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long pfn) {
  set_page_zone(page, zone);
  set_page_section(page, pfn_to_section_nr(pfn));
}
static inline struct zone *page_zone(const struct page *page) {
  return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline struct pglist_data *page_pgdat(const struct page *) { return &contig_page_data; }
// Zone membership is by the zone bit alone.
static inline bool zone_id_equal(const struct page *a, const struct page *b) {
  return page_zonenum(a) == page_zonenum(b);
}

// Frame to record: the section's encoded map plus the frame number; none beyond the table.
// The arithmetic is on addresses: the encoded word is not itself a record's address.
static inline struct page *pfn_to_page(unsigned long pfn) {
  const struct mem_section *s = __pfn_to_section(pfn);
  if (!s) return nullptr;
  return reinterpret_cast<struct page *>((uintptr_t)__section_mem_map_addr(s) + pfn * sizeof(struct page));
}
static inline unsigned long page_to_pfn(const struct page *page) {
  const struct mem_section *s = &mem_section[page_to_section(page)];
  return ((uintptr_t)page - (uintptr_t)__section_mem_map_addr(s)) / sizeof(struct page);
}

// The direct map (pfn.h): frame n is at kernel address PAGE_OFFSET + n * 4096; natively the
// host buffer at vx_direct_map_base stands for physical 0.
static inline void *pfn_to_kaddr(unsigned long pfn) { return __va(PFN_PHYS(pfn)); }
static inline unsigned long kaddr_to_pfn(const void *addr) { return PFN_DOWN(__pa(addr)); }
static inline void *page_to_virt(const struct page *page) { return pfn_to_kaddr(page_to_pfn(page)); }
static inline struct page *virt_to_page(const void *addr) { return pfn_to_page(kaddr_to_pfn(addr)); }
static inline void *lowmem_page_address(const struct page *page) { return page_to_virt(page); }

// ---- Pageblocks: migrate types in the sections' usage maps ----

#define PB_migrate 0
#define PB_migrate_end 2
#define PB_migratetype_bits 3
#define NR_PAGEBLOCK_BITS 4
#define MIGRATETYPE_MASK ((1ul << PB_migratetype_bits) - 1)

unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
                                      unsigned long end_bitidx, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);
static inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn) {
  return (int)get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK);
}
static inline int get_pageblock_migratetype(const struct page *page) {
  return get_pfnblock_migratetype(page, page_to_pfn(page));
}

// ---- Node and zone walks (one node here) ----

struct pglist_data *first_online_pgdat();
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
#define for_each_online_pgdat(pgdat) for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) for (zone = contig_page_data.node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone) \
  for (zone = contig_page_data.node_zones; zone; zone = next_zone(zone)) if (!populated_zone(zone)) ; else
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes);
void lruvec_init(struct lruvec *lruvec);

// ---- Boot-time set-up of the node, its zones and the section table ----

// The boot options "kernelcore=" (a size, or "mirror") and "movablecore=" (a size): 0, or
// -EINVAL without a value.
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);

void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init();
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long __section_nr(struct mem_section *ms);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long usemap_size();
struct page *sparse_mem_map_populate(unsigned long pnum, int nid);
void sparse_mem_maps_populate_node(struct page **map_map, unsigned long pnum_begin,
                                   unsigned long pnum_end, unsigned long map_count, int nodeid);
void sparse_early_usemaps_alloc_node(void *data, unsigned long pnum_begin,
                                     unsigned long pnum_end, unsigned long usemap_count,
                                     int nodeid);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
void vmemmap_populate_print_last();

void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size);
void free_area_init(unsigned long *zones_size);
int init_currently_empty_zone(struct zone *zone, unsigned long start_pfn, unsigned long size);
int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages);
enum memmap_context { MEMMAP_EARLY, MEMMAP_HOTPLUG };
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      enum memmap_context context);
int early_pfn_to_nid(unsigned long pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
                                      unsigned long range_end_pfn);
unsigned long find_min_pfn_with_active_regions();
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void sparse_memory_present_with_active_regions(int nid);
unsigned long node_map_pfn_alignment();
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order);

extern unsigned long nr_kernel_pages, nr_all_pages;
extern int movable_zone;
extern bool mirrored_kernelcore;
extern int current_zonelist_order;
extern unsigned long vm_total_pages;
extern unsigned long highest_memmap_pfn;
extern struct per_cpu_pageset boot_pageset;
