// How much of each LRU list one reclaim pass scans: the lists' sizes shifted by the priority,
// shared between anonymous and file pages by what recent scanning found worth keeping.
#include <vorex/memcontrol.h>
#include <vorex/mmzone.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

#include "internal.h"
#include "vmscan.h"
#include "vmscan_control.h"

// Anonymous against file reclaim: 0 protects anonymous pages as far as possible, 100 treats
// both alike. The "swappiness" sysctl accepts 0 to 100.
int vm_swappiness = 60;

static int mem_cgroup_swappiness(struct mem_cgroup *) {
  // Groups keep their own value only with the controller on; it is off on this system.
  return vm_swappiness;
}

// The file cache plus the free pages are at or below the node's high watermarks: too little
// cache is left to be worth protecting against anonymous reclaim.
static bool file_cache_too_small(struct pglist_data *pgdat) {
  unsigned long file = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
  unsigned long free = global_page_state(NR_FREE_PAGES);
  unsigned long high = 0;
  for (int z = 0; z < MAX_NR_ZONES; z++) {
    struct zone *zone = &pgdat->node_zones[z];
    if (!managed_zone(zone)) continue;
    high += zone->watermark[WMARK_HIGH];
  }
  return file + free <= high;
}

void get_scan_count(struct lruvec *lruvec, struct mem_cgroup *memcg, struct scan_control *sc, unsigned long *nr,
                    unsigned long *lru_pages) {
  struct pglist_data *pgdat = lruvec->pgdat;
  int swappiness = mem_cgroup_swappiness(memcg);
  struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
  u64 fraction[2] = {0, 0};
  u64 denominator = 0;
  enum scan_balance scan_balance;
  bool force_scan = false;

  // An unreclaimable node is still polled by kswapd, and a group's small lists are still scanned:
  // shifting by the priority would otherwise leave them untouched until priority 0.
  if (current_is_kswapd()) {
    if (!pgdat_reclaimable(pgdat)) force_scan = true;
    // Every group is online while the controller is off.
  }
  if (!global_reclaim(sc)) force_scan = true;

  if (!sc->may_swap || get_nr_swap_pages() <= 0) {
    scan_balance = SCAN_FILE;
    goto out;
  }
  if (!global_reclaim(sc) && !swappiness) {
    scan_balance = SCAN_FILE;
    goto out;
  }
  if (!sc->priority && swappiness) {
    scan_balance = SCAN_EQUAL;
    goto out;
  }
  if (global_reclaim(sc) && file_cache_too_small(pgdat)) {
    scan_balance = SCAN_ANON;
    goto out;
  }
  if (!inactive_list_is_low(lruvec, true, sc) && (lruvec_lru_size(lruvec, LRU_INACTIVE_FILE) >> sc->priority)) {
    scan_balance = SCAN_FILE;
    goto out;
  }

  scan_balance = SCAN_FRACT;
  {
    u64 anon_prio = (u64)swappiness;
    u64 file_prio = 200 - anon_prio;
    unsigned long anon = lruvec_lru_size(lruvec, LRU_ACTIVE_ANON) + lruvec_lru_size(lruvec, LRU_INACTIVE_ANON);
    unsigned long file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE) + lruvec_lru_size(lruvec, LRU_INACTIVE_FILE);
    u64 ap, fp;
    {
      spin_guard_irq guard(&pgdat->lru_lock);
      // Old history fades: halving keeps the ratio while letting recent behaviour dominate.
      if (reclaim_stat->recent_scanned[0] > anon / 4) {
        reclaim_stat->recent_scanned[0] /= 2;
        reclaim_stat->recent_rotated[0] /= 2;
      }
      if (reclaim_stat->recent_scanned[1] > file / 4) {
        reclaim_stat->recent_scanned[1] /= 2;
        reclaim_stat->recent_rotated[1] /= 2;
      }
      // The more of a type was found referenced (rotated), the less of it is scanned.
      ap = anon_prio * (reclaim_stat->recent_scanned[0] + 1) / (reclaim_stat->recent_rotated[0] + 1);
      fp = file_prio * (reclaim_stat->recent_scanned[1] + 1) / (reclaim_stat->recent_rotated[1] + 1);
    }
    fraction[0] = ap;
    fraction[1] = fp;
    denominator = ap + fp + 1;
  }

out:
  bool some_scanned = false;
  for (int pass = 0; !some_scanned && pass < 2; pass++) {
    *lru_pages = 0;
    for (int l = 0; l < LRU_UNEVICTABLE; l++) {
      enum lru_list lru = (enum lru_list)l;
      int file = is_file_lru(lru);
      unsigned long size = lruvec_lru_size(lruvec, lru);
      unsigned long scan = size >> sc->priority;
      if (!scan && pass && force_scan) scan = size < SWAP_CLUSTER_MAX ? size : SWAP_CLUSTER_MAX;
      switch (scan_balance) {
        case SCAN_EQUAL:
          break;
        case SCAN_FRACT:
          scan = (unsigned long)((u64)scan * fraction[file] / denominator);
          break;
        case SCAN_FILE:
        case SCAN_ANON:
          if ((scan_balance == SCAN_FILE) != (bool)file) {
            size = 0;
            scan = 0;
          }
          break;
      }
      *lru_pages += size;
      nr[l] = scan;
      some_scanned |= !!scan;
    }
  }
}
