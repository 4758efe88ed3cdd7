// The page allocator's internal steps, shared by the buddy core, the per-CPU lists and the
// allocation path.
#pragma once

#include <vorex/gfp.h>
#include <vorex/mmzone.h>

#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)

// The allocator's internal word derived from a request.
#define AF_WMARK_MIN WMARK_MIN
#define AF_WMARK_LOW WMARK_LOW
#define AF_WMARK_HIGH WMARK_HIGH
#define AF_WMARK_MASK 0x03u
#define AF_NO_WATERMARKS 0x04u
#define AF_HARDER 0x10u
#define AF_HIGH 0x20u
#define AF_CPUSET 0x40u
static_assert(AF_HIGH == __GFP_HIGH, "the bit is copied from the request");

typedef void compound_page_dtor(struct page *);
enum compound_dtor_id { NULL_COMPOUND_DTOR, COMPOUND_PAGE_DTOR, NR_COMPOUND_DTORS };
extern compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS];
void free_compound_page(struct page *page);
void prep_compound_page(struct page *page, unsigned int order);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
// private 0, one reference, zeroed with __GFP_ZERO, compound with __GFP_COMP, index marking an
// emergency-reserve page. After the zone lock is released.
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);

// Checks of a page entering (free) or leaving (new) the lists: 0 when sound, 1 when reported.
int free_pages_check(struct page *page);
int check_new_page(struct page *page);
// The rate-limited report of a damaged page record; the page is abandoned.
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);

// Checks and frees a whole block to the buddy lists.
void __free_pages_ok(struct page *page, unsigned int order);
// Zone lock held: puts a block on the lists, merging it with its free buddies.
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype)
    VX_REQUIRES(zone->lock);

// Zone lock held: a block of the requested order and type, or NULL.
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) VX_REQUIRES(zone->lock);
// The same, falling back to other types (and taking over their pageblocks) when needed.
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype) VX_REQUIRES(zone->lock);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal);
// Zone lock held: moves the free blocks in a range (a pageblock) to the lists of `migratetype`.
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype)
    VX_REQUIRES(zone->lock);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype) VX_REQUIRES(zone->lock);
void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int alloc_order);
void unreserve_highatomic_pageblock(struct zonelist *zonelist, enum zone_type high_zoneidx, int migratetype);

bool is_free_buddy_page(struct page *page);
// The page's zone lock held: takes a free block off its list.
unsigned long __isolate_free_page(struct page *page, unsigned int order) VX_REQUIRES(page_zone(page)->lock);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count);
bool is_pageblock_removable_nolock(struct page *page);

// Reclaim: false once the node's LRU pages were scanned six times over without success.
bool pgdat_reclaimable(struct pglist_data *pgdat);

// ---- The allocation path, the per-CPU lists and the watermarks ----

// One request's context, built on the caller's stack.
struct alloc_context {
  struct zonelist *zonelist;
  void *nodemask;
  struct zoneref *preferred_zoneref;
  int migratetype;
  enum zone_type high_zoneidx;
  bool spread_dirty_pages;
};
static inline int ac_classzone_idx(const struct alloc_context *ac) { return ac->preferred_zoneref->zone_idx; }

// The watermark test: may `z` give a block of `order` while keeping `mark` free pages (plus the
// reserve against `classzone_idx`), counting `free_pages` as its free pages.
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx);

// Per-CPU lists: the batch for a zone's size; high and batch from the size or the fraction.
int zone_batchsize(const struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p);
extern int percpu_pagelist_fraction;
// Interrupts off: frees `count` pages of this CPU's cache to the buddy lists.
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp);
// Takes one order-0 page of `migratetype` (0-2) from this CPU's cache of `zone`, refilling it
// from the buddy lists when empty; NULL when the zone has none. The caller prepares the page.
struct page *rmqueue_pcplist(struct zone *zone, int migratetype, bool cold);
// Sets up a CPU's page set: empty lists, count 0, high 0 and batch 1.
void pageset_init(struct per_cpu_pageset *p);
void drain_pages(unsigned int cpu);
int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
void zone_pcp_reset(struct zone *zone);

// Pages above the high watermark in the zonelist's zones of index up to `offset`.
unsigned long nr_free_zone_pages(int offset);

// Whether a CPU holds a zone delta (its node deltas are not looked at): what makes the vmstat
// shepherd queue the CPU's counter work.
bool vmstat_need_update(int cpu);
