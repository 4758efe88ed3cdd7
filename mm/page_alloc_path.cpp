// The page allocation path. Every request for pages enters at __alloc_pages_nodemask: its flags
// give a zone limit, a migrate type and the internal alloc_flags; one pass over the zonelist
// takes the first zone above its low watermark; failing that the slow path wakes kswapd, lowers
// the watermark, reclaims directly, retries while reclaim makes progress and finally asks the
// OOM killer. Also here: the failure report, the address-returning wrappers, page fragments and
// the suspend-time restriction of gfp_allowed_mask.
#include <vorex/mutex.h>
#include <vorex/suspend.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/cpuset.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/mutex.h>
#include <vorex/oom.h>
#include <vorex/pointer_format.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>

#include "internal.h"

// Orders above this are costly: not retried without __GFP_REPEAT, never worth an OOM kill.
#define PAGE_ALLOC_COSTLY_ORDER 3
// Rounds without reclaim progress before the retries end.
#define MAX_RECLAIM_RETRIES 16

// Limits the reports of warn_alloc_failed, so a burst of failures prints at most the default burst
// within each default interval.
static DEFINE_RATELIMIT_STATE(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
// Holds gfp_allowed_mask while suspend narrows it. Zero means nothing is saved, and
// pm_restore_gfp_mask relies on that.
static unsigned int saved_gfp_mask;

// Yields only when a reschedule is already pending, so callers can use it in loops at little cost.
static void cond_resched_if_needed() {
  if (need_resched()) _cond_resched();
}

// May return the terminating entry, whose zone is null, when no zone at or below the limit lies in
// the node set. Callers test ->zone before they use it.
static struct zoneref *first_zones_zonelist(struct zonelist *zonelist, enum zone_type high, void *nodes) {
  return __next_zones_zonelist(zonelist->_zonerefs, high, nodes);
}
// Each step searches again from the entry after z, so zones above high_zoneidx or outside the
// nodemask are skipped. The loop ends at the null zone.
#define for_each_zone_zonelist(zone, z, ac)                                                   \
  for (z = first_zones_zonelist((ac)->zonelist, (ac)->high_zoneidx, (ac)->nodemask);          \
       (zone = z->zone) != nullptr; z = __next_zones_zonelist(z + 1, (ac)->high_zoneidx, (ac)->nodemask))

// ---- one pass over the zonelist ----

// Order 0 through this CPU's cache; other orders from the buddy lists.
static struct page *buffered_rmqueue(struct zone *zone, unsigned int order, gfp_t gfp, unsigned int alloc_flags,
                                     int migratetype) {
  // The cold hint reaches the per-CPU list as a plain boolean.
  if (order == 0) return rmqueue_pcplist(zone, migratetype, (gfp & __GFP_COLD) != 0);
  WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
  unsigned long flags;
  struct page *page = nullptr;
  // Interrupts stay off until after the event count, so the lock and the per-CPU counters are
  // never touched with interrupts on.
  local_irq_save(flags);
  spin_lock(&zone->lock);
  for (;;) {
    page = nullptr;
    // Requests marked AF_HARDER take from the highatomic reserve first and fall back to the
    // ordinary migrate type.
    if (alloc_flags & AF_HARDER) page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
    if (!page) page = __rmqueue(zone, order, migratetype);
    if (!page) break;
    bool bad = false;
    // Every page of the block is checked; at order 2, that is four pages.
    for (unsigned int i = 0; i < (1u << order); i++) bad |= check_new_page(page + i) != 0;
    // The free count drops even for a block that fails the check. That block is never handed out,
    // and the loop takes another.
    __mod_zone_page_state(zone, NR_FREE_PAGES, -(1l << order));
    if (!bad) break;
  }
  spin_unlock(&zone->lock);
  // The event counts 2^order pages, split between movable and other zones.
  if (page) __count_vm_events(zone_idx(zone) == ZONE_MOVABLE ? PGALLOC_MOVABLE : PGALLOC_NORMAL, 1l << order);
  local_irq_restore(flags);
  return page;
}

// Walks from the preferred entry and takes the first zone that passes its watermark and yields a
// page. The remaining rounds skip every further zone of a node already found over its dirty limit.
static struct page *get_page_from_freelist(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                           const struct alloc_context *ac) {
  struct pglist_data *last_pgdat_dirty_limit = nullptr;
  struct zoneref *z = ac->preferred_zoneref;
  // Without a preferred zone nothing is tried; the slow path may reset the preference and call
  // again.
  if (!z || !z->zone) return nullptr;
  for (; z->zone; z = __next_zones_zonelist(z + 1, ac->high_zoneidx, ac->nodemask)) {
    struct zone *zone = z->zone;
    // One node, in every task's allowed set: a cpuset never leaves this node out.
    if (ac->spread_dirty_pages) {
      if (last_pgdat_dirty_limit == zone->zone_pgdat) continue;
      if (!node_dirty_ok(zone->zone_pgdat)) {
        last_pgdat_dirty_limit = zone->zone_pgdat;
        continue;
      }
    }
    // The low bits of alloc_flags select the min, low or high watermark.
    unsigned long mark = zone->watermark[alloc_flags & AF_WMARK_MASK];
    long free = (long)zone_page_state(zone, NR_FREE_PAGES);
    int cz = ac_classzone_idx(ac);
    // This shortcut serves order 0 only. With mark 128 and reserve 32, 161 free pages pass here;
    // at 160 the full test in __zone_watermark_ok decides.
    bool ok = order == 0 && free > (long)mark + zone->lowmem_reserve[cz];
    if (!ok) ok = __zone_watermark_ok(zone, order, mark, cz, alloc_flags, free);
    // AF_NO_WATERMARKS takes a page from a zone even when it is below every mark.
    if (!ok && !(alloc_flags & AF_NO_WATERMARKS)) continue;

    struct page *page = buffered_rmqueue(zone, order, gfp, alloc_flags, ac->migratetype);
    if (!page) continue;
    prep_new_page(page, order, gfp, alloc_flags);
    // A higher-order page won with AF_HARDER may turn its pageblock into a highatomic reserve for
    // later such requests.
    if (order && (alloc_flags & AF_HARDER)) reserve_highatomic_pageblock(page, zone, order);
    return page;
  }
  return nullptr;
}

// ---- helpers of the slow path ----

bool gfp_pfmemalloc_allowed(gfp_t gfp) {
  // The checks run in order: __GFP_NOMEMALLOC beats __GFP_MEMALLOC. A softirq counts only
  // PF_MEMALLOC, other interrupts never qualify, and a task qualifies by PF_MEMALLOC or by being
  // the OOM victim.
  if (gfp & __GFP_NOMEMALLOC) return false;
  if (gfp & __GFP_MEMALLOC) return true;
  if (in_serving_softirq()) return (current_flags() & PF_MEMALLOC) != 0;
  if (in_interrupt()) return false;
  return (current_flags() & PF_MEMALLOC) || current_oom_victim();
}

static void wake_all_kswapds(unsigned int order, const struct alloc_context *ac) {
  struct pglist_data *last_pgdat = nullptr;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, ac) {
    // Only adjacent zones of the same node fold into one wakeup; a node whose zones are not
    // adjacent is woken again.
    if (last_pgdat == zone->zone_pgdat) continue;
    wakeup_kswapd(zone, (int)order, ac->high_zoneidx);
    last_pgdat = zone->zone_pgdat;
  }
}

static unsigned int gfp_to_alloc_flags(gfp_t gfp) {
  // Starts at the min watermark, below the fast path's low one. The __GFP_HIGH bit is copied into
  // alloc_flags unchanged.
  unsigned int alloc_flags = AF_WMARK_MIN | AF_CPUSET | (gfp & __GFP_HIGH);
  if (gfp & __GFP_ATOMIC) {
    if (!(gfp & __GFP_NOMEMALLOC)) alloc_flags |= AF_HARDER;
    // Atomic requests ignore the cpuset always, and get AF_HARDER unless they forbid reserves.
    alloc_flags &= ~AF_CPUSET;
  } else if (current_rt_task() && !in_interrupt()) {
    alloc_flags |= AF_HARDER;
  }
  return alloc_flags;
}

// Points the context at the zonelist of contig_page_data and finds the preferred entry again,
// dropping the zonelist the caller passed.
static void reset_preferred(struct alloc_context *ac) {
  ac->zonelist = contig_page_data.node_zonelists;
  ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx, ac->nodemask);
}

// Zones still worth a retry: with what reclaim could free (less a share per failed round) the
// watermark test passes.
static bool should_reclaim_retry(gfp_t gfp, unsigned int order, struct alloc_context *ac, unsigned int alloc_flags,
                                 bool did_some_progress, int no_progress_loops) {
  // Ends the retries once more than MAX_RECLAIM_RETRIES rounds have passed without progress.
  if (no_progress_loops > MAX_RECLAIM_RETRIES) return false;
  struct zoneref *z;
  struct zone *zone;
  for_each_zone_zonelist(zone, z, ac) {
    unsigned long reclaimable = zone_reclaimable_pages(zone);
    // The reclaimable estimate shrinks with each failed round. With 1000 reclaimable pages and 4
    // loops, 250 are taken off, leaving 750 plus the free pages; at 16 loops only the free pages
    // remain.
    unsigned long available = reclaimable - DIV_ROUND_UP((unsigned long)no_progress_loops * reclaimable,
                                                         MAX_RECLAIM_RETRIES);
    available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
    if (__zone_watermark_ok(zone, order, zone->watermark[WMARK_MIN], ac_classzone_idx(ac), alloc_flags,
                            (long)available)) {
      // When nothing was freed and pending writeback exceeds half of what is reclaimable, it waits
      // a tenth of a second for async writeback before it retries.
      if (!did_some_progress &&
          2 * zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING) > reclaimable) {
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        return true;
      }
      if (current_flags() & PF_WQ_WORKER)
        schedule_timeout_uninterruptible(1);
      else
        cond_resched_if_needed();
      return true;
    }
  }
  (void)gfp;
  // Reached only when no zone would pass even with its estimate, so the slow path moves on toward
  // OOM.
  return false;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp, unsigned int order, const struct alloc_context *ac,
                                          bool *did_some_progress) {
  *did_some_progress = false;
  // oom_lock lets only one allocator at a time decide on a kill.
  if (!mutex_trylock(&oom_lock)) {
    // Someone else is killing; give them a moment and count it as progress.
    *did_some_progress = true;
    schedule_timeout_uninterruptible(1);
    return nullptr;
  }
  struct oom_control oc = {ac->zonelist, ac->nodemask, nullptr, gfp, (int)order};
  // A last try at the high watermark, inside the hardwall, takes memory freed by another kill
  // before this one kills.
  struct page *page = get_page_from_freelist(gfp | __GFP_HARDWALL, order, AF_WMARK_HIGH | AF_CPUSET, ac);
  if (page) goto out;
  if (!(gfp & __GFP_NOFAIL)) {
    // Without __GFP_NOFAIL, these cases return a null page with no progress, and the slow path
    // then gives up.
    if (order > PAGE_ALLOC_COSTLY_ORDER) goto out;
    if (pm_suspended_storage()) goto out;
    if (current_flags() & PF_DUMPCORE) goto out;
    if (gfp & __GFP_THISNODE) goto out;
    if (out_of_memory(&oc)) *did_some_progress = true;
  } else {
    // A __GFP_NOFAIL request reports progress whatever the killer did. It then ignores watermarks,
    // first within the cpuset and then anywhere.
    if (!out_of_memory(&oc)) WARN_ON_ONCE(true);
    *did_some_progress = true;
    page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS | AF_CPUSET, ac);
    if (!page) page = get_page_from_freelist(gfp, order, AF_NO_WATERMARKS, ac);
  }
out:
  // Every path after the trylock leaves through here, so the lock is always released.
  mutex_unlock(&oom_lock);
  return page;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
                                                 struct alloc_context *ac, unsigned long *did_some_progress) {
  cond_resched_if_needed();
  struct reclaim_state reclaim_state = {0};
  // PF_MEMALLOC marks the task during reclaim, so allocations made by reclaim itself meet the
  // check in the slow path and do not recurse.
  current_flags_set(PF_MEMALLOC);
  set_current_reclaim_state(&reclaim_state);
  *did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp, ac->nodemask);
  // reclaim_state lives on this stack, so the task must lose the pointer before the function
  // returns.
  set_current_reclaim_state(nullptr);
  current_flags_clear(PF_MEMALLOC);
  cond_resched_if_needed();
  // When reclaim freed nothing, the freelists are not tried again.
  if (!*did_some_progress) return nullptr;
  struct page *page = get_page_from_freelist(gfp, order, alloc_flags, ac);
  if (!page) {
    // One more attempt after the highatomic reserves are released and the per-CPU lists are
    // drained back to the buddy lists.
    unreserve_highatomic_pageblock(ac->zonelist, ac->high_zoneidx, ac->migratetype);
    drain_all_pages(nullptr);
    page = get_page_from_freelist(gfp, order, alloc_flags, ac);
  }
  return page;
}

static struct page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, struct alloc_context *ac) {
  // Orders beyond the buddy lists fail at once and warn unless __GFP_NOWARN is set.
  if (order >= MAX_ORDER) {
    WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
    return nullptr;
  }
  // Atomic and direct-reclaim together are contradictory; the request keeps reclaim and loses
  // __GFP_ATOMIC.
  if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
    gfp &= ~__GFP_ATOMIC;

  bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
  unsigned int alloc_flags = gfp_to_alloc_flags(gfp);
  int no_progress_loops = 0;
  unsigned long did_some_progress = 0;
  struct page *page;

  if (gfp & __GFP_KSWAPD_RECLAIM) wake_all_kswapds(order, ac);
  page = get_page_from_freelist(gfp, order, alloc_flags, ac);
  if (page) return page;

retry:
  if (gfp & __GFP_KSWAPD_RECLAIM) wake_all_kswapds(order, ac);
  // Replaces alloc_flags wholesale, dropping AF_HARDER and AF_CPUSET. Nothing recomputes it, so
  // later rounds keep it.
  if (gfp_pfmemalloc_allowed(gfp)) alloc_flags = AF_NO_WATERMARKS;
  // Without the cpuset limit, or with watermarks ignored, the search starts again from the first
  // zone of the global zonelist.
  if (!(alloc_flags & AF_CPUSET) || (alloc_flags & AF_NO_WATERMARKS)) reset_preferred(ac);
  page = get_page_from_freelist(gfp, order, alloc_flags, ac);
  if (page) return page;

  if (!can_direct_reclaim) {
    WARN_ON_ONCE(gfp & __GFP_NOFAIL);
    goto nopage;
  }
  if (current_flags() & PF_MEMALLOC) {
    // Reclaim itself allocating: no recursion into reclaim.
    if (gfp & __GFP_NOFAIL) {
      WARN_ON_ONCE(true);
      cond_resched_if_needed();
      goto retry;
    }
    goto nopage;
  }
  // An OOM victim gives up so it can exit and free its memory, unless the request may not fail.
  if (current_oom_victim() && !(gfp & __GFP_NOFAIL)) goto nopage;

  page = __alloc_pages_direct_reclaim(gfp, order, alloc_flags, ac, &did_some_progress);
  if (page) return page;

  if (gfp & __GFP_NORETRY) goto nopage;
  if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp & __GFP_REPEAT)) goto nopage;

  // Progress resets the count only for cheap orders. An order-4 request with __GFP_REPEAT counts
  // up each round, so its estimate keeps shrinking.
  if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
    no_progress_loops = 0;
  else
    no_progress_loops++;

  if (should_reclaim_retry(gfp, order, ac, alloc_flags, did_some_progress != 0, no_progress_loops)) goto retry;

  // No compaction here: a small higher-order request is worth another round while any zone
  // still has order-0 room above its min watermark.
  if (did_some_progress && order >= 1 && order <= PAGE_ALLOC_COSTLY_ORDER) {
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, ac) if (zone_watermark_ok(zone, 0, zone->watermark[WMARK_MIN],
                                                             ac_classzone_idx(ac), alloc_flags)) goto retry;
  }

  {
    bool oom_progress;
    page = __alloc_pages_may_oom(gfp, order, ac, &oom_progress);
    if (page) return page;
    // A kill, or another task killing, counts as progress. The count restarts and the whole path
    // runs again.
    if (oom_progress) {
      no_progress_loops = 0;
      goto retry;
    }
  }

nopage:
  // The report carries no extra message here; the flags alone describe the failure.
  warn_alloc_failed(gfp, order, nullptr);
  return nullptr;
}

// ---- the entry ----

struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, struct zonelist *zonelist, void *nodemask) {
  // Fields in order: zonelist, nodemask, preferred entry, migrate type, highest zone and dirty
  // spreading.
  struct alloc_context ac = {zonelist, nodemask, nullptr, gfpflags_to_migratetype(gfp),
                             (enum zone_type)gfp_zone(gfp), false};
  // The fast path tries at the low watermark. The hardwall and cpuset limits apply only when
  // cpusets are enabled.
  unsigned int alloc_flags = AF_WMARK_LOW;
  gfp_t alloc_mask = gfp;
  if (cpusets_enabled()) {
    alloc_mask |= __GFP_HARDWALL;
    alloc_flags |= AF_CPUSET;
  }
  // During suspend this strips the IO and FS bits from the request.
  gfp &= gfp_allowed_mask;
  // An empty zonelist fails before any attempt.
  if (!zonelist->_zonerefs->zone) return nullptr;

  ac.spread_dirty_pages = (gfp & __GFP_WRITE) != 0;
  ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, ac.nodemask);
  struct page *page = nullptr;
  // With no eligible zone, the fast attempt is skipped and the request goes straight to the slow
  // path.
  if (ac.preferred_zoneref->zone) page = get_page_from_freelist(alloc_mask & gfp_allowed_mask, order, alloc_flags, &ac);
  if (!page) {
    alloc_mask = gfp;
    // A task marked PF_MEMALLOC_NOIO loses the IO and FS bits, so reclaim it starts may not do
    // such work.
    if (current_flags() & PF_MEMALLOC_NOIO) alloc_mask &= ~(__GFP_IO | __GFP_FS);
    ac.spread_dirty_pages = false;
    page = __alloc_pages_slowpath(alloc_mask, order, &ac);
  }
  // Kernel-memory accounting is off in this system: nothing to charge.
  return page;
}

// Searches the zonelists of contig_page_data with no node restriction.
struct page *alloc_pages(gfp_t gfp, unsigned int order) {
  return __alloc_pages_nodemask(gfp, order, contig_page_data.node_zonelists, nullptr);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
  struct page *page = alloc_pages(gfp, order);
  // Zero stands for failure.
  return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

// ---- the failure report ----

void warn_alloc_failed(gfp_t gfp, unsigned int order, const char *fmt, ...) {
  // __GFP_NOWARN, or an exhausted rate limit, suppresses the whole report.
  if ((gfp & __GFP_NOWARN) || !__ratelimit(&nopage_rs)) return;
  unsigned int filter = SHOW_MEM_FILTER_NODES;
  // The node filter bit passed to show_mem is cleared in interrupt context, for requests that
  // cannot reclaim, and for tasks that may use reserves.
  if (in_interrupt() || !(gfp & __GFP_DIRECT_RECLAIM)) filter &= ~SHOW_MEM_FILTER_NODES;
  if (!(gfp & __GFP_NOMEMALLOC) &&
      (current_oom_victim() || (current_flags() & (PF_MEMALLOC | PF_EXITING))))
    filter &= ~SHOW_MEM_FILTER_NODES;
  if (fmt) {
    va_list args;
    va_start(args, fmt);
    // %pV prints the caller's format and arguments nested inside this printk.
    struct nested_format vaf = {fmt, &args};
    printk(KERN_WARNING "%pV", &vaf);
    va_end(args);
  }
  // %pGg prints the gfp flags by name next to their hex value.
  printk(KERN_WARNING "%s: page allocation failure: order:%u, mode:%#x(%pGg)\n", current_comm(), order, gfp, &gfp);
  dump_stack();
  show_mem(filter);
}

// ---- page fragments ----

static struct page *__page_frag_refill(struct frag_cache *nc, gfp_t gfp) {
  // Tries a quiet order-3 compound block first, with no retry and no reserves. It falls back to
  // one page with the caller's flags, and size records which one was taken.
  gfp_t big = gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
  nc->size = 32768;
  struct page *page = alloc_pages(big, 3);
  if (!page) {
    nc->size = PAGE_SIZE;
    page = alloc_pages(gfp, 0);
  }
  nc->va = page ? page_address(page) : nullptr;
  return page;
}

void *__alloc_page_frag(struct frag_cache *nc, unsigned int fragsz, gfp_t gfp) {
  struct page *page;
  int offset;
  if (!nc->va) {
  refill:
    page = __page_frag_refill(nc, gfp);
    if (!page) return nullptr;
    // Takes the refcount up to size at once, and bias tracks the references not yet handed out. A
    // page arriving with one reference reaches 4096 at size 4096.
    atomic_add(nc->size - 1, &page->_refcount);
    // An index of ~0 on the page sets the cache's pfmemalloc mark.
    nc->pfmemalloc = page->index == ~0ul;
    nc->bias = nc->size;
    nc->offset = nc->size;
  }
  // Fragments are carved from the top down: with size 4096 and fragsz 100 the first one is at
  // 3996.
  offset = (int)nc->offset - (int)fragsz;
  if (offset < 0) {
    page = virt_to_page(nc->va);
    // Subtracting the unused references leaves one per fragment still held. Three fragments out
    // and all freed leaves 4093 - 4093 = 0, so the page is reused; any holder left means a new
    // page, and the last free releases the old one.
    if (atomic_sub_return((int)nc->bias, &page->_refcount)) goto refill;
    // Every fragment came back: reuse the page.
    atomic_set(&page->_refcount, nc->size);
    nc->bias = nc->size;
    offset = (int)nc->size - (int)fragsz;
    // A fragment larger than the whole page fails.
    if (offset < 0) return nullptr;
  }
  nc->bias--;
  nc->offset = (u16)offset;
  return (char *)nc->va + offset;
}

void __free_page_frag(void *addr) {
  struct page *page = compound_head(virt_to_page(addr));
  // Only the last reference frees the compound head at its full order.
  if (atomic_dec_and_test(&page->_refcount)) __free_pages_ok(page, compound_order(page));
}

// ---- suspend ----

// Both run under the system sleep lock: nothing else may change the mask meanwhile.
void pm_restrict_gfp_mask() {
  // Warns if no one holds the sleep lock, and if a mask is already saved, meaning the restriction
  // ran twice.
  WARN_ON(!mutex_is_locked(&pm_mutex));
  WARN_ON(saved_gfp_mask);
  saved_gfp_mask = gfp_allowed_mask;
  gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask() {
  WARN_ON(!mutex_is_locked(&pm_mutex));
  // A zero saved mask means no restriction is active, so restoring twice does nothing.
  if (saved_gfp_mask) {
    gfp_allowed_mask = saved_gfp_mask;
    saved_gfp_mask = 0;
  }
}

// True when either the IO or the FS bit is withheld, as between pm_restrict_gfp_mask and
// pm_restore_gfp_mask.
bool pm_suspended_storage() { return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS); }
