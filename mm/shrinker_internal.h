// The shrinker pass as reclaim calls it.
#pragma once

#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/rwsem.h>

struct mem_cgroup;

// Objects per scan_objects call when the shrinker names no batch.
#define SHRINK_BATCH 128

extern struct list_head shrinker_list;
extern struct rw_semaphore shrinker_rwsem;

// Asks every registered shrinker (in registration order) for objects in proportion to
// nr_scanned / nr_eligible LRU pages; the objects freed. Never waits for the registry: when a
// registration holds it, answers 1 (progress, come back later). May sleep between batches.
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, unsigned long nr_scanned,
                          unsigned long nr_eligible);
// Passes over all shrinkers of the node until one frees 10 objects or fewer.
void drop_slab_node(int nid);
