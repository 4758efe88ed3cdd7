// Page reclaim as its callers see it: direct reclaim, the background reclaim thread, and the
// reclaim-state record a reclaiming task carries.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct zone;
struct zonelist;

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
