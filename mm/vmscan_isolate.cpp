// Taking pages off the LRU lists for reclaim, mlock and migration, and putting them back.
//
// An isolated page carries PG_lru clear and one extra reference, so the release paths leave it
// alone until its holder puts it back. The reference is always secured before PG_lru is cleared:
// the release path takes a page off its list only when it sees PG_lru with its last reference.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/list.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include "lru.h"
#include "vmscan.h"

int __isolate_lru_page(struct page *page, isolate_mode_t mode) {
  if (!PageLRU(page)) return -EINVAL;
  if (PageUnevictable(page) && !(mode & ISOLATE_UNEVICTABLE)) return -EINVAL;

  if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
    if (PageWriteback(page)) return -EBUSY;
    if (PageDirty(page)) {
      if (mode & ISOLATE_CLEAN) return -EBUSY;
      // Asynchronous migration may take a dirty page only when its mapping can move it without
      // writing it first; no mapping has a migrate operation yet, so any mapping refuses.
      if (page_mapping(page)) return -EBUSY;
    }
  }
  if ((mode & ISOLATE_UNMAPPED) && page_mapped(page)) return -EBUSY;

  // A zero count means the page is on its way to being freed: leave it to the release path.
  if (!atomic_inc_not_zero(&page->_refcount)) return -EBUSY;
  ClearPageLRU(page);
  return 0;
}

// The node and zone counters of a list lose the pages taken, zone by zone.
static void update_lru_sizes(struct lruvec *lruvec, enum lru_list lru, const unsigned long *nr_zone_taken,
                             unsigned long nr_taken) {
  for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
    if (!nr_zone_taken[zid]) continue;
    struct zone *zone = &lruvec->pgdat->node_zones[zid];
    __mod_node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru),
                          -(long)nr_zone_taken[zid]);
    __mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru),
                          -(long)nr_zone_taken[zid]);
  }
  mem_cgroup_update_lru_size(lruvec, lru, -(int)nr_taken);
}

unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
                                unsigned long *nr_scanned, struct scan_control *sc, isolate_mode_t mode,
                                enum lru_list lru) {
  struct list_head *src = &lruvec->lists[lru];
  unsigned long nr_taken = 0, scan = 0, nr_skipped_total = 0;
  unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
  unsigned long nr_skipped[MAX_NR_ZONES] = {};
  LIST_HEAD(pages_skipped);

  while (scan < nr_to_scan && nr_taken < nr_to_scan && !list_empty(src)) {
    struct page *page = list_entry(src->prev, struct page, lru);
    if ((unsigned int)page_zonenum(page) > sc->reclaim_idx) {
      // Not eligible for this request: out of the way, and not a scan.
      list_move(&page->lru, &pages_skipped);
      nr_skipped[page_zonenum(page)]++;
      continue;
    }
    scan++;
    switch (__isolate_lru_page(page, mode)) {
      case 0:
        nr_taken++;
        nr_zone_taken[page_zonenum(page)]++;
        list_move(&page->lru, dst);
        break;
      case -EBUSY:
        // Being freed, or refused by the mode: to the head, so the scan moves on.
        list_move(&page->lru, src);
        break;
      default:
        BUG();
    }
  }

  if (!list_empty(&pages_skipped)) {
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
      if (!nr_skipped[zid]) continue;
      __count_vm_events(zid == ZONE_NORMAL ? PGSKIP_NORMAL : PGSKIP_MOVABLE, (long)nr_skipped[zid]);
      nr_skipped_total += nr_skipped[zid];
    }
    // Skipped pages cost a little, so that a list of only ineligible pages still ends the scan;
    // all of them when the list ran empty.
    scan += list_empty(src) ? nr_skipped_total : nr_skipped_total >> 2;
    // The head, not the tail: the next batches should not meet them again at once.
    list_splice(&pages_skipped, src);
  }
  *nr_scanned = scan;
  update_lru_sizes(lruvec, lru, nr_zone_taken, nr_taken);
  return nr_taken;
}

int isolate_lru_page(struct page *page) {
  static DEFINE_RATELIMIT_STATE(tail_rs, 5 * HZ, 10);
  if (PageTail(page) && __ratelimit(&tail_rs)) printk(KERN_WARNING "trying to isolate tail page\n");

  if (!PageLRU(page)) return -EBUSY;
  struct pglist_data *pgdat = page_pgdat(page);
  int ret = -EBUSY;
  spin_lock_irq(&pgdat->lru_lock);
  struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
  if (PageLRU(page)) {
    get_page(page);
    ClearPageLRU(page);
    del_page_from_lru_list(page, lruvec, page_lru(page));
    ret = 0;
  }
  spin_unlock_irq(&pgdat->lru_lock);
  return ret;
}

bool mapping_unevictable(struct address_space *mapping) {
  return (__atomic_load_n(&mapping->flags, __ATOMIC_RELAXED) >> AS_UNEVICTABLE) & 1;
}
void mapping_set_unevictable(struct address_space *mapping) {
  __atomic_fetch_or(&mapping->flags, 1ul << AS_UNEVICTABLE, __ATOMIC_SEQ_CST);
}
void mapping_clear_unevictable(struct address_space *mapping) {
  __atomic_fetch_and(&mapping->flags, ~(1ul << AS_UNEVICTABLE), __ATOMIC_SEQ_CST);
}

bool page_evictable(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  return !(mapping && mapping_unevictable(mapping)) && !PageMlocked(page);
}

void putback_lru_page(struct page *page) {
  bool was_unevictable = PageUnevictable(page);
  bool is_unevictable;
  VX_ASSERT(!PageLRU(page));
  for (;;) {
    ClearPageUnevictable(page);
    if (page_evictable(page)) {
      is_unevictable = false;
      lru_cache_add(page);
      break;
    }
    is_unevictable = true;
    add_page_to_unevictable_list(page);
    // Pairs with the barrier of munlock and of clearing the mapping's unevictable mark: either
    // they see the page on the unevictable list, or this check sees them done.
    smp_mb();
    if (!page_evictable(page) || isolate_lru_page(page)) break;
    // Evictable after all and taken back: try again (a failed isolation means another holder
    // has it and will put it back).
    put_page(page);
  }
  if (was_unevictable && !is_unevictable) count_vm_event(UNEVICTABLE_PGRESCUED);
  else if (!was_unevictable && is_unevictable) count_vm_event(UNEVICTABLE_PGCULLED);
  put_page(page);
}

// Hand-over-hand between node locks, which the analysis cannot follow through a variable.
void check_move_unevictable_pages(struct page **pages, int nr_pages) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct pglist_data *pgdat = nullptr;
  int pgscanned = 0, pgrescued = 0;
  for (int i = 0; i < nr_pages; i++) {
    struct page *page = pages[i];
    pgscanned++;
    struct pglist_data *page_node = page_pgdat(page);
    if (page_node != pgdat) {
      if (pgdat) spin_unlock_irq(&pgdat->lru_lock);
      pgdat = page_node;
      spin_lock_irq(&pgdat->lru_lock);
    }
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
    if (!PageLRU(page) || !PageUnevictable(page)) continue;
    if (page_evictable(page)) {
      enum lru_list lru = page_lru_base_type(page);
      VX_ASSERT(!PageActive(page));
      ClearPageUnevictable(page);
      del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
      add_page_to_lru_list(page, lruvec, lru);
      pgrescued++;
    }
  }
  if (pgdat) {
    __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
    __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
    spin_unlock_irq(&pgdat->lru_lock);
  }
}
