// Scanning one LRU list of a vector: the inactive lists feed shrink_page_list, the active lists
// are aged into the inactive ones; and the sizes reclaim steers by.
#include <vorex/backing-dev.h>
#include <vorex/bug.h>
#include <vorex/buffer_head.h>
#include <vorex/jiffies.h>
#include <vorex/signal.h>
#include <vorex/int_sqrt.h>
#include <vorex/list.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include "internal.h"
#include "lru.h"
#include "vmscan.h"

static_assert(PGDAT_CONGESTED == 0 && PGDAT_DIRTY == 1 && PGDAT_WRITEBACK == 2);

static enum node_stat_item node_lru_item(enum lru_list lru) {
  return (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru);
}
static enum zone_stat_item zone_lru_item(enum lru_list lru) {
  return (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru);
}

// ---- Sizes ----

unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru) {
  // The node counter may read below zero while per-CPU deltas are pending.
  long nr = (long)node_page_state(lruvec->pgdat, node_lru_item(lru));
  return nr < 0 ? 0 : (unsigned long)nr;
}

unsigned long zone_reclaimable_pages(struct zone *zone) {
  unsigned long nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
                     zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
  if (get_nr_swap_pages() > 0)
    nr += zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_ANON) + zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_ANON);
  return nr;
}

unsigned long pgdat_reclaimable_pages(struct pglist_data *pgdat) {
  unsigned long nr = node_page_state_snapshot(pgdat, NR_ACTIVE_FILE) +
                     node_page_state_snapshot(pgdat, NR_INACTIVE_FILE) +
                     node_page_state_snapshot(pgdat, NR_ISOLATED_FILE);
  if (get_nr_swap_pages() > 0)
    nr += node_page_state_snapshot(pgdat, NR_ACTIVE_ANON) + node_page_state_snapshot(pgdat, NR_INACTIVE_ANON) +
          node_page_state_snapshot(pgdat, NR_ISOLATED_ANON);
  return nr;
}

bool pgdat_reclaimable(struct pglist_data *pgdat) {
  return node_page_state_snapshot(pgdat, NR_PAGES_SCANNED) < pgdat_reclaimable_pages(pgdat) * 6;
}

bool inactive_list_is_low(struct lruvec *lruvec, bool file, struct scan_control *sc) {
  // Without swap there is no point aging anonymous pages: they cannot go anyway.
  if (!file && total_swap_pages <= 0) return false;

  enum lru_list inactive_lru = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
  enum lru_list active_lru = (enum lru_list)(inactive_lru + LRU_ACTIVE);
  unsigned long inactive = lruvec_lru_size(lruvec, inactive_lru);
  unsigned long active = lruvec_lru_size(lruvec, active_lru);

  // Only the zones this request may take from count.
  for (int zid = (int)sc->reclaim_idx + 1; zid < MAX_NR_ZONES; zid++) {
    struct zone *zone = &lruvec->pgdat->node_zones[zid];
    if (!managed_zone(zone)) continue;
    unsigned long inactive_zone = zone_page_state(zone, zone_lru_item(inactive_lru));
    unsigned long active_zone = zone_page_state(zone, zone_lru_item(active_lru));
    inactive -= inactive < inactive_zone ? inactive : inactive_zone;
    active -= active < active_zone ? active : active_zone;
  }

  // The active list may outgrow the inactive one by the square root of ten times the size in
  // GiB: 1:1 below 1 GiB, 3:1 at 1 GiB, 10:1 at 10 GiB.
  unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
  unsigned long inactive_ratio = gb ? int_sqrt((u32)(10 * gb)) : 1;
  return inactive * inactive_ratio < active;
}

// ---- Putting pages back ----

// LRU lock held: drops the isolation reference of a page just put back on `lru`. When it was the
// last, the page leaves the list again: a compound page goes to its destructor (the lock dropped
// meanwhile), any other is gathered on `pages_to_free`.
static void drop_isolation_ref(struct lruvec *lruvec, struct page *page, struct lruvec *page_lruvec,
                               enum lru_list lru, struct list_head *pages_to_free)
    VX_REQUIRES(lruvec->pgdat->lru_lock) {
  if (!atomic_dec_and_test(&page->_refcount)) return;
  __ClearPageLRU(page);
  __ClearPageActive(page);
  del_page_from_lru_list(page, page_lruvec, lru);
  if (PageCompound(page)) {
    spin_unlock_irq(&lruvec->pgdat->lru_lock);
    mem_cgroup_uncharge(page);
    compound_page_dtors[page[1].compound_dtor](page);
    spin_lock_irq(&lruvec->pgdat->lru_lock);
  } else {
    list_add(&page->lru, pages_to_free);
  }
}

// LRU lock held: returns the isolated pages to their lists; the pages whose last reference went
// are left on `page_list` for the caller to free.
static void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list)
    VX_REQUIRES(lruvec->pgdat->lru_lock) {
  struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;
  struct pglist_data *pgdat = lruvec->pgdat;
  LIST_HEAD(pages_to_free);

  while (!list_empty(page_list)) {
    struct page *page = list_entry(page_list->prev, struct page, lru);
    VX_ASSERT(!PageLRU(page));
    list_del(&page->lru);
    if (!page_evictable(page)) {
      spin_unlock_irq(&lruvec->pgdat->lru_lock);
      putback_lru_page(page);
      spin_lock_irq(&lruvec->pgdat->lru_lock);
      continue;
    }
    struct lruvec *page_lruvec = mem_cgroup_page_lruvec(page, pgdat);
    SetPageLRU(page);
    enum lru_list lru = page_lru(page);
    add_page_to_lru_list(page, page_lruvec, lru);
    if (is_active_lru(lru)) reclaim_stat->recent_rotated[is_file_lru(lru)]++;

    drop_isolation_ref(lruvec, page, page_lruvec, lru, &pages_to_free);
  }
  list_splice(&pages_to_free, page_list);
}

// LRU lock held: moves pages to the head of `lru` and drops the isolation references; the pages
// whose last reference went are gathered on `pages_to_free`. The number moved.
static unsigned move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list,
                                         struct list_head *pages_to_free, enum lru_list lru)
    VX_REQUIRES(lruvec->pgdat->lru_lock) {
  struct pglist_data *pgdat = lruvec->pgdat;
  unsigned nr_moved = 0;
  while (!list_empty(list)) {
    struct page *page = list_entry(list->prev, struct page, lru);
    struct lruvec *page_lruvec = mem_cgroup_page_lruvec(page, pgdat);
    VX_ASSERT(!PageLRU(page));
    SetPageLRU(page);
    int nr_pages = 1 << compound_order(page);
    update_lru_size(page_lruvec, lru, page, nr_pages);
    list_move(&page->lru, &page_lruvec->lists[lru]);
    nr_moved += nr_pages;

    drop_isolation_ref(lruvec, page, page_lruvec, lru, pages_to_free);
  }
  if (!is_active_lru(lru)) __count_vm_events(PGDEACTIVATE, nr_moved);
  return nr_moved;
}

// ---- Scanning ----

// Global reclaim only: whether any eligible zone has a batch worth of pages on this inactive
// list, so a request that cannot find eligible pages does not spin.
static bool inactive_reclaimable_pages(struct lruvec *lruvec, struct scan_control *sc, enum lru_list lru) {
  enum zone_stat_item item = zone_lru_item(lru);
  for (int zid = (int)sc->reclaim_idx; zid >= 0; zid--) {
    struct zone *zone = &lruvec->pgdat->node_zones[zid];
    if (!managed_zone(zone)) continue;
    if (zone_page_state_snapshot(zone, item) >= SWAP_CLUSTER_MAX) return true;
  }
  return false;
}

// Direct reclaimers that isolated more pages than the list holds are stacking up: throttle them.
static bool too_many_isolated(struct pglist_data *pgdat, bool file, struct scan_control *sc) {
  if (current_is_kswapd() || !global_reclaim(sc)) return false;
  unsigned long inactive, isolated;
  if (file) {
    inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
    isolated = node_page_state(pgdat, NR_ISOLATED_FILE);
  } else {
    inactive = node_page_state(pgdat, NR_INACTIVE_ANON);
    isolated = node_page_state(pgdat, NR_ISOLATED_ANON);
  }
  // Callers that may do I/O wait sooner, leaving room for those that may not (which might be
  // what the I/O needs to finish).
  if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS)) inactive >>= 3;
  return isolated > inactive;
}

static isolate_mode_t scan_isolate_mode(const struct scan_control *sc) {
  isolate_mode_t mode = 0;
  if (!sc->may_unmap) mode |= ISOLATE_UNMAPPED;
  if (!sc->may_writepage) mode |= ISOLATE_CLEAN;
  return mode;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                                   enum lru_list lru) {
  LIST_HEAD(page_list);
  unsigned long nr_scanned, nr_reclaimed, nr_taken;
  unsigned long nr_dirty = 0, nr_congested = 0, nr_unqueued_dirty = 0, nr_writeback = 0, nr_immediate = 0;
  bool file = is_file_lru(lru);
  struct pglist_data *pgdat = lruvec->pgdat;
  struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;

  if (global_reclaim(sc) && !inactive_reclaimable_pages(lruvec, sc, lru)) return 0;

  while (too_many_isolated(pgdat, file, sc)) {
    congestion_wait(BLK_RW_ASYNC, HZ / 10);
    // A killed task gives up at once and lets the allocator see its way out.
    if (fatal_signal_pending(current)) return SWAP_CLUSTER_MAX;
  }

  lru_add_drain();
  isolate_mode_t mode = scan_isolate_mode(sc);

  spin_lock_irq(&pgdat->lru_lock);
  nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, sc, mode, lru);
  __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)nr_taken);
  reclaim_stat->recent_scanned[file] += nr_taken;
  if (global_reclaim(sc)) {
    __mod_node_page_state(pgdat, NR_PAGES_SCANNED, (long)nr_scanned);
    __count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, (long)nr_scanned);
  }
  spin_unlock_irq(&pgdat->lru_lock);

  if (nr_taken == 0) return 0;

  nr_reclaimed = shrink_page_list(&page_list, pgdat, sc, RECLAIM_TTU_UNMAP, &nr_dirty, &nr_unqueued_dirty,
                                  &nr_congested, &nr_writeback, &nr_immediate, false);

  {
    spin_guard_irq lock(&lruvec->pgdat->lru_lock);
    if (global_reclaim(sc))
      __count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, (long)nr_reclaimed);
    putback_inactive_pages(lruvec, &page_list);
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)nr_taken);
  }

  mem_cgroup_uncharge_list(&page_list);
  free_hot_cold_page_list(&page_list, true);

  // A whole batch under writeback: the device cannot keep up; kswapd stalls on such pages.
  if (nr_writeback && nr_writeback == nr_taken) pgdat_flag_set(pgdat, PGDAT_WRITEBACK);

  if (global_reclaim(sc)) {
    // Every dirty page was backed by a congested device: direct reclaimers wait in
    // wait_iff_congested below.
    if (nr_dirty && nr_dirty == nr_congested) pgdat_flag_set(pgdat, PGDAT_CONGESTED);
    // The flushers are not keeping up: kswapd starts writing pages itself.
    if (nr_unqueued_dirty == nr_taken) pgdat_flag_set(pgdat, PGDAT_DIRTY);
    // Pages met again while still under writeback: give the device a moment.
    if (nr_immediate && current_may_throttle()) congestion_wait(BLK_RW_ASYNC, HZ / 10);
  }

  if (!sc->hibernation_mode && !current_is_kswapd() && current_may_throttle())
    wait_iff_congested(pgdat, BLK_RW_ASYNC, HZ / 10);
  return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc, enum lru_list lru) {
  unsigned long nr_taken, nr_scanned;
  LIST_HEAD(l_hold);
  LIST_HEAD(l_active);
  LIST_HEAD(l_inactive);
  unsigned long nr_rotated = 0;
  bool file = is_file_lru(lru);
  struct pglist_data *pgdat = lruvec->pgdat;
  struct zone_reclaim_stat *reclaim_stat = &lruvec->reclaim_stat;

  lru_add_drain();
  isolate_mode_t mode = scan_isolate_mode(sc);

  spin_lock_irq(&pgdat->lru_lock);
  nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, sc, mode, lru);
  __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)nr_taken);
  reclaim_stat->recent_scanned[file] += nr_taken;
  if (global_reclaim(sc)) __mod_node_page_state(pgdat, NR_PAGES_SCANNED, (long)nr_scanned);
  __count_vm_events(PGREFILL, (long)nr_scanned);
  spin_unlock_irq(&pgdat->lru_lock);

  while (!list_empty(&l_hold)) {
    _cond_resched();
    struct page *page = list_entry(l_hold.prev, struct page, lru);
    list_del(&page->lru);
    if (!page_evictable(page)) {
      putback_lru_page(page);
      continue;
    }
    if (buffer_heads_over_limit && PagePrivate(page) && trylock_page(page)) {
      try_to_release_page(page, 0);
      unlock_page(page);
    }
    unsigned long vm_flags = 0;
    if (page_referenced(page, 0, sc->target_mem_cgroup, &vm_flags)) {
      nr_rotated += 1 << compound_order(page);
      // Executable file pages get one more trip round the active list: they are few and
      // losing them hurts interactive use most.
      if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
        list_add(&page->lru, &l_active);
        continue;
      }
    }
    ClearPageActive(page);
    list_add(&page->lru, &l_inactive);
  }

  {
    spin_guard_irq lock(&lruvec->pgdat->lru_lock);
    // Referenced pages count as rotated even when deactivated: they were in use, which is what
    // the anonymous/file balance weighs.
    reclaim_stat->recent_rotated[file] += nr_rotated;
    move_active_pages_to_lru(lruvec, &l_active, &l_hold, lru);
    move_active_pages_to_lru(lruvec, &l_inactive, &l_hold, (enum lru_list)(lru - LRU_ACTIVE));
    __mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)nr_taken);
  }

  mem_cgroup_uncharge_list(&l_hold);
  free_hot_cold_page_list(&l_hold, true);
}
