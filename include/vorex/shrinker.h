// Shrinkers: caches outside the page lists that reclaim asks to give memory back. A shrinker
// counts what it could free and frees on request.
#pragma once

#include <vorex/atomic.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/types.h>

struct mem_cgroup;

struct shrink_control {
  gfp_t gfp_mask;
  unsigned long nr_to_scan;  // objects to scan in this call
  int nid;
  struct mem_cgroup *memcg;
};

// What scan_objects answers when it can make no progress now.
#define SHRINK_STOP (~0UL)
#define DEFAULT_SEEKS 2
// Flags: the shrinker counts and scans per memory node, per memory control group.
#define SHRINKER_NUMA_AWARE 0x1ul
#define SHRINKER_MEMCG_AWARE 0x2ul

struct shrinker {
  unsigned long (*count_objects)(struct shrinker *shrinker, struct shrink_control *sc);
  unsigned long (*scan_objects)(struct shrinker *shrinker, struct shrink_control *sc);
  int seeks;           // cost of re-creating an object, relative to a page
  long batch;          // objects per scan call; 0 for the default
  unsigned long flags;
  struct list_head list;
  atomic_long_t *nr_deferred;
};

// 0 or -ENOMEM.
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
