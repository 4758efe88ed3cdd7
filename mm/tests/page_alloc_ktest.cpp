// In-kernel checks of the per-CPU page lists, the watermarks and the allocation path on the
// default board, after the initcalls (the watermarks exist from the core level on).
#include <vorex/suspend.h>
#include <vorex/cpumask.h>
#include <vorex/fault_point.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/vmstat.h>
#include <vorex/workqueue.h>

#include "../internal.h"
#include "log_scan.h"

static struct zone *normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Every CPU's cache of the Normal zone is sized by the formula from the zone's managed pages.
KTEST_LATE(page_alloc, pcp_sizes_follow_the_zone) {
  struct zone *zone = normal_zone();
  KASSERT_TRUE(zone->pageset != &boot_pageset);
  int batch = zone_batchsize(zone);
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    KEXPECT_EQ(batch < 1 ? 1 : batch, per_cpu_ptr(zone->pageset, cpu)->pcp.batch);
    KEXPECT_EQ(6 * batch, per_cpu_ptr(zone->pageset, cpu)->pcp.high);
  }
  struct zone fake = {};
  static const struct { unsigned long managed; int batch; } cases[] = {{262144, 31}, {16384, 3}, {8191, 0}};
  for (const auto &c : cases) {
    fake.managed_pages = c.managed;
    KEXPECT_EQ(c.batch, zone_batchsize(&fake));
  }
}

// A page freed cold waits at the tail: a hot taker gets every other cached page first.
KTEST_LATE(page_alloc, cold_page_is_handed_out_last) {
  struct zone *zone = normal_zone();
  drain_local_pages(zone);
  struct page *first = rmqueue_pcplist(zone, MIGRATE_MOVABLE, false);
  KASSERT_TRUE(first != nullptr);
  free_hot_cold_page(first, true);
  LIST_HEAD(held);
  int taken = 0;
  struct page *page;
  do {
    page = rmqueue_pcplist(zone, MIGRATE_MOVABLE, false);
    KASSERT_TRUE(page != nullptr);
    prep_new_page(page, 0, 0, 0);
    list_add(&page->lru, &held);
    taken++;
  } while (page != first && taken < 4096);
  KEXPECT_TRUE(page == first);
  KEXPECT_EQ(this_cpu_ptr(zone->pageset)->pcp.batch, taken);
  while (!list_empty(&held)) {
    page = container_of(held.next, struct page, lru);
    list_del(&page->lru);
    __free_pages(page, 0);
  }
}

static int cached_pages(struct zone *zone, int cpu) { return READ_ONCE(per_cpu_ptr(zone->pageset, cpu)->pcp.count); }

// Whether `page` waits in this CPU's cache of `zone` (interrupts off: the cache is this CPU's).
static bool in_own_cache(struct zone *zone, struct page *page) {
  unsigned long flags;
  bool found = false;
  local_irq_save(flags);
  struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
  for (int mt = 0; mt < MIGRATE_PCPTYPES && !found; mt++) {
    struct page *p;
    list_for_each_entry(p, &pcp->lists[mt], lru) found |= p == page;
  }
  local_irq_restore(flags);
  return found;
}

// A page drained from another CPU's cache is free in the buddy lists, unless an allocation took
// it again meanwhile (a worker the drain wakes may allocate): then it has an owner, or waits in
// the running CPU's cache on its way to one. Only a page still cached by the drained CPU fails.
static bool left_the_other_cache(struct zone *zone, struct page *page) {
  return is_free_buddy_page(page) || page_count(page) > 0 || in_own_cache(zone, page);
}

struct page_set {
  struct page *pages[8];
  int n;
};
static void free_here(void *arg) {
  auto *set = static_cast<struct page_set *>(arg);
  for (int i = 0; i < set->n; i++) __free_pages(set->pages[i], 0);
}

// A drain CPU 1 runs while CPU 0's drain waits between choosing its CPUs and asking them: of a
// zone no CPU caches pages of, so it chooses no CPU at all.
struct rival_drain {
  struct work_struct work;
  struct zone *zone;
  bool armed;
};
static void rival_drain_work(struct work_struct *work) {
  drain_all_pages(container_of(work, struct rival_drain, work)->zone);
}
static bool run_rival_drain(void *data, void *, long *) {
  auto *r = static_cast<struct rival_drain *>(data);
  if (!r->armed) return false;
  r->armed = false;  // once; the rival's own drain passes through
  schedule_work_on(1, &r->work);
  flush_work(&r->work);
  return false;
}

// Pages freed on CPU 1 wait in CPU 1's cache, off the buddy lists; drain_all_pages on CPU 0 puts
// them back, also while CPU 1 drains another zone at the same moment (each drain keeps its own
// set of CPUs).
KTEST_LATE(page_alloc, drain_all_pages_drains_the_other_cpu) {
  KASSERT_TRUE(cpu_online(1));
  struct zone *zone = normal_zone();
  struct rival_drain rival = {};
  INIT_WORK(&rival.work, rival_drain_work);
  rival.zone = &contig_page_data.node_zones[ZONE_MOVABLE];
  fault_point_scope point("mm.drain_all_pages", run_rival_drain, &rival);
  KASSERT_EQ(0, point.error());
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  static const bool rival_rows[] = {false, true};
  for (bool with_rival : rival_rows) {
    drain_all_pages(zone);
    KEXPECT_EQ(0, cached_pages(rival.zone, 1));
    struct page_set set = {};
    // Below the mark at which a free sends a batch to the buddy lists.
    set.n = per_cpu_ptr(zone->pageset, 1)->pcp.high - 1;
    if (set.n > 8) set.n = 8;
    for (int i = 0; i < set.n; i++)
      if (!(set.pages[i] = alloc_page(GFP_KERNEL))) set.n = i;  // fewer pages show it as well
    KEXPECT_TRUE(set.n > 0);
    KEXPECT_EQ(0, smp_call_function_single(1, free_here, &set, 1));
    KEXPECT_TRUE(cached_pages(zone, 1) >= set.n);
    for (int i = 0; i < set.n; i++) KEXPECT_TRUE(!is_free_buddy_page(set.pages[i]));
    rival.armed = with_rival;
    drain_all_pages(zone);
    KEXPECT_TRUE(!rival.armed);
    KEXPECT_EQ(0, cached_pages(zone, 1));
    for (int i = 0; i < set.n; i++) KEXPECT_TRUE(left_the_other_cache(zone, set.pages[i]));
  }
  (void)set_cpus_allowed_ptr(current, &saved);
}

// Takes pages with `gfp` until the allocator refuses; returns how many, holding them on `list`.
static unsigned long hoard(gfp_t gfp, struct list_head *list) {
  unsigned long n = 0;
  while (struct page *page = alloc_pages(gfp, 0)) {
    list_add(&page->lru, list);
    n++;
  }
  return n;
}

static void release(struct list_head *list) {
  while (!list_empty(list)) {
    struct page *page = container_of(list->next, struct page, lru);
    list_del(&page->lru);
    __free_pages(page, 0);
  }
}

// An atomic request may go down to about three eighths of the min watermark, no further; then
// blocking requests of every size fail instead of looping (reclaim and the OOM step have
// nothing to give), and order 11 fails at once.
KTEST_LATE(page_alloc, atomic_reserve_and_exhaustion) {
  struct zone *zone = normal_zone();
  long min = (long)zone->watermark[WMARK_MIN];
  KASSERT_TRUE(min > 0);
  KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);

  // The kernel requests that exhaust memory here must not retry into the OOM killer: with no
  // process to kill it would panic, as it should.
  LIST_HEAD(held);
  hoard(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, &held);
  long after_kernel = (long)zone_page_state(zone, NR_FREE_PAGES);
  KEXPECT_TRUE(after_kernel <= min + 1);
  hoard(GFP_ATOMIC | __GFP_NOWARN, &held);
  long floor = min - min / 2;
  floor -= floor / 4;
  long free = (long)zone_page_state(zone, NR_FREE_PAGES);
  KEXPECT_TRUE(free <= floor + 1);
  KEXPECT_TRUE(free + 2 * this_cpu_ptr(zone->pageset)->pcp.batch >= floor);
  KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 4) == nullptr);
  KEXPECT_TRUE(alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 0) == nullptr);
  // A request that may not enter the file system runs its retries, finds the killer of no help
  // and fails: it neither kills nor spins.
  KEXPECT_TRUE(alloc_pages(GFP_NOFS | __GFP_NOWARN, 0) == nullptr);
  // One atomic failure that reports (the console check looks for the line).
  KEXPECT_TRUE(alloc_pages(GFP_ATOMIC, 0) == nullptr);
  release(&held);
  KEXPECT_TRUE((long)zone_page_state(zone, NR_FREE_PAGES) > (long)zone->watermark[WMARK_HIGH]);
}

// The reserves and the totals agree with the watermarks.
KTEST_LATE(page_alloc, watermarks_and_reserves) {
  struct zone *zone = normal_zone();
  KEXPECT_TRUE(min_free_kbytes >= 128);
  KEXPECT_EQ((unsigned long)min_free_kbytes / 4, zone->watermark[WMARK_MIN]);
  KEXPECT_TRUE(zone->watermark[WMARK_LOW] > zone->watermark[WMARK_MIN]);
  // The Movable zone is empty: the reserve is the Normal zone's high watermark.
  KEXPECT_EQ(0l, zone->lowmem_reserve[ZONE_MOVABLE]);
  KEXPECT_EQ(zone->watermark[WMARK_HIGH], totalreserve_pages);
  struct sysinfo si;
  si_meminfo(&si);
  KEXPECT_EQ(totalram_pages, si.totalram);
  KEXPECT_EQ(4096u, si.mem_unit);
  KEXPECT_TRUE(si_mem_available() > 0);
  KEXPECT_EQ(zone->managed_pages - zone->watermark[WMARK_HIGH], nr_free_buffer_pages());
}

// Fragments are carved downwards from an order-3 block; one that no longer fits while the
// others are still in use starts a new block and leaves the old one to its users.
KTEST_LATE(page_alloc, page_fragments) {
  struct frag_cache nc = {};
  char *a = static_cast<char *>(__alloc_page_frag(&nc, 1000, GFP_KERNEL));
  KASSERT_TRUE(a != nullptr);
  KEXPECT_EQ(32768, (int)nc.size);
  KEXPECT_TRUE(a == static_cast<char *>(nc.va) + 32768 - 1000);
  char *b = static_cast<char *>(__alloc_page_frag(&nc, 31000, GFP_KERNEL));
  KEXPECT_TRUE(b == static_cast<char *>(nc.va) + 768);
  void *old_va = nc.va;
  struct page *old = virt_to_page(old_va);
  char *c = static_cast<char *>(__alloc_page_frag(&nc, 1000, GFP_KERNEL));
  KASSERT_TRUE(c != nullptr);
  KEXPECT_TRUE(nc.va != old_va);
  KEXPECT_EQ(2, page_count(old));  // a and b
  __free_page_frag(a);
  __free_page_frag(b);
  __free_page_frag(c);
  // Drop the cache's own references to its block.
  struct page *cur = compound_head(virt_to_page(nc.va));
  KEXPECT_EQ((int)nc.bias, page_count(cur));
  atomic_sub((int)nc.bias - 1, &cur->_refcount);
  __free_page_frag(nc.va);
}

// Suspend keeps allocations away from I/O and file systems until resume.
KTEST_LATE(page_alloc, suspend_restricts_the_mask) {
  unsigned int before = gfp_allowed_mask;
  KEXPECT_TRUE(!pm_suspended_storage());
  // The mask changes only under the system sleep lock, as in a suspend.
  lock_system_sleep();
  pm_restrict_gfp_mask();
  KEXPECT_EQ(before & ~(__GFP_IO | __GFP_FS), gfp_allowed_mask);
  KEXPECT_TRUE(pm_suspended_storage());
  pm_restore_gfp_mask();
  unlock_system_sleep();
  KEXPECT_EQ(before, gfp_allowed_mask);
  KEXPECT_TRUE(!pm_suspended_storage());
}

// Failure reports: ten within five seconds, the rest suppressed. Run by name only (a boot of its
// own), so that no earlier failure has used up part of the ten; the boot case also checks each
// report's layout on the console.
KTEST_ALONE(page_alloc_ratelimit, twelve_failures_give_ten_reports) {
  u64 seq = log_seq_now();
  for (int i = 0; i < 12; i++) warn_alloc_failed(GFP_ATOMIC, 0, "ratelimit-probe %d\n", i);
  KEXPECT_EQ(10, log_count(seq, "ratelimit-probe "));
  KEXPECT_EQ(1, log_count(seq, "ratelimit-probe 9"));
  KEXPECT_EQ(0, log_count(seq, "ratelimit-probe 10"));
}
