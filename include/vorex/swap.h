// Page reclaim as its callers see it: direct reclaim, the background reclaim thread, and the
// reclaim-state record a reclaiming task carries.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct address_space;
struct list_lru;
struct lruvec;
struct page;
struct zone;
struct zonelist;
enum lru_list : int;

// Slab pages given back while the task reclaims.
struct reclaim_state {
  unsigned long reclaimed_slab;
};

// Reclaims for a request of `order`; the pages reclaimed (0: no progress).
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask);
// Wakes the node's kswapd for a zone that fell below its low watermark.
void wakeup_kswapd(struct zone *zone, int order, int classzone_idx);
// Pages of the zone's LRU lists that reclaim could free.
unsigned long zone_reclaimable_pages(struct zone *zone);
// Pages on one list of an LRU vector.
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru);

// ---- Working-set detection ----
// An evicted file page leaves a shadow entry in its page-cache slot: bits 0-1 the value 2 (an
// exceptional entry), bits 2-17 the memory group's id, bits 18-31 the eviction time stamp (its
// LRU vector's inactive_age after the eviction, shifted right by bucket_order).
#define WORKINGSET_MEMCG_ID_SHIFT 16
#define WORKINGSET_EVICTION_SHIFT (2 + WORKINGSET_MEMCG_ID_SHIFT)
#define WORKINGSET_EVICTION_BITS (32 - WORKINGSET_EVICTION_SHIFT)
#define WORKINGSET_EVICTION_MASK ((1ul << WORKINGSET_EVICTION_BITS) - 1)
static_assert(WORKINGSET_EVICTION_BITS == 14, "14 time-stamp bits in a 32-bit slot");

// Coarsening of the time stamps, so that 14 bits cover all of memory; set at boot.
extern unsigned int bucket_order;
// The shadow entry for `page` (locked, off the LRU, unreferenced) leaving `mapping`.
void *workingset_eviction(struct address_space *mapping, struct page *page);
// True when the page that refaults over `shadow` should go straight to the active list.
bool workingset_refault(void *shadow);
// Counts an activation of `page` on its LRU vector.
void workingset_activation(struct page *page);
// Radix-tree nodes of page-cache mappings that hold only shadow entries.
extern struct list_lru workingset_shadow_nodes;
struct shrinker;
struct shrink_control;
// The shadow-node shrinker's operations: the nodes beyond one per 16 file pages, and their reclaim.
unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);
unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);
