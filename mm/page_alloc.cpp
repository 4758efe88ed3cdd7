// The buddy allocator core: the code that runs on the zones' free lists. Freeing with merging,
// smallest-first removal with splitting, fallback to other migrate types with pageblock
// take-over, the HighAtomic reserve, compound pages, exact-size allocations, and the checks
// made on every page entering or leaving the lists with the bad-page report.
#include <vorex/bug.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mmdebug.h>
#include <vorex/mmzone.h>
#include "internal.h"
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/vmstat.h>

// ---- checks and the bad-page report ----

namespace {

// VX_STANDIN(kernel/sched): the current task's name arrives with the task records; until then
// reports name no task.
const char *current_task_name() { return ""; }

// Rate limit: 60 reports, then silence until 60 s after the first of them.
unsigned long bad_page_resume;
unsigned long bad_page_shown;
unsigned long bad_page_unshown;

}  // namespace

void bad_page(struct page *page, const char *reason, unsigned long bad_flags) {
  if (bad_page_shown == 60) {
    if (time_before(jiffies, bad_page_resume)) {
      bad_page_unshown++;
      goto out;
    }
    if (bad_page_unshown) {
      printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_page_unshown);
      bad_page_unshown = 0;
    }
    bad_page_shown = 0;
  }
  if (bad_page_shown++ == 0) bad_page_resume = jiffies + 60 * HZ;

  printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_task_name(), page_to_pfn(page));
  __dump_page(page, reason);
  bad_flags &= page->flags;
  if (bad_flags) printk(KERN_ALERT "bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
  print_modules();
  dump_stack();
out:
  // The page is left out of the lists for good; keep it from looking free.
  atomic_set(&page->page_map_count, -1);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// The failed condition with the highest precedence names the fault (last match wins).
static void bad_page_for(struct page *page, bool at_free) {
  const char *reason = nullptr;
  unsigned long mask = at_free ? PAGE_FLAGS_CHECK_AT_FREE : PAGE_FLAGS_CHECK_AT_PREP;
  unsigned long bad_flags = 0;
  if (atomic_read(&page->page_map_count) != -1) reason = "nonzero mapcount";
  if (page->mapping) reason = "non-NULL mapping";
  if (atomic_read(&page->_refcount) != 0) reason = at_free ? "nonzero _refcount" : "nonzero _count";
  if (page->flags & mask) {
    reason = at_free ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" : "PAGE_FLAGS_CHECK_AT_PREP flag set";
    bad_flags = mask;
  }
  if (page->mem_cgroup) reason = "page still charged to cgroup";
  bad_page(page, reason, bad_flags);
}

static bool page_expected_state(const struct page *page, unsigned long check_flags) {
  return atomic_read(&page->page_map_count) == -1 && !page->mapping && !page->mem_cgroup &&
         atomic_read(&page->_refcount) == 0 && !(page->flags & check_flags);
}

// 0 when the page may be freed; 1 (reported) when not.
int free_pages_check(struct page *page) {
  if (page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE)) {
    page->flags &= ~PAGE_FLAGS_MASK;
    return 0;
  }
  bad_page_for(page, true);
  return 1;
}

// 0 when the page may be handed out; 1 (reported) when not.
int check_new_page(struct page *page) {
  if (page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP)) return 0;
  bad_page_for(page, false);
  return 1;
}

// ---- compound pages ----

static void free_compound_page_dtor(struct page *page) { free_compound_page(page); }
compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS] = {nullptr, free_compound_page_dtor};

void free_compound_page(struct page *page) { __free_pages_ok(page, compound_order(page)); }

void prep_compound_page(struct page *page, unsigned int order) {
  unsigned nr = 1u << order;
  page[1].compound_dtor = COMPOUND_PAGE_DTOR;
  page[1].compound_order = (unsigned short)order;
  __SetPageHead(page);
  for (unsigned i = 1; i < nr; i++) {
    struct page *p = page + i;
    atomic_set(&p->_refcount, 0);
    p->mapping = TAIL_MAPPING;
    set_compound_head(p, page);
  }
  atomic_set(&page[1].compound_mapcount, -1);
}

// ---- freeing ----

// Checks every page of the block outside the lock; false (block abandoned) when one failed.
static bool free_pages_prepare(struct page *page, unsigned int order) {
  int bad = 0;
  if (order) {
    bool compound = PageCompound(page);
    for (unsigned i = 1; i < (1u << order); i++) {
      if (compound) {
        page[i].mapping = nullptr;
        clear_compound_head(&page[i]);
      }
      bad += free_pages_check(&page[i]);
    }
  }
  if ((uintptr_t)page->mapping & 3) page->mapping = nullptr;
  // Kernel-memory accounting is off in this system, so no page carries a memory-cgroup charge
  // (PAGE_KMEMCG_MAPCOUNT) that would need uncharging here.
  bad += free_pages_check(page);
  if (bad) return false;
  page->flags &= ~PAGE_FLAGS_MASK;
  return true;
}

static inline void set_page_order(struct page *page, unsigned int order) {
  page->priv = order;
  __SetPageBuddy(page);
}
static inline void rmv_page_order(struct page *page) {
  __ClearPageBuddy(page);
  page->priv = 0;
}

// The buddy may be merged: it heads a free block of the same order in the same zone.
static inline bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order) {
  return PageBuddy(buddy) && buddy->priv == order && zone_id_equal(page, buddy);
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype) {
  unsigned long page_idx = pfn & ((1ul << (MAX_ORDER)) - 1), buddy_idx, combined_idx;
  struct page *buddy;

  __mod_zone_freepage_state(zone, 1 << order, migratetype);
  while (order < MAX_ORDER - 1) {
    buddy_idx = page_idx ^ (1ul << order);
    buddy = page + (buddy_idx - page_idx);
    if (!page_is_buddy(page, buddy, order)) break;
    list_del(&buddy->lru);
    zone->free_area[order].nr_free--;
    rmv_page_order(buddy);
    combined_idx = buddy_idx & page_idx;
    page = page + (combined_idx - page_idx);
    page_idx = combined_idx;
    order++;
  }
  set_page_order(page, order);

  // If the block one order up could soon merge (its buddy is free), put this one at the tail so
  // it stays free longer and the larger block has a chance to form.
  if (order < MAX_ORDER - 2) {
    combined_idx = (page_idx ^ (1ul << order)) & page_idx;
    struct page *higher_page = page + (combined_idx - page_idx);
    buddy_idx = combined_idx ^ (1ul << (order + 1));
    struct page *higher_buddy = higher_page + (buddy_idx - combined_idx);
    if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
      list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
      zone->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
  zone->free_area[order].nr_free++;
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, int migratetype)
    VX_REQUIRES(zone->lock) {
  long scanned = (long)node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED);
  if (scanned) __mod_node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED, -scanned);
  __free_one_page(page, pfn, zone, order, migratetype);
}

void __free_pages_ok(struct page *page, unsigned int order) {
  unsigned long pfn = page_to_pfn(page);
  if (!free_pages_prepare(page, order)) return;
  int migratetype = get_pfnblock_migratetype(page, pfn);
  struct zone *zone = page_zone(page);
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(PGFREE, 1 << order);
  spin_lock(&zone->lock);
  free_one_page(zone, page, pfn, order, migratetype);
  spin_unlock(&zone->lock);
  local_irq_restore(flags);
}

// Order-0 pages go through the per-CPU lists, whose code frees to the buddy lists in batches.
void free_hot_cold_page_to_buddy(struct page *page) { __free_pages_ok(page, 0); }

void __free_pages(struct page *page, unsigned int order) {
  if (!atomic_dec_and_test(&page->_refcount)) return;
  if (order == 0)
    free_hot_cold_page(page, false);
  else
    __free_pages_ok(page, order);
}

void free_pages(unsigned long addr, unsigned int order) {
  if (addr) __free_pages(virt_to_page((void *)addr), order);
}

void split_page(struct page *page, unsigned int order) {
  VX_ASSERT(!PageCompound(page));
  VX_ASSERT(atomic_read(&page->_refcount) != 0);
  for (unsigned i = 1; i < (1u << order); i++) atomic_set(&page[i]._refcount, 1);
}

// ---- removal ----

// Splits a block of order `high` down to `low`, putting the upper halves on the lists.
static void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int migratetype) {
  unsigned long size = 1ul << high;
  while (high > low) {
    high--;
    size >>= 1;
    list_add(&page[size].lru, &zone->free_area[high].free_list[migratetype]);
    zone->free_area[high].nr_free++;
    set_page_order(&page[size], high);
  }
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) {
  for (unsigned current_order = order; current_order < MAX_ORDER; current_order++) {
    struct free_area *area = &zone->free_area[current_order];
    struct list_head *list = &area->free_list[migratetype];
    if (list_empty(list)) continue;
    struct page *page = container_of(list->next, struct page, lru);
    list_del(&page->lru);
    rmv_page_order(page);
    area->nr_free--;
    expand(zone, page, order, current_order, migratetype);
    page->index = (unsigned long)migratetype;
    return page;
  }
  return nullptr;
}

// Rows end with MIGRATE_TYPES, one past the last type.
static const int fallbacks[MIGRATE_TYPES][4] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    {MIGRATE_TYPES},  // never used
};

int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype) {
  int pages_moved = 0;
  for (struct page *page = start_page; page <= end_page;) {
    if (!pfn_valid(page_to_pfn(page)) || !PageBuddy(page)) {
      page++;
      continue;
    }
    unsigned order = (unsigned)page->priv;
    list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
    page += 1u << order;
    pages_moved += 1 << order;
  }
  return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype) {
  unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
  struct page *start_page = pfn_to_page(start_pfn);
  unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
  struct page *end_page = start_page + pageblock_nr_pages - 1;
  if (!zone_spans_pfn(zone, start_pfn)) start_page = page;
  if (!zone_spans_pfn(zone, end_pfn)) return 0;
  return move_freepages(zone, start_page, end_page, migratetype);
}

static void change_pageblock_range(struct page *pageblock_page, unsigned int start_order, int migratetype) {
  int nr_pageblocks = 1 << (start_order - pageblock_order);
  while (nr_pageblocks--) {
    set_pageblock_migratetype(pageblock_page, migratetype);
    pageblock_page += pageblock_nr_pages;
  }
}

// Whether the pageblock of a fallback block may be taken over: half a pageblock or more is
// worth it, and Unmovable and Reclaimable requests always do so to keep their pollution of
// other types' blocks down.
static bool can_steal_fallback(unsigned int order, int start_mt) {
  return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
         page_group_by_mobility_disabled;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page, int start_type) {
  unsigned int current_order = (unsigned)page->priv;
  if (current_order >= pageblock_order) {
    change_pageblock_range(page, current_order, start_type);
    return;
  }
  int pages = move_freepages_block(zone, page, start_type);
  if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
    set_pageblock_migratetype(page, start_type);
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal) {
  *can_steal = false;
  if (area->nr_free == 0) return -1;
  for (int i = 0;; i++) {
    int fallback_mt = fallbacks[migratetype][i];
    if (fallback_mt == MIGRATE_TYPES) break;
    if (list_empty(&area->free_list[fallback_mt])) continue;
    if (can_steal_fallback(order, migratetype)) *can_steal = true;
    if (!only_stealable) return fallback_mt;
    if (*can_steal) return fallback_mt;
  }
  return -1;
}

static struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype) {
  for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
    struct free_area *area = &zone->free_area[current_order];
    bool can_steal;
    int fallback_mt = find_suitable_fallback(area, (unsigned)current_order, start_migratetype, false, &can_steal);
    if (fallback_mt == -1) continue;
    struct page *page = container_of(area->free_list[fallback_mt].next, struct page, lru);
    if (can_steal) steal_suitable_fallback(zone, page, start_migratetype);
    list_del(&page->lru);
    area->nr_free--;
    rmv_page_order(page);
    expand(zone, page, order, (unsigned)current_order, start_migratetype);
    page->index = (unsigned long)start_migratetype;
    return page;
  }
  return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype) {
  if (order >= MAX_ORDER) return nullptr;
  struct page *page = __rmqueue_smallest(zone, order, migratetype);
  if (!page && migratetype < MIGRATE_HIGHATOMIC) page = __rmqueue_fallback(zone, order, migratetype);
  return page;
}

// ---- the HighAtomic reserve ----

void reserve_highatomic_pageblock(struct page *page, struct zone *zone, unsigned int) {
  unsigned long max_managed = zone->managed_pages / 100 + pageblock_nr_pages;
  if (zone->highatomic_reserved >= max_managed) return;
  spin_guard_irqsave g(&zone->lock);
  if (zone->highatomic_reserved >= max_managed) return;
  int mt = get_pageblock_migratetype(page);
  if (mt != MIGRATE_HIGHATOMIC) {
    zone->highatomic_reserved += pageblock_nr_pages;
    set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
    move_freepages_block(zone, page, MIGRATE_HIGHATOMIC);
  }
}

void unreserve_highatomic_pageblock(struct zonelist *zonelist, enum zone_type high_zoneidx, int migratetype) {
  for (struct zoneref *z = __next_zones_zonelist(zonelist->_zonerefs, high_zoneidx, nullptr); z->zone;
       z = __next_zones_zonelist(z + 1, high_zoneidx, nullptr)) {
    struct zone *zone = z->zone;
    // One pageblock is always kept.
    if (zone->highatomic_reserved <= pageblock_nr_pages) continue;
    spin_guard_irqsave g(&zone->lock);
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      struct list_head *list = &zone->free_area[order].free_list[MIGRATE_HIGHATOMIC];
      if (list_empty(list)) continue;
      struct page *page = container_of(list->next, struct page, lru);
      zone->highatomic_reserved -= min(pageblock_nr_pages, zone->highatomic_reserved);
      set_pageblock_migratetype(page, migratetype);
      move_freepages_block(zone, page, migratetype);
      return;
    }
  }
}

// ---- preparing an allocated block ----

static void clear_page_frame(struct page *page) {
#if defined(VOREX_NATIVE)
  memset(page_address(page), 0, PAGE_SIZE);  // no generated clear_page natively
#else
  clear_page(page_address(page));
#endif
}

void post_alloc_hook(struct page *page, unsigned int, gfp_t) {
  page->priv = 0;
  atomic_set(&page->_refcount, 1);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags) {
  post_alloc_hook(page, order, gfp_flags);
  if (gfp_flags & __GFP_ZERO)
    for (unsigned i = 0; i < (1u << order); i++) clear_page_frame(page + i);
  if (order && (gfp_flags & __GFP_COMP)) prep_compound_page(page, order);
  page->index = (alloc_flags & AF_NO_WATERMARKS) ? ~0ul : 0;
}

// ---- exact-size blocks ----

static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size) {
  if (!addr) return nullptr;
  unsigned long alloc_end = addr + (PAGE_SIZE << order);
  unsigned long used = addr + PAGE_ALIGN(size);
  split_page(virt_to_page((void *)addr), order);
  while (used < alloc_end) {
    free_page(used);
    used += PAGE_SIZE;
  }
  return (void *)addr;
}

static unsigned int order_for_size(size_t size) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < size) order++;
  return order;
}

void *alloc_pages_exact(size_t size, gfp_t gfp) {
  unsigned int order = order_for_size(size);
  return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

void *alloc_pages_exact_nid(int, size_t size, gfp_t gfp) {
  unsigned int order = order_for_size(size);
  struct page *p = alloc_pages(gfp, order);
  return p ? make_alloc_exact((unsigned long)page_address(p), order, size) : nullptr;
}

void free_pages_exact(void *virt, size_t size) {
  unsigned long addr = (unsigned long)virt;
  unsigned long end = addr + PAGE_ALIGN(size);
  while (addr < end) {
    free_page(addr);
    addr += PAGE_SIZE;
  }
}

// ---- queries ----

bool is_free_buddy_page(struct page *page) {
  struct zone *zone = page_zone(page);
  unsigned long pfn = page_to_pfn(page);
  spin_guard_irqsave g(&zone->lock);
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    struct page *page_head = page - (pfn & ((1ul << order) - 1));
    if (PageBuddy(page_head) && page_head->priv >= order) return true;
  }
  return false;
}

unsigned long __isolate_free_page(struct page *page, unsigned int order) {
  VX_ASSERT(PageBuddy(page));
  struct zone *zone = page_zone(page);
  unsigned long watermark = zone->watermark[WMARK_LOW] + (1ul << order);
  long free = (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->highatomic_reserved;
  if (free <= (long)watermark + zone->lowmem_reserve[0]) return 0;
  __mod_zone_freepage_state(zone, -(1 << order), 0);
  list_del(&page->lru);
  zone->free_area[order].nr_free--;
  rmv_page_order(page);
  if (order >= pageblock_order - 1) {
    struct page *endpage = page + (1u << order) - 1;
    for (; page < endpage; page += pageblock_nr_pages) set_pageblock_migratetype(page, MIGRATE_MOVABLE);
  }
  return 1ul << order;
}

bool has_unmovable_pages(struct zone *zone, struct page *page, int count) {
  if (zone_idx(zone) == ZONE_MOVABLE) return false;
  if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE) return false;
  unsigned long pfn = page_to_pfn(page);
  int found = 0;
  for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
    unsigned long check = pfn + iter;
    if (!pfn_valid(check)) continue;
    struct page *p = pfn_to_page(check);
    if (PageBuddy(p)) {
      iter += (1ul << p->priv) - 1;
      continue;
    }
    if (!atomic_read(&p->_refcount)) continue;
    if (PageLRU(compound_head(p))) continue;
    if (++found > count) return true;
  }
  return false;
}

bool is_pageblock_removable_nolock(struct page *page) {
  struct zone *zone = page_zone(page);
  unsigned long pfn = page_to_pfn(page);
  if (!zone_spans_pfn(zone, pfn)) return false;
  return !has_unmovable_pages(zone, page, 0);
}
