// Reclaim of an isolated page list: page by page, free it, write it out, keep it or activate it.
//
// The pages come off an LRU tail with PG_lru clear and an isolation reference. Nothing here
// waits for a page lock: a page somebody else has locked is simply kept. A clean page leaves its
// mapping through __remove_mapping, which freezes the reference count at zero so that a
// speculative page-cache lookup cannot take a reference to a page on its way to the allocator.
#include <vorex/backing-dev.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include "lru.h"
#include "vmscan.h"

// What the reference check decides for a page.
enum page_references { PAGEREF_RECLAIM, PAGEREF_RECLAIM_CLEAN, PAGEREF_KEEP, PAGEREF_ACTIVATE };
static_assert(PAGEREF_RECLAIM == 0 && PAGEREF_RECLAIM_CLEAN == 1 && PAGEREF_KEEP == 2 && PAGEREF_ACTIVATE == 3);

// What pageout did with a page.
enum pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

// A non-LRU page a driver can move (its mapping word carries only the movable mark).
static bool __PageMovable(struct page *page) {
  return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

static bool page_has_private(const struct page *page) { return PagePrivate(page) || page_flag_test(page, PG_private_2); }

static struct backing_dev_info *mapping_bdi(struct address_space *mapping) {
  struct inode *host = mapping ? mapping->host : nullptr;
  if (!host || !host->i_sb || !host->i_sb->s_bdi) return &noop_backing_dev_info;
  return host->i_sb->s_bdi;
}

static bool bdi_write_congested(struct backing_dev_info *bdi) {
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, 1 << WB_async_congested);
  return bdi->wb.congested && (__atomic_load_n(&bdi->wb.congested->state, __ATOMIC_RELAXED) & (1u << WB_async_congested));
}

bool current_may_throttle() {
  return !(current_flags() & PF_LESS_THROTTLE) || !current->backing_dev_info ||
         bdi_write_congested(current->backing_dev_info);
}

// May this task write to the mapping's device now: kswapd always; others only when the device
// keeps up, or it is the device they are writing to anyway.
static bool may_write_to_inode(struct address_space *mapping) {
  if (current_flags() & PF_SWAPWRITE) return true;
  struct backing_dev_info *bdi = mapping_bdi(mapping);
  if (!bdi_write_congested(bdi)) return true;
  return current->backing_dev_info == bdi;
}

// The isolation reference and the cache's, plus one for private data.
static bool is_page_cache_freeable(struct page *page) { return page_count(page) - page_has_private(page) == 2; }

// A failed write for reclaim is recorded in the mapping, so that fsync reports it.
static void handle_write_error(struct address_space *mapping, struct page *page, int error) {
  lock_page(page);
  if (page_mapping(page) == mapping) mapping_set_error(mapping, error);
  unlock_page(page);
}

static enum pageout_t pageout(struct page *page, struct address_space *mapping, struct scan_control *sc) {
  if (!is_page_cache_freeable(page)) return PAGE_KEEP;
  if (!mapping) {
    // Truncated while its buffers were dirty: the buffers are all that is left.
    if (page_has_private(page) && try_to_free_buffers(page)) {
      ClearPageDirty(page);
      pr_info("vmscan: %s: orphaned page\n", "pageout");
      return PAGE_CLEAN;
    }
    return PAGE_KEEP;
  }
  if (!mapping->a_ops || !mapping->a_ops->writepage) return PAGE_ACTIVATE;
  if (!may_write_to_inode(mapping)) return PAGE_KEEP;
  if (!clear_page_dirty_for_io(page)) return PAGE_CLEAN;

  struct writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = SWAP_CLUSTER_MAX;
  wbc.range_start = 0;
  wbc.range_end = (loff_t)(~0ull >> 1);
  wbc.flags = WBC_FOR_RECLAIM;
  SetPageReclaim(page);
  int res = mapping->a_ops->writepage(page, &wbc);
  if (res < 0) handle_write_error(mapping, page, res);
  if (res == AOP_WRITEPAGE_ACTIVATE) {
    ClearPageReclaim(page);
    return PAGE_ACTIVATE;
  }
  // A synchronous write is done already: nothing will rotate the page.
  if (!PageWriteback(page)) ClearPageReclaim(page);
  inc_node_page_state(page, NR_VMSCAN_WRITE);
  return PAGE_SUCCESS;
}

int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed) {
  BUG_ON(!PageLocked(page));
  BUG_ON(mapping != page_mapping(page));

  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  // Exactly the caller's reference and the cache's. Frozen at zero, a speculative lookup fails
  // to take a reference and retries, finding the slot empty once this is done.
  if (atomic_cmpxchg(&page->_refcount, 2, 0) != 2) goto cannot_free;
  // Redirtied through a mapping we did not see (set_page_dirty does not take the page lock).
  if (PageDirty(page)) {
    atomic_set(&page->_refcount, 2);
    goto cannot_free;
  }

  if (PageSwapCache(page)) {
    swp_entry_t swap = {page->private_};
    __delete_from_swap_cache(page);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    swapcache_free(swap);
  } else {
    void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
    void *shadow = nullptr;
    // A shadow lets a quick refault tell that the page was evicted too early; not for a
    // mapping being torn down, which would leave the entries behind.
    if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping))
      shadow = workingset_eviction(mapping, page);
    __delete_from_page_cache(page, shadow);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    if (freepage) freepage(page);
  }
  return 1;

cannot_free:
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return 0;
}

int remove_mapping(struct address_space *mapping, struct page *page) {
  if (!__remove_mapping(mapping, page, false)) return 0;
  // Back to the caller's reference, which is now the last.
  atomic_set(&page->_refcount, 1);
  return 1;
}

static enum page_references page_check_references(struct page *page, struct scan_control *sc) {
  unsigned long vm_flags = 0;
  int referenced_ptes = page_referenced(page, 1, sc->target_mem_cgroup, &vm_flags);
  bool referenced_page = TestClearPageReferenced(page);

  // Found in a locked area: let the unmap step move it to the unevictable list.
  if (vm_flags & VM_LOCKED) return PAGEREF_RECLAIM;
  if (referenced_ptes) {
    if (PageSwapBacked(page)) return PAGEREF_ACTIVATE;
    // Mark it so that a second round of references activates it: used once by a mapping is
    // not yet a working-set page.
    SetPageReferenced(page);
    if (referenced_page || referenced_ptes > 1) return PAGEREF_ACTIVATE;
    if (vm_flags & VM_EXEC) return PAGEREF_ACTIVATE;
    return PAGEREF_KEEP;
  }
  // Only used through read or write: a dirty one is not worth writing out yet.
  if (referenced_page && !PageSwapBacked(page)) return PAGEREF_RECLAIM_CLEAN;
  return PAGEREF_RECLAIM;
}

// The dirty and writeback state reclaim should act on. Anonymous and tmpfs pages only become
// writeback through swap, which this pass handles on its own.
static void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback) {
  if (!page_is_file_cache(page)) {
    *dirty = false;
    *writeback = false;
    return;
  }
  *dirty = PageDirty(page);
  *writeback = PageWriteback(page);
  // A file system with its own idea of a page's state (buffers in flight) may say more.
  if (!page_has_private(page)) return;
  struct address_space *mapping = page_mapping(page);
  if (mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
    mapping->a_ops->is_dirty_writeback(page, dirty, writeback);
}

unsigned long shrink_page_list(struct list_head *page_list, struct pglist_data *pgdat, struct scan_control *sc,
                               int ttu_flags, unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
                               unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
                               unsigned long *ret_nr_immediate, bool force_reclaim) {
  LIST_HEAD(ret_pages);
  LIST_HEAD(free_pages);
  unsigned long nr_reclaimed = 0, pgactivate = 0;
  unsigned long nr_unqueued_dirty = 0, nr_dirty = 0, nr_congested = 0, nr_writeback = 0, nr_immediate = 0;

  while (!list_empty(page_list)) {
    _cond_resched();
    struct page *page = list_entry(page_list->prev, struct page, lru);
    list_del(&page->lru);
    struct address_space *mapping;
    enum page_references references = PAGEREF_RECLAIM_CLEAN;
    bool may_enter_fs, dirty, writeback, lazyfree = false;
    int ret = SWAP_SUCCESS;

    if (!trylock_page(page)) goto keep;
    VX_ASSERT(!PageActive(page));

    sc->nr_scanned++;
    if (!page_evictable(page)) goto cull_mlocked;
    if (!sc->may_unmap && page_mapped(page)) goto keep_locked;
    // Mapped and swap-cache pages weigh double in the pressure put on the caches.
    if (page_mapped(page) || PageSwapCache(page)) sc->nr_scanned++;

    may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(page) && (sc->gfp_mask & __GFP_IO));

    page_check_dirty_writeback(page, &dirty, &writeback);
    if (dirty || writeback) nr_dirty++;
    if (dirty && !writeback) nr_unqueued_dirty++;
    mapping = page_mapping(page);
    if (((dirty || writeback) && mapping && bdi_write_congested(mapping_bdi(mapping))) ||
        (writeback && PageReclaim(page)))
      nr_congested++;

    if (PageWriteback(page)) {
      if (current_is_kswapd() && PageReclaim(page) && pgdat_flag_test(pgdat, PGDAT_WRITEBACK)) {
        // Pages this fast to come back under writeback: the device is the bottleneck.
        nr_immediate++;
        goto keep_locked;
      } else if (global_reclaim(sc) || !PageReclaim(page) || !may_enter_fs) {
        // Mark it so that writeback completion rotates it to the tail, and move on.
        SetPageReclaim(page);
        nr_writeback++;
        goto keep_locked;
      } else {
        // A group's own reclaim meeting its marked page again: nothing else throttles it.
        unlock_page(page);
        wait_on_page_writeback(page);
        list_add_tail(&page->lru, page_list);
        continue;
      }
    }

    if (!force_reclaim) references = page_check_references(page, sc);
    switch (references) {
      case PAGEREF_ACTIVATE:
        goto activate_locked;
      case PAGEREF_KEEP:
        goto keep_locked;
      case PAGEREF_RECLAIM:
      case PAGEREF_RECLAIM_CLEAN:
        break;
    }

    // An anonymous page needs a swap slot before it can go.
    if (PageAnon(page) && !PageSwapCache(page)) {
      if (!(sc->gfp_mask & __GFP_IO)) goto keep_locked;
      if (!add_to_swap(page, page_list)) goto activate_locked;
      lazyfree = true;
      may_enter_fs = true;
      mapping = page_mapping(page);
    }

    if (page_mapped(page) && mapping) {
      switch (ret = try_to_unmap(page, lazyfree ? (ttu_flags | TTU_BATCH_FLUSH | TTU_LZFREE)
                                                : (ttu_flags | TTU_BATCH_FLUSH))) {
        case SWAP_FAIL:
          goto activate_locked;
        case SWAP_AGAIN:
          goto keep_locked;
        case SWAP_MLOCK:
          goto cull_mlocked;
        case SWAP_LZFREE:
          goto lazyfree;
        case SWAP_SUCCESS:
          break;
      }
    }

    if (PageDirty(page)) {
      // Direct reclaim never writes file pages: its stack is deep and single pages make poor
      // I/O. Only kswapd does, and only once dirty pages reach the tail unqueued; the flushers
      // handle the rest, and the reclaim mark brings the page back to the tail once written.
      if (page_is_file_cache(page) && (!current_is_kswapd() || !pgdat_flag_test(pgdat, PGDAT_DIRTY))) {
        inc_node_page_state(page, NR_VMSCAN_IMMEDIATE);
        SetPageReclaim(page);
        goto keep_locked;
      }
      if (references == PAGEREF_RECLAIM_CLEAN) goto keep_locked;
      if (!may_enter_fs) goto keep_locked;
      if (!sc->may_writepage) goto keep_locked;

      switch (pageout(page, mapping, sc)) {
        case PAGE_KEEP:
          goto keep_locked;
        case PAGE_ACTIVATE:
          goto activate_locked;
        case PAGE_SUCCESS:
          // The write is in flight (or the page was redirtied): back to the caller unlocked.
          if (PageWriteback(page)) goto keep;
          if (PageDirty(page)) goto keep;
          // A synchronous write: the page may be freeable at once.
          if (!trylock_page(page)) goto keep;
          if (PageDirty(page) || PageWriteback(page)) goto keep_locked;
          mapping = page_mapping(page);
          break;
        case PAGE_CLEAN:
          break;
      }
    }

    // Buffers first: a page with private data can go only once its file system lets it.
    if (page_has_private(page)) {
      if (!try_to_release_page(page, sc->gfp_mask)) goto activate_locked;
      if (!mapping && page_count(page) == 1) {
        unlock_page(page);
        if (atomic_dec_and_test(&page->_refcount)) goto free_it;
        // A speculative holder frees it when it lets go; count it as reclaimed all the same.
        nr_reclaimed++;
        continue;
      }
    }

  lazyfree:
    if (!mapping || !__remove_mapping(mapping, page, true)) goto keep_locked;
    // Nobody else holds a reference: no waiter to wake.
    __ClearPageLocked(page);
  free_it:
    if (ret == SWAP_LZFREE) count_vm_event(PGLAZYFREED);
    nr_reclaimed++;
    list_add(&page->lru, &free_pages);
    continue;

  cull_mlocked:
    if (PageSwapCache(page)) try_to_free_swap(page);
    unlock_page(page);
    list_add(&page->lru, &ret_pages);
    continue;

  activate_locked:
    // Swap space is scarce: do not keep a slot for a page that stays in memory.
    if (PageSwapCache(page) && get_nr_swap_pages() * 2 < total_swap_pages) try_to_free_swap(page);
    VX_ASSERT(!PageActive(page));
    SetPageActive(page);
    pgactivate++;
  keep_locked:
    unlock_page(page);
  keep:
    list_add(&page->lru, &ret_pages);
  }

  mem_cgroup_uncharge_list(&free_pages);
  free_hot_cold_page_list(&free_pages, true);
  list_splice(&ret_pages, page_list);
  count_vm_events(PGACTIVATE, (long)pgactivate);

  *ret_nr_dirty += nr_dirty;
  *ret_nr_congested += nr_congested;
  *ret_nr_unqueued_dirty += nr_unqueued_dirty;
  *ret_nr_writeback += nr_writeback;
  *ret_nr_immediate += nr_immediate;
  return nr_reclaimed;
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list) {
  struct scan_control sc = {};
  sc.gfp_mask = GFP_KERNEL;
  sc.priority = DEF_PRIORITY;
  sc.may_unmap = 1;
  LIST_HEAD(clean_pages);
  unsigned long dummy1 = 0, dummy2 = 0, dummy3 = 0, dummy4 = 0, dummy5 = 0;

  struct page *page, *next;
  list_for_each_entry_safe(page, next, page_list, lru) {
    if (page_is_file_cache(page) && !PageDirty(page) && !__PageMovable(page)) {
      ClearPageActive(page);
      list_move(&page->lru, &clean_pages);
    }
  }
  unsigned long ret = shrink_page_list(&clean_pages, zone->zone_pgdat, &sc, RECLAIM_TTU_UNMAP | TTU_IGNORE_ACCESS,
                                       &dummy1, &dummy2, &dummy3, &dummy4, &dummy5, true);
  list_splice(&clean_pages, page_list);
  mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -(long)ret);
  return ret;
}
