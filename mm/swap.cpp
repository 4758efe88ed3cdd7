// The LRU lists and the per-CPU vectors that batch their changes.
//
// A user page enters its node's lists through this CPU's add vector, which holds a reference on
// it until the next flush; promotions, demotions and rotations go through four more vectors the
// same way, so the node's lru_lock is taken once per batch of up to 14 pages. The last reference
// of a page takes it off its list (__put_page, release_pages) before it goes back to the
// allocator.
#include <vorex/bug.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/percpu.h>
#include <vorex/radix-tree.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/uio.h>
#include <vorex/vmstat.h>

#include "internal.h"
#include "lru.h"

// release_pages lets go of the lru_lock after this many pages, so interrupts are never off for
// an unbounded run.
#define SWAP_CLUSTER_MAX 32u

static DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
static DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_deactivate_file_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
static DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);

void update_lru_size(struct lruvec *lruvec, enum lru_list lru, struct page *page, int nr_pages) {
  __mod_node_page_state(lruvec->pgdat ? lruvec->pgdat : page_pgdat(page),
                        (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru), nr_pages);
  __mod_zone_page_state(page_zone(page), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru), nr_pages);
  mem_cgroup_update_lru_size(lruvec, lru, nr_pages);
}

static void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated) {
  lruvec->reclaim_stat.recent_scanned[file]++;
  if (rotated) lruvec->reclaim_stat.recent_rotated[file]++;
}

static bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_refcount); }

// ---- Leaving the lists ----

// Takes a page whose last reference is gone off its list and out of its memory group.
static void __page_cache_release(struct page *page) {
  if (PageLRU(page)) {
    struct pglist_data *pgdat = page_pgdat(page);
    unsigned long flags;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
    VX_ASSERT(PageLRU(page));
    __ClearPageLRU(page);
    del_page_from_lru_list(page, lruvec, page_off_lru(page));
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
  }
  mem_cgroup_uncharge(page);
}

static void __put_compound_page(struct page *page) {
  __page_cache_release(page);
  compound_page_dtor *dtor = compound_page_dtors[page[1].compound_dtor];
  dtor(page);
}

void __put_page(struct page *page) {
  if (PageCompound(page)) {
    __put_compound_page(page);
    return;
  }
  __page_cache_release(page);
  free_hot_cold_page(page, false);
}

void put_page(struct page *page) {
  page = compound_head(page);
  VX_ASSERT(page_count(page) > 0);
  if (atomic_dec_and_test(&page->_refcount)) __put_page(page);
}

void put_pages_list(struct list_head *pages) {
  while (!list_empty(pages)) {
    struct page *victim = list_entry(pages->prev, struct page, lru);
    list_del(&victim->lru);
    put_page(victim);
  }
}

// Hand-over-hand between node locks: the batch loops hold the lru_lock of at most one node,
// the one in *locked (null: none), which the analysis cannot follow through a variable.
static void lru_lock_switch(struct pglist_data **locked, struct pglist_data *want, unsigned long *flags)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  if (*locked == want) return;
  if (*locked) spin_unlock_irqrestore(&(*locked)->lru_lock, *flags);
  *locked = want;
  if (want) spin_lock_irqsave(&want->lru_lock, *flags);
}

void release_pages(struct page **pages, int nr, bool cold) {
  LIST_HEAD(pages_to_free);
  struct pglist_data *locked_pgdat = nullptr;
  unsigned long flags = 0;
  unsigned int lock_batch = 0;

  for (int i = 0; i < nr; i++) {
    struct page *page = pages[i];
    // Bound the stretch with interrupts off: let go after SWAP_CLUSTER_MAX pages.
    if (locked_pgdat && ++lock_batch == SWAP_CLUSTER_MAX) lru_lock_switch(&locked_pgdat, nullptr, &flags);
    page = compound_head(page);
    VX_ASSERT(page_count(page) > 0);
    if (!atomic_dec_and_test(&page->_refcount)) continue;

    if (PageCompound(page)) {
      lru_lock_switch(&locked_pgdat, nullptr, &flags);
      __put_compound_page(page);
      continue;
    }

    if (PageLRU(page)) {
      struct pglist_data *pgdat = page_pgdat(page);
      if (pgdat != locked_pgdat) {
        lock_batch = 0;
        lru_lock_switch(&locked_pgdat, pgdat, &flags);
      }
      struct lruvec *lruvec = mem_cgroup_page_lruvec(page, locked_pgdat);
      __ClearPageLRU(page);
      del_page_from_lru_list(page, lruvec, page_off_lru(page));
    }
    __ClearPageActive(page);
    list_add(&page->lru, &pages_to_free);
  }
  lru_lock_switch(&locked_pgdat, nullptr, &flags);

  mem_cgroup_uncharge_list(&pages_to_free);
  free_hot_cold_page_list(&pages_to_free, cold);
}

void __pagevec_release(struct pagevec *pvec) {
  lru_add_drain();
  release_pages(pvec->pages, (int)pagevec_count(pvec), pvec->cold);
  pagevec_reinit(pvec);
}

// ---- Flushing a vector ----

void pagevec_lru_move_fn(struct pagevec *pvec, void (*move_fn)(struct page *page, struct lruvec *lruvec, void *arg),
                         void *arg) {
  struct pglist_data *pgdat = nullptr;
  unsigned long flags = 0;
  for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
    struct page *page = pvec->pages[i];
    lru_lock_switch(&pgdat, page_pgdat(page), &flags);
    move_fn(page, mem_cgroup_page_lruvec(page, pgdat), arg);
  }
  lru_lock_switch(&pgdat, nullptr, &flags);
  // Drops the references the adds took.
  release_pages(pvec->pages, (int)pvec->nr, pvec->cold);
  pagevec_reinit(pvec);
}

static void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, void *) {
  int file = page_is_file_cache(page);
  int active = PageActive(page);
  VX_ASSERT(!PageLRU(page));
  SetPageLRU(page);
  add_page_to_lru_list(page, lruvec, page_lru(page));
  update_page_reclaim_stat(lruvec, file, active);
}

void __pagevec_lru_add(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, nullptr); }

static void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg) {
  int *pgmoved = (int *)arg;
  if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
    list_move_tail(&page->lru, &lruvec->lists[page_lru_base_type(page)]);
    (*pgmoved)++;
  }
}

static void pagevec_move_tail(struct pagevec *pvec) {
  int pgmoved = 0;
  pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
  __count_vm_events(PGROTATED, pgmoved);
}

static void __activate_page(struct page *page, struct lruvec *lruvec, void *) {
  if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
    int file = page_is_file_cache(page);
    enum lru_list lru = page_lru_base_type(page);
    del_page_from_lru_list(page, lruvec, lru);
    SetPageActive(page);
    add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
    __count_vm_event(PGACTIVATE);
    update_page_reclaim_stat(lruvec, file, 1);
  }
}

// A page invalidation could not drop: reclaim should meet it soon. A mapped page is left alone
// (its page tables will tell reclaim whether it is in use). A dirty page or one under writeback
// cannot be freed now: it waits at the inactive head with the reclaim flag, and writeback
// completion rotates it to the tail. A clean one goes to the tail at once.
static void lru_deactivate_file_fn(struct page *page, struct lruvec *lruvec, void *) {
  if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page)) return;
  bool active = PageActive(page);
  int file = page_is_file_cache(page);
  enum lru_list lru = page_lru_base_type(page);

  del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + (active ? LRU_ACTIVE : 0)));
  ClearPageActive(page);
  ClearPageReferenced(page);
  add_page_to_lru_list(page, lruvec, lru);

  if (PageWriteback(page) || PageDirty(page)) {
    SetPageReclaim(page);
  } else {
    list_move_tail(&page->lru, &lruvec->lists[lru]);
    __count_vm_event(PGROTATED);
  }
  if (active) __count_vm_event(PGDEACTIVATE);
  update_page_reclaim_stat(lruvec, file, 0);
}

static void lru_deactivate_fn(struct page *page, struct lruvec *lruvec, void *) {
  if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
    int file = page_is_file_cache(page);
    enum lru_list lru = page_lru_base_type(page);
    del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
    ClearPageActive(page);
    ClearPageReferenced(page);
    add_page_to_lru_list(page, lruvec, lru);
    __count_vm_event(PGDEACTIVATE);
    update_page_reclaim_stat(lruvec, file, 0);
  }
}

// ---- Filling the vectors ----

// Appends a page that already carries the vector's reference; flushes when the vector is full
// or the page is compound (which never waits in a vector).
static void pagevec_add_and_flush(struct pagevec *pvec, struct page *page,
                                  void (*move_fn)(struct page *, struct lruvec *, void *)) {
  if (!pagevec_add(pvec, page) || PageCompound(page)) pagevec_lru_move_fn(pvec, move_fn, nullptr);
}

void __lru_cache_add(struct page *page) {
  int cpu = get_cpu();
  struct pagevec *pvec = per_cpu_ptr(&lru_add_pvec, cpu);
  get_page(page);
  if (!pagevec_add(pvec, page) || PageCompound(page)) __pagevec_lru_add(pvec);
  put_cpu();
}

void lru_cache_add(struct page *page) {
  VX_ASSERT(!(PageActive(page) && PageUnevictable(page)));
  VX_ASSERT(!PageLRU(page));
  __lru_cache_add(page);
}

void lru_cache_add_anon(struct page *page) {
  if (PageActive(page)) ClearPageActive(page);
  __lru_cache_add(page);
}

void lru_cache_add_file(struct page *page) {
  if (PageActive(page)) ClearPageActive(page);
  __lru_cache_add(page);
}

void add_page_to_unevictable_list(struct page *page) {
  struct pglist_data *pgdat = page_pgdat(page);
  spin_lock_irq(&pgdat->lru_lock);
  struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
  ClearPageActive(page);
  SetPageUnevictable(page);
  SetPageLRU(page);
  add_page_to_lru_list(page, lruvec, LRU_UNEVICTABLE);
  spin_unlock_irq(&pgdat->lru_lock);
}

void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma) {
  VX_ASSERT(!PageLRU(page));
  if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED) {
    SetPageActive(page);
    lru_cache_add(page);
    return;
  }
  if (!TestSetPageMlocked(page)) {
    // Counted with interrupts off: the zone counters are per-CPU.
    unsigned long flags;
    local_irq_save(flags);
    __mod_zone_page_state(page_zone(page), NR_MLOCK, 1l << compound_order(page));
    __count_vm_event(UNEVICTABLE_PGMLOCKED);
    local_irq_restore(flags);
  }
  add_page_to_unevictable_list(page);
}

void activate_page(struct page *page) {
  page = compound_head(page);
  if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
    int cpu = get_cpu();
    get_page(page);
    pagevec_add_and_flush(per_cpu_ptr(&activate_page_pvecs, cpu), page, __activate_page);
    put_cpu();
  }
}

// A page still waiting in this CPU's add vector is activated by setting its flag: the flush then
// puts it straight on the active list. Pages waiting elsewhere are left alone.
static void __lru_cache_activate_page(struct page *page) {
  int cpu = get_cpu();
  struct pagevec *pvec = per_cpu_ptr(&lru_add_pvec, cpu);
  for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
    if (pvec->pages[i] == page) {
      SetPageActive(page);
      break;
    }
  }
  put_cpu();
}

void mark_page_accessed(struct page *page) {
  page = compound_head(page);
  if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
    // Without the lru_lock: a racing move may leave the page on a wrong list for a while;
    // reclaim puts it right when it meets it.
    if (PageLRU(page))
      activate_page(page);
    else
      __lru_cache_activate_page(page);
    ClearPageReferenced(page);
    if (page_is_file_cache(page)) workingset_activation(page);
  } else if (!PageReferenced(page)) {
    SetPageReferenced(page);
  }
}

void rotate_reclaimable_page(struct page *page) {
  if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) && PageLRU(page)) {
    get_page(page);
    // Filled from I/O completion: interrupts stay off around the vector.
    unsigned long flags;
    local_irq_save(flags);
    struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
    if (!pagevec_add(pvec, page) || PageCompound(page)) pagevec_move_tail(pvec);
    local_irq_restore(flags);
  }
}

void deactivate_file_page(struct page *page) {
  // An unevictable page stays where it is; a page being freed is not touched.
  if (PageUnevictable(page)) return;
  if (get_page_unless_zero(page)) {
    int cpu = get_cpu();
    pagevec_add_and_flush(per_cpu_ptr(&lru_deactivate_file_pvecs, cpu), page, lru_deactivate_file_fn);
    put_cpu();
  }
}

void deactivate_page(struct page *page) {
  if (PageLRU(page) && PageActive(page) && !PageUnevictable(page)) {
    int cpu = get_cpu();
    get_page(page);
    pagevec_add_and_flush(per_cpu_ptr(&lru_deactivate_pvecs, cpu), page, lru_deactivate_fn);
    put_cpu();
  }
}

// ---- Draining ----

void lru_add_drain_cpu(int cpu) {
  struct pagevec *pvec = per_cpu_ptr(&lru_add_pvec, cpu);
  if (pagevec_count(pvec)) __pagevec_lru_add(pvec);

  pvec = per_cpu_ptr(&lru_rotate_pvecs, cpu);
  if (pagevec_count(pvec)) {
    unsigned long flags;
    local_irq_save(flags);
    pagevec_move_tail(pvec);
    local_irq_restore(flags);
  }

  pvec = per_cpu_ptr(&lru_deactivate_file_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);

  pvec = per_cpu_ptr(&lru_deactivate_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);

  pvec = per_cpu_ptr(&activate_page_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

void lru_add_drain() {
  int cpu = get_cpu();
  lru_add_drain_cpu(cpu);
  put_cpu();
}

bool lru_vectors_pending(int cpu) {
  return pagevec_count(per_cpu_ptr(&lru_add_pvec, cpu)) || pagevec_count(per_cpu_ptr(&lru_rotate_pvecs, cpu)) ||
         pagevec_count(per_cpu_ptr(&lru_deactivate_file_pvecs, cpu)) ||
         pagevec_count(per_cpu_ptr(&lru_deactivate_pvecs, cpu)) ||
         pagevec_count(per_cpu_ptr(&activate_page_pvecs, cpu));
}

// ---- Kernel pages and vectors of entries ----

int get_kernel_pages(const struct kvec *kiov, int nr_segs, int, struct page **pages) {
  int seg;
  for (seg = 0; seg < nr_segs; seg++) {
    if (WARN_ON(kiov[seg].len != PAGE_SIZE)) return seg;
    pages[seg] = virt_to_page(kiov[seg].base);
    get_page(pages[seg]);
  }
  return seg;
}

int get_kernel_page(unsigned long start, int write, struct page **pages) {
  const struct kvec kiov = {(void *)start, PAGE_SIZE};
  return get_kernel_pages(&kiov, 1, write, pages);
}

void pagevec_remove_exceptionals(struct pagevec *pvec) {
  unsigned long j = 0;
  for (unsigned long i = 0; i < pvec->nr; i++) {
    struct page *page = pvec->pages[i];
    if (!radix_tree_exceptional_entry(page)) pvec->pages[j++] = page;
  }
  pvec->nr = j;
}

// ---- Swap set-up ----

int page_cluster;

void swap_setup() {
  for (auto &space : swapper_spaces) spin_lock_init(&space.tree_lock);
  // Below 16 MB a smaller swap-in window: 4 pages rather than 8.
  unsigned long megs = totalram_pages >> (20 - PAGE_SHIFT);
  page_cluster = megs < 16 ? 2 : 3;
}
