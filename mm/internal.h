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
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype);

// Zone lock held: a block of the requested order and type, or NULL.
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype);
// The same, falling back to other types (and taking over their pageblocks) when needed.
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int alloc_order);
void unreserve_highatomic_pageblock(struct zonelist *zonelist, enum zone_type high_zoneidx, int migratetype);

bool is_free_buddy_page(struct page *page);
unsigned long __isolate_free_page(struct page *page, unsigned int order);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count);
bool is_pageblock_removable_nolock(struct page *page);

// Reclaim: false once the node's LRU pages were scanned six times over without success.
bool pgdat_reclaimable(struct pglist_data *pgdat);
