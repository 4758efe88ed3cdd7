// The node pass of reclaim and the requests built on it: direct reclaim from the allocator (with
// its throttling while kswapd restores the reserves), memory-group reclaim and hibernation's
// shrink_all_memory.
#include <vorex/blkdev.h>
#include <vorex/buffer_head.h>
#include <vorex/jiffies.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>
#include <vorex/writeback.h>

#include "internal.h"
#include "shrinker_internal.h"
#include "vmscan.h"
#include "vmscan_control.h"

static_assert(PF_MEMALLOC == 0x800 && PF_SWAPWRITE == 0x800000 && PF_KSWAPD == 0x40000 &&
              PF_LESS_THROTTLE == 0x100000);

// One chunk of one list: an active list is only aged when its inactive partner runs low.
static unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan, struct lruvec *lruvec,
                                 struct scan_control *sc) {
  if (is_active_lru(lru)) {
    if (inactive_list_is_low(lruvec, is_file_lru(lru), sc)) shrink_active_list(nr_to_scan, lruvec, sc, lru);
    return 0;
  }
  return shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
}

void shrink_node_memcg(struct pglist_data *pgdat, struct mem_cgroup *memcg, struct scan_control *sc,
                       unsigned long *lru_pages) {
  struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);
  unsigned long nr[NR_LRU_LISTS] = {};
  unsigned long targets[NR_LRU_LISTS];
  unsigned long nr_reclaimed = 0;
  unsigned long nr_to_reclaim = sc->nr_to_reclaim;

  lruvec->pgdat = pgdat;
  get_scan_count(lruvec, memcg, sc, nr, lru_pages);
  memcpy(targets, nr, sizeof(nr));

  // Direct reclaim at the first priority scans its small share whole: stopping it early would
  // only push the same work to the next, deeper priority.
  bool scan_adjusted = global_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;

  struct blk_plug plug;
  blk_start_plug(&plug);
  while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
    for (int l = 0; l < LRU_UNEVICTABLE; l++) {
      if (!nr[l]) continue;
      unsigned long nr_to_scan = nr[l] < SWAP_CLUSTER_MAX ? nr[l] : SWAP_CLUSTER_MAX;
      nr[l] -= nr_to_scan;
      nr_reclaimed += shrink_list((enum lru_list)l, nr_to_scan, lruvec, sc);
    }
    if (nr_reclaimed < nr_to_reclaim || scan_adjusted) continue;

    // The target is met: stop the type with less left to scan and cut the other to what keeps
    // the initial ratio between the two, so kswapd and group reclaim do not overshoot.
    unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
    unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
    if (!nr_file || !nr_anon) break;
    int lru;
    unsigned long percentage;
    if (nr_file > nr_anon) {
      unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
      lru = LRU_BASE;
      percentage = nr_anon * 100 / scan_target;
    } else {
      unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
      lru = LRU_FILE;
      percentage = nr_file * 100 / scan_target;
    }
    nr[lru] = 0;
    nr[lru + LRU_ACTIVE] = 0;
    lru = (lru == LRU_FILE) ? LRU_BASE : LRU_FILE;
    for (int l = lru; l <= lru + LRU_ACTIVE; l++) {
      unsigned long scanned = targets[l] - nr[l];
      nr[l] = targets[l] * (100 - percentage) / 100;
      nr[l] -= nr[l] < scanned ? nr[l] : scanned;
    }
    scan_adjusted = true;
  }
  blk_finish_plug(&plug);
  sc->nr_reclaimed += nr_reclaimed;

  // Anonymous pages are aged even when only file pages were scanned, so the active list does
  // not hold stale pages when anonymous reclaim is needed.
  if (inactive_list_is_low(lruvec, false, sc)) shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
  throttle_vm_writeout(sc->gfp_mask);
}

bool shrink_node(struct pglist_data *pgdat, struct scan_control *sc) {
  struct reclaim_state *reclaim_state = current_reclaim_state();
  struct mem_cgroup *root = sc->target_mem_cgroup;
  unsigned long nr_reclaimed = sc->nr_reclaimed;
  unsigned long nr_scanned = sc->nr_scanned;
  unsigned long node_lru_pages = 0;
  struct mem_cgroup_reclaim_cookie reclaim = {pgdat, sc->priority};

  struct mem_cgroup *memcg = mem_cgroup_iter(root, nullptr, &reclaim);
  do {
    if (mem_cgroup_low(root, memcg)) {
      if (!sc->may_thrash) continue;
      mem_cgroup_events(memcg, MEMCG_LOW, 1);
    }
    unsigned long reclaimed = sc->nr_reclaimed;
    unsigned long scanned = sc->nr_scanned;
    unsigned long lru_pages;
    shrink_node_memcg(pgdat, memcg, sc, &lru_pages);
    node_lru_pages += lru_pages;
    if (memcg && memcg_kmem_enabled() && mem_cgroup_online(memcg))
      shrink_slab(sc->gfp_mask, pgdat->node_id, memcg, sc->nr_scanned - scanned, lru_pages);
    vmpressure(sc->gfp_mask, memcg, false, sc->nr_scanned - scanned, sc->nr_reclaimed - reclaimed);
    if (!global_reclaim(sc) && sc->nr_reclaimed >= sc->nr_to_reclaim) {
      mem_cgroup_iter_break(root, memcg);
      break;
    }
  } while ((memcg = mem_cgroup_iter(root, memcg, &reclaim)));

  if (global_reclaim(sc))
    shrink_slab(sc->gfp_mask, pgdat->node_id, nullptr, sc->nr_scanned - nr_scanned, node_lru_pages);
  // Slab pages the shrinkers released count as reclaimed; the record is the task's own.
  if (reclaim_state) {
    sc->nr_reclaimed += reclaim_state->reclaimed_slab;
    reclaim_state->reclaimed_slab = 0;
  }
  vmpressure(sc->gfp_mask, sc->target_mem_cgroup, true, sc->nr_scanned - nr_scanned, sc->nr_reclaimed - nr_reclaimed);
  return sc->nr_reclaimed != nr_reclaimed;
}

// The zone walk of a request: each node of the zonelist's eligible zones is shrunk once.
static void shrink_zones(struct zonelist *zonelist, struct scan_control *sc) {
  gfp_t orig_mask = sc->gfp_mask;
  unsigned int orig_idx = sc->reclaim_idx;
  // Too many buffer heads pin lowmem: let reclaim take highmem-eligible pages to free them.
  if (buffer_heads_over_limit) {
    sc->gfp_mask |= __GFP_HIGHMEM;
    sc->reclaim_idx = (unsigned int)gfp_zone(sc->gfp_mask);
  }
  struct pglist_data *last_pgdat = nullptr;
  for (struct zoneref *z = __next_zones_zonelist(zonelist->_zonerefs, (enum zone_type)sc->reclaim_idx, sc->nodemask);
       z->zone; z = __next_zones_zonelist(z + 1, (enum zone_type)sc->reclaim_idx, sc->nodemask)) {
    struct zone *zone = z->zone;
    if (global_reclaim(sc)) {
      // The one node is in every cpuset, so no zone is refused for the task's cpuset.
      // Below the first priority an unreclaimable node is left to kswapd's polling.
      if (sc->priority != DEF_PRIORITY && !pgdat_reclaimable(zone->zone_pgdat)) continue;
      if (zone->zone_pgdat == last_pgdat) continue;
      unsigned long nr_soft_scanned = 0;
      unsigned long nr_soft_reclaimed =
          mem_cgroup_soft_limit_reclaim(zone->zone_pgdat, sc->order, sc->gfp_mask, &nr_soft_scanned);
      sc->nr_reclaimed += nr_soft_reclaimed;
      sc->nr_scanned += nr_soft_scanned;
    }
    if (zone->zone_pgdat == last_pgdat) continue;
    last_pgdat = zone->zone_pgdat;
    shrink_node(zone->zone_pgdat, sc);
  }
  sc->gfp_mask = orig_mask;
  sc->reclaim_idx = orig_idx;
}

// The priority loop of a request: pages reclaimed, 0 when even the may-thrash run found none.
static unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc) {
  unsigned long total_scanned = 0;
retry:
  if (global_reclaim(sc)) count_vm_event(sc->reclaim_idx == ZONE_MOVABLE ? ALLOCSTALL_MOVABLE : ALLOCSTALL_NORMAL);
  do {
    vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
    sc->nr_scanned = 0;
    shrink_zones(zonelist, sc);
    total_scanned += sc->nr_scanned;
    if (sc->nr_reclaimed >= sc->nr_to_reclaim) break;
    if (sc->priority < DEF_PRIORITY - 2) sc->may_writepage = 1;
    // Reclaim keeps meeting dirty pages: have the flushers clean them, and write from here too.
    unsigned long writeback_threshold = sc->nr_to_reclaim + sc->nr_to_reclaim / 2;
    if (total_scanned > writeback_threshold) {
      wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned, WB_REASON_VMSCAN);
      sc->may_writepage = 1;
    }
  } while (--sc->priority >= 0);

  if (sc->nr_reclaimed) return sc->nr_reclaimed;
  // Groups under their low limit were spared: before giving up, reclaim from them too.
  if (!sc->may_thrash) {
    sc->priority = DEF_PRIORITY;
    sc->may_thrash = 1;
    goto retry;
  }
  return 0;
}

bool pfmemalloc_watermark_ok(struct pglist_data *pgdat) {
  unsigned long pfmemalloc_reserve = 0;
  unsigned long free_pages = 0;
  // A node with nothing left to reclaim cannot be helped by waiting for kswapd.
  if (!pgdat_reclaimable_pages(pgdat)) return true;
  for (int i = 0; i <= ZONE_NORMAL; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!managed_zone(zone)) continue;
    pfmemalloc_reserve += zone->watermark[WMARK_MIN];
    free_pages += zone_page_state(zone, NR_FREE_PAGES);
  }
  if (!pfmemalloc_reserve) return true;
  bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
  if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
    pgdat->kswapd_classzone_idx = ZONE_NORMAL;
    wake_up_interruptible(&pgdat->kswapd_wait);
  }
  return wmark_ok;
}

// Waits on the node's reserve queue while its normal zones are below half their minimum
// watermarks, so direct reclaimers do not dig into the reserves kswapd is restoring. True when
// the task was killed meanwhile (the caller then returns at once).
static bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, void *nodemask) {
  struct task_struct *task = current;
  // Kernel threads may be needed for kswapd's own progress; a dying task must get out.
  if (task->flags & TF_KTHREAD) return false;
  if (fatal_signal_pending(task)) return false;

  struct pglist_data *pgdat = nullptr;
  for (struct zoneref *z = __next_zones_zonelist(zonelist->_zonerefs, (enum zone_type)gfp_zone(gfp_mask), nodemask);
       z->zone; z = __next_zones_zonelist(z + 1, (enum zone_type)gfp_zone(gfp_mask), nodemask)) {
    if (zone_idx(z->zone) > ZONE_NORMAL) continue;
    pgdat = z->zone->zone_pgdat;
    if (pfmemalloc_watermark_ok(pgdat)) return false;
    break;
  }
  if (!pgdat) return false;

  count_vm_event(PGSCAN_DIRECT_THROTTLE);
  DEFINE_WAIT(wait);
  if (!(gfp_mask & __GFP_FS)) {
    // A caller that may hold file-system locks kswapd needs waits at most one second.
    long timeout = HZ;
    for (;;) {
      prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, TASK_INTERRUPTIBLE);
      if (pfmemalloc_watermark_ok(pgdat) || signal_pending(task) || !timeout) break;
      timeout = schedule_timeout(timeout);
    }
  } else {
    for (;;) {
      prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, TASK_KILLABLE);
      if (pfmemalloc_watermark_ok(pgdat) || fatal_signal_pending(task)) break;
      schedule();
    }
  }
  finish_wait(&pgdat->pfmemalloc_wait, &wait);
  return fatal_signal_pending(task);
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask) {
  struct scan_control sc = {};
  sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
  sc.gfp_mask = (current_flags() & PF_MEMALLOC_NOIO) ? gfp_mask & ~(__GFP_IO | __GFP_FS) : gfp_mask;
  sc.order = order;
  sc.nodemask = nodemask;
  sc.priority = DEF_PRIORITY;
  sc.reclaim_idx = (unsigned int)gfp_zone(gfp_mask);
  sc.may_writepage = !laptop_mode;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  // A task killed while throttled skips reclaim; 1 keeps the allocator from the OOM killer,
  // which has nothing to do for a task that is exiting anyway.
  if (throttle_direct_reclaim(gfp_mask, zonelist, nodemask)) return 1;
  return do_try_to_free_pages(zonelist, &sc);
}

// The reclaim-relevant flags a group's caller passes down.
#define GFP_RECLAIM_MASK                                                                                    \
  (__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY |      \
   __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC | __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap, struct pglist_data *pgdat,
                                     unsigned long *nr_scanned) {
  struct scan_control sc = {};
  sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
  sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
  sc.target_mem_cgroup = memcg;
  sc.priority = 0;  // the whole lists
  sc.reclaim_idx = MAX_NR_ZONES - 1;
  sc.may_writepage = !laptop_mode;
  sc.may_unmap = 1;
  sc.may_swap = !noswap;
  unsigned long lru_pages;
  shrink_node_memcg(pgdat, memcg, &sc, &lru_pages);
  *nr_scanned = sc.nr_scanned;
  return sc.nr_reclaimed;
}

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
                                           bool may_swap) {
  struct scan_control sc = {};
  sc.nr_to_reclaim = nr_pages > SWAP_CLUSTER_MAX ? nr_pages : SWAP_CLUSTER_MAX;
  sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
  sc.target_mem_cgroup = memcg;
  sc.priority = DEF_PRIORITY;
  sc.reclaim_idx = MAX_NR_ZONES - 1;
  sc.may_writepage = !laptop_mode;
  sc.may_unmap = 1;
  sc.may_swap = may_swap;
  int nid = mem_cgroup_select_victim_node(memcg);
  (void)nid;  // the one node
  return do_try_to_free_pages(&NODE_DATA(nid)->node_zonelists[0], &sc);
}

unsigned long shrink_all_memory(unsigned long nr_to_reclaim) {
  struct reclaim_state reclaim_state = {};
  struct scan_control sc = {};
  sc.nr_to_reclaim = nr_to_reclaim;
  sc.gfp_mask = GFP_HIGHUSER_MOVABLE;
  sc.priority = DEF_PRIORITY;
  sc.reclaim_idx = MAX_NR_ZONES - 1;
  sc.may_writepage = 1;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  sc.hibernation_mode = 1;
  unsigned int had_memalloc = current_flags() & PF_MEMALLOC;
  struct reclaim_state *old_state = current_reclaim_state();
  current_flags_set(PF_MEMALLOC);
  set_current_reclaim_state(&reclaim_state);
  unsigned long nr_reclaimed = do_try_to_free_pages(&NODE_DATA(0)->node_zonelists[0], &sc);
  set_current_reclaim_state(old_state);
  if (!had_memalloc) current_flags_clear(PF_MEMALLOC);
  return nr_reclaimed;
}
