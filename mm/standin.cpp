// Stand-ins for the parts of memory management that are not built yet: address-space areas and
// the faults they serve, reclaim, writeback, the out-of-memory killer, rmap, shmem, page
// references and shrinkers. Each goes when its real definition lands.
#include <vorex/bootmem.h>
#include <vorex/capability.h>
#include <vorex/resource.h>
#include <vorex/fs.h>
#include <vorex/bug.h>
#include <vorex/fault_point.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/memblock.h>
#include <vorex/mm_types.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/vmstat.h>
#include <vorex/pagemap.h>
#include <vorex/vmalloc.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <vorex/writeback.h>
#include <vorex/fs.h>
#include <vorex/rmap.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/vma.h>
#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/oom.h>
#include <vorex/swap.h>
#include <vorex/rmap.h>
#include <vorex/rbtree.h>
#include <vorex/fs.h>
#include <vorex/page-flags.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/string.h>
#include <vorex/spinlock.h>

#include "internal.h"
#include "slab_internal.h"

VX_STANDIN_STEP(mm, init_mm_cpumask_clear)

// Neither dirty limits nor reclaim exist yet: no limits, and the node counts as reclaimable.
VX_STANDIN(mm) void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty) {
  *pbackground = 0;
  *pdirty = 0;
}

// No swap yet: no free or total swap pages.
VX_STANDIN(mm) atomic_long_t nr_swap_pages;
VX_STANDIN(mm) long total_swap_pages;

VX_STANDIN_SETUP(mm, "page_poison=", standin_page_poison);
VX_STANDIN_SETUP(mm, "cgroup.memory=", standin_cgroup_memory);


// ---- Reclaim, writeback and the OOM killer ----

// No reclaim yet: direct reclaim makes no progress, kswapd does not exist, nothing counts as
// reclaimable (even with pages on the LRU lists) and no node is over a dirty limit.
VX_STANDIN(mm) bool node_dirty_ok(struct pglist_data *) { return true; }
VX_STANDIN(mm) void show_swap_cache_info() {}


// ---- The memory controller ----
// No control groups yet: the controller and its kernel-memory accounting are off, no group has
// an id or a cache index, and every page ages the node's own LRU vector.
#include <vorex/memcontrol.h>
VX_STANDIN(mm) struct static_key memory_cgrp_subsys_enabled_key = STATIC_KEY_INIT_FALSE;
VX_STANDIN(mm) struct static_key memcg_kmem_enabled_key = STATIC_KEY_INIT_FALSE;
VX_STANDIN(mm) int memcg_nr_cache_ids;
// Nothing changes the number of cache indexes yet.
VX_STANDIN(mm) void memcg_get_cache_ids() {}
VX_STANDIN(mm) void memcg_put_cache_ids() {}
VX_STANDIN(mm) int memcg_cache_id(struct mem_cgroup *) { return -1; }
VX_STANDIN(mm) unsigned short mem_cgroup_id(struct mem_cgroup *) { return 0; }
VX_STANDIN(mm) struct mem_cgroup *mem_cgroup_from_id(unsigned short) { return nullptr; }
VX_STANDIN(mm) unsigned long mem_cgroup_node_nr_lru_pages(struct mem_cgroup *, int, unsigned int) { return 0; }
VX_STANDIN(mm) struct lruvec *mem_cgroup_lruvec(struct pglist_data *pgdat, struct mem_cgroup *) { return &pgdat->lruvec; }
// Memory cgroups are disabled: every task is in the root, which has no limits and the global
// swappiness; no cgroup OOM is ever pending, and the report has no group section to print.
VX_STANDIN(mm) bool task_in_mem_cgroup(struct task_struct *, struct mem_cgroup *) { return true; }
VX_STANDIN(mm) bool mem_cgroup_oom_synchronize(bool) { return false; }
VX_STANDIN(mm) void mem_cgroup_print_oom_info(struct mem_cgroup *, struct task_struct *) {}
VX_STANDIN(mm) void mem_cgroup_get_limits(struct mem_cgroup *, struct mem_cgroup_limits *limits) {
  limits->memory = limits->swap = limits->memsw = LONG_MAX / PAGE_SIZE;
  limits->swaps = vm_swappiness != 0;
}
VX_STANDIN(mm) struct cgroup_subsys_state *mem_cgroup_css(struct mem_cgroup *) { return nullptr; }

// Writeback is not built: no mapping of this stage writes pages back, so writing a range and
// waiting for it only collects the mapping's recorded errors. A dirty page of a mapping that
// accounts dirty pages would be left unwritten: say so.
static void standin_warn_unwritten(struct address_space *mapping) {
  if (mapping->host && mapping->host->i_sb && mapping->host->i_sb->s_bdi &&
      !(mapping->host->i_sb->s_bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY))
    WARN_ON_ONCE(mapping_tagged(mapping, PAGECACHE_TAG_DIRTY));
}
VX_STANDIN(mm) int filemap_write_and_wait_range(struct address_space *mapping, loff_t, loff_t) {
  standin_warn_unwritten(mapping);
  return filemap_check_errors(mapping);
}
// Range writeback: the mapping's own writepages does the writing; nothing is under writeback
// afterwards, so waiting only collects the recorded errors.
VX_STANDIN(mm) int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode) {
  struct writeback_control wbc = {};
  wbc.nr_to_write = LONG_MAX;
  wbc.range_start = start;
  wbc.range_end = end;
  wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
  return do_writepages(mapping, &wbc);
}
VX_STANDIN(mm) int filemap_fdatawait_range(struct address_space *mapping, loff_t, loff_t) {
  standin_warn_unwritten(mapping);
  return filemap_check_errors(mapping);
}
VX_STANDIN(mm) int filemap_fdatawait(struct address_space *mapping) {
  if (!i_size_read(mapping->host)) return 0;
  standin_warn_unwritten(mapping);
  return filemap_check_errors(mapping);
}
// Dirty throttling is not built; the real one returns at once for these devices too.
VX_STANDIN(mm) void balance_dirty_pages_ratelimited(struct address_space *) {}

// ---- Swap: no swap space yet ----
// No slot is ever handed out, so no page enters the swap cache and anonymous pages stay in
// memory: reclaim activates them.
VX_STANDIN(mm) long get_nr_swap_pages() { return atomic_long_read(&nr_swap_pages); }
VX_STANDIN(mm) int add_to_swap(struct page *, struct list_head *) { return 0; }
VX_STANDIN(mm) int try_to_free_swap(struct page *) { return 0; }
VX_STANDIN(mm) void __delete_from_swap_cache(struct page *) { BUG(); }
VX_STANDIN(mm) void swapcache_free(swp_entry_t) { BUG(); }

// ---- Writeback for reclaim ----
// Dirty pages are not accounted yet (account_page_cleaned above does nothing): clearing the
// flag is all there is to undo.
VX_STANDIN(mm) int clear_page_dirty_for_io(struct page *page) {
  BUG_ON(!PageLocked(page));
  return TestClearPageDirty(page);
}

// ---- Memory groups: the controller is disabled ----
// No page is charged, and every page ages on its node's own LRU vector.
VX_STANDIN(mm) int mem_cgroup_try_charge(struct page *, struct mm_struct *, unsigned int, struct mem_cgroup **memcgp,
                                         bool) {
  *memcgp = nullptr;
  return 0;
}
VX_STANDIN(mm) void mem_cgroup_commit_charge(struct page *, struct mem_cgroup *, bool, bool) {}
VX_STANDIN(mm) void mem_cgroup_cancel_charge(struct page *, struct mem_cgroup *, bool) {}
VX_STANDIN(mm) void mem_cgroup_uncharge(struct page *) {}
VX_STANDIN(mm) void mem_cgroup_uncharge_list(struct list_head *) {}
VX_STANDIN(mm) void mem_cgroup_migrate(struct page *, struct page *) {}
VX_STANDIN(mm) struct lruvec *mem_cgroup_page_lruvec(struct page *, struct pglist_data *pgdat) { return &pgdat->lruvec; }
VX_STANDIN(mm) void mem_cgroup_update_lru_size(struct lruvec *, enum lru_list, int) {}

// ---- Dirty accounting, buffer heads and stable pages ----
// No page is accounted dirty yet and no page of this stage carries buffer heads.
VX_STANDIN(mm) void account_page_cleaned(struct page *, struct address_space *, struct backing_dev_info *) {}
VX_STANDIN(mm) int try_to_free_buffers(struct page *) { return 1; }
// Ending writeback clears the flag; the writeback tag is not kept yet.
VX_STANDIN(mm) int test_clear_page_writeback(struct page *page) { return TestClearPageWriteback(page); }

// ---- Writeback limits and kswapd ----
// The global domain and the rate limit keep their initial values; kswapd is not started.
VX_STANDIN(mm) struct wb_domain global_wb_domain;

// Dirty throttling is not built: the intervals are plain variables until their sysctls arrive,
// no device has a share of the dirty threshold, and the ratios follow the rules their users see.
VX_STANDIN(mm) unsigned int dirty_expire_interval = 30 * 100;
VX_STANDIN(mm) unsigned int dirty_writeback_interval = 5 * 100;
VX_STANDIN(mm) unsigned long wb_calc_thresh(struct bdi_writeback *, unsigned long) { return 0; }
static unsigned int standin_bdi_min_ratio;  // the devices' minimum ratios together
VX_STANDIN(mm) int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio) {
  int ret = 0;
  spin_lock_bh(&bdi_lock);
  if (min_ratio > bdi->max_ratio) {
    ret = -EINVAL;
  } else if (min_ratio > bdi->min_ratio) {
    unsigned int more = min_ratio - bdi->min_ratio;
    if (standin_bdi_min_ratio + more < 100) {
      standin_bdi_min_ratio += more;
      bdi->min_ratio = min_ratio;
    } else {
      ret = -EINVAL;
    }
  } else {
    standin_bdi_min_ratio -= bdi->min_ratio - min_ratio;
    bdi->min_ratio = min_ratio;
  }
  spin_unlock_bh(&bdi_lock);
  return ret;
}
VX_STANDIN(mm) int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio) {
  if (max_ratio > 100) return -EINVAL;
  int ret = 0;
  spin_lock_bh(&bdi_lock);
  if (bdi->min_ratio > max_ratio) {
    ret = -EINVAL;
  } else {
    bdi->max_ratio = max_ratio;
    bdi->max_prop_frac = (1024 * max_ratio) / 100;
  }
  spin_unlock_bh(&bdi_lock);
  return ret;
}
// Page writeback is not built: a mapping's pages are written through its writepages slot
// alone, no device is over its background threshold unless a test says so, bandwidths are not
// measured, and no page is under writeback, so there is none to wait for.
#include "standin_records.h"
VX_STANDIN(mm) bool standin_wb_over_bg_thresh;
VX_STANDIN(mm) int do_writepages(struct address_space *mapping, struct writeback_control *wbc) {
  if (wbc->nr_to_write <= 0) return 0;
  if (mapping->a_ops && mapping->a_ops->writepages) return mapping->a_ops->writepages(mapping, wbc);
  return 0;
}
VX_STANDIN(mm) bool wb_over_bg_thresh(struct bdi_writeback *) { return READ_ONCE(standin_wb_over_bg_thresh); }
VX_STANDIN(mm) void wb_update_bandwidth(struct bdi_writeback *, unsigned long) {}
VX_STANDIN(mm) void filemap_fdatawait_keep_errors(struct address_space *) {}
VX_STANDIN(mm) unsigned long ratelimit_pages = 32;
VX_STANDIN(mm) int wb_domain_init(struct wb_domain *, unsigned int) { return 0; }
VX_STANDIN(mm) void writeback_set_ratelimit() {}
VX_STANDIN(mm) int ratelimit_handler(struct notifier_block *, unsigned long, void *) { return 0; }

// ---- The swap cache ----
// Its address spaces exist for swap_setup and page_mapping; nothing is inserted into them.
VX_STANDIN(mm) struct address_space swapper_spaces[MAX_SWAPFILES];

// Memory groups count no events while the controller is off.
VX_STANDIN(mm) void mem_cgroup_count_vm_event(struct mm_struct *, enum vm_event_item) {}
// ---- Swap (no swap areas exist yet) ----
VX_STANDIN(mm) int swap_duplicate(swp_entry_t entry) {
  WARN_ONCE(1, "swap_duplicate(%08lx): no swap\n", entry.val);
  return -EINVAL;
}
VX_STANDIN(mm) int add_swap_count_continuation(swp_entry_t, gfp_t) { return -ENOMEM; }
VX_STANDIN(mm) int free_swap_and_cache(swp_entry_t entry) {
  WARN_ONCE(1, "free_swap_and_cache(%08lx): no swap\n", entry.val);
  return 0;
}
VX_STANDIN(mm) void free_pages_and_swap_cache(struct page **pages, int nr) {
  lru_add_drain();
  release_pages(pages, nr, false);
}
VX_STANDIN(mm) int do_swap_page(struct fault_env *fe, pte_t orig) {
  WARN_ONCE(1, "swap entry %08x at %lx: no swap\n", orig, fe->address);
  return VM_FAULT_SIGBUS;
}

#include <vorex/mman.h>
#include <vorex/percpu_counter.h>
// ---- /proc/meminfo's swap figures (no swap areas yet) ----
VX_STANDIN(mm) void si_swapinfo(struct sysinfo *val) {
  val->totalswap = 0;
  val->freeswap = 0;
}
VX_STANDIN(mm) unsigned long total_swapcache_pages() { return 0; }

// ---- The memory controller in reclaim: off ----
// The walk visits the root once (the whole system when it is null), nothing is protected or
// over a soft limit, and nobody listens for pressure.
VX_STANDIN(mm) struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                                                  struct mem_cgroup_reclaim_cookie *) {
  return prev ? nullptr : root;
}
VX_STANDIN(mm) void mem_cgroup_iter_break(struct mem_cgroup *, struct mem_cgroup *) {}
VX_STANDIN(mm) bool mem_cgroup_low(struct mem_cgroup *, struct mem_cgroup *) { return false; }
VX_STANDIN(mm) bool mem_cgroup_online(struct mem_cgroup *) { return true; }
VX_STANDIN(mm) void mem_cgroup_events(struct mem_cgroup *, enum memcg_event_item, unsigned int) {}
VX_STANDIN(mm) unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *, int, gfp_t, unsigned long *) {
  return 0;
}
VX_STANDIN(mm) int mem_cgroup_select_victim_node(struct mem_cgroup *) { return 0; }
VX_STANDIN(mm) void vmpressure(gfp_t, struct mem_cgroup *, bool, unsigned long, unsigned long) {}
VX_STANDIN(mm) void vmpressure_prio(gfp_t, struct mem_cgroup *, int) {}

// ---- Writeback limits seen by reclaim ----
// No laptop mode, and writeback never holds reclaim back.
VX_STANDIN(mm) int laptop_mode;
VX_STANDIN(mm) void throttle_vm_writeout(gfp_t) {}
// Laptop mode's write-out timers are never armed: a finished sync has none to cancel.
VX_STANDIN(mm) void laptop_sync_completion() {}

// Dirty throttling is not built: its tunables are plain variables, and the dirty limits' handlers
// only check and store.
#include <vorex/sysctl.h>
VX_STANDIN(mm) int dirty_background_ratio = 10;
VX_STANDIN(mm) unsigned long dirty_background_bytes;
VX_STANDIN(mm) int vm_dirty_ratio = 20;
VX_STANDIN(mm) unsigned long vm_dirty_bytes;
VX_STANDIN(mm) int dirty_background_ratio_handler(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  return proc_dointvec_minmax(t, w, b, l, p);
}
VX_STANDIN(mm) int dirty_background_bytes_handler(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  return proc_doulongvec_minmax(t, w, b, l, p);
}
VX_STANDIN(mm) int dirty_ratio_handler(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  return proc_dointvec_minmax(t, w, b, l, p);
}
VX_STANDIN(mm) int dirty_bytes_handler(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  return proc_doulongvec_minmax(t, w, b, l, p);
}
VX_STANDIN(mm) int dirty_writeback_centisecs_handler(struct ctl_table *t, int w, void *b, size_t *l, loff_t *p) {
  return proc_dointvec(t, w, b, l, p);
}



// ---- Swap slots and the swap cache as tmpfs uses them (no swap areas yet) ----
// No slot is handed out, so no tmpfs page reaches the swap cache and none of the others is called.
VX_STANDIN(mm) swp_entry_t get_swap_page() { return swp_entry_t{0}; }
VX_STANDIN(mm) struct page *lookup_swap_cache(swp_entry_t) { return nullptr; }
VX_STANDIN(mm) struct page *swapin_readahead(swp_entry_t, gfp_t, struct vm_area_struct *, unsigned long) {
  return nullptr;
}
VX_STANDIN(mm) struct page *read_swap_cache_async(swp_entry_t, gfp_t, struct vm_area_struct *, unsigned long) {
  return nullptr;
}
VX_STANDIN(mm) int add_to_swap_cache(struct page *, swp_entry_t, gfp_t) { return -ENOMEM; }
VX_STANDIN(mm) void delete_from_swap_cache(struct page *) { BUG(); }
VX_STANDIN(mm) void swap_shmem_alloc(swp_entry_t) { BUG(); }
VX_STANDIN(mm) void swap_free(swp_entry_t) { BUG(); }
VX_STANDIN(mm) int page_swapcount(struct page *) { return 0; }
VX_STANDIN(mm) int swap_writepage(struct page *, struct writeback_control *) { BUG(); }

