// Per-CPU page lists: every CPU keeps, for every zone, a small cache of free single pages, one
// list per migrate type that has one. Frees and allocations of single pages touch only that
// cache with interrupts off; a batch moves between it and the buddy lists under one zone lock
// when the cache runs empty or reaches its high mark. Also here: the high and batch sizes and
// their tunable fraction, the drains (this CPU, every CPU, a dead CPU) and the boot set-up.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/log2.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>

#include "internal.h"

int percpu_pagelist_fraction;
// Serialises every recomputation of high and batch.
static DEFINE_MUTEX(pcp_batch_high_lock);

#define CPU_DEAD 0x0007
#define CPU_DEAD_FROZEN 0x0017

// ---- sizes ----

// About a quarter of a thousandth of the zone, capped at 512 KB, shaped to (power of two +
// half) - 1: 0 for a zone under 8192 pages, never above 31.
int zone_batchsize(const struct zone *zone) {
  unsigned long batch = zone->managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1) batch = 1;
  return (int)(rounddown_pow_of_two(batch + batch / 2) - 1);
}

// A reader between the two stores sees a batch of 1, which is safe with any high.
static void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch) {
  WRITE_ONCE(pcp->batch, 1);
  smp_wmb();
  WRITE_ONCE(pcp->high, (int)high);
  smp_wmb();
  WRITE_ONCE(pcp->batch, (int)batch);
}

void pageset_init(struct per_cpu_pageset *p) {
  memset(p, 0, sizeof(*p));
  for (auto &list : p->pcp.lists) INIT_LIST_HEAD(&list);
  pageset_update(&p->pcp, 0, 1);
}

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p) {
  if (percpu_pagelist_fraction) {
    unsigned long high = zone->managed_pages / (unsigned long)percpu_pagelist_fraction;
    unsigned long batch = high / 4 < 1 ? 1 : high / 4;
    if (high / 4 > PAGE_SHIFT * 8) batch = PAGE_SHIFT * 8;
    pageset_update(&p->pcp, high, batch);
  } else {
    int batch = zone_batchsize(zone);
    pageset_update(&p->pcp, 6ul * (unsigned long)batch, batch < 1 ? 1 : (unsigned long)batch);
  }
}

// ---- freeing ----

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp) {
  int migratetype = 0, batch_free = 0;
  spin_lock(&zone->lock);
  long scanned = (long)node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED);
  if (scanned) __mod_node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED, -scanned);
  while (count > 0) {
    // Round-robin over the lists, Movable first; a lone non-empty list is freed whole.
    struct list_head *list;
    int looked = 0;
    do {
      batch_free++;
      if (++migratetype == MIGRATE_PCPTYPES) migratetype = 0;
      list = &pcp->lists[migratetype];
    } while (list_empty(list) && ++looked < MIGRATE_PCPTYPES);
    // A count above the cached pages must not spin over empty lists.
    if (list_empty(list)) break;
    if (batch_free == MIGRATE_PCPTYPES) batch_free = count;
    do {
      struct page *page = container_of(list->prev, struct page, lru);
      list_del(&page->lru);
      int mt = (int)page->index;
      if (!free_pages_check(page)) __free_one_page(page, page_to_pfn(page), zone, 0, mt);
    } while (--count && --batch_free && !list_empty(list));
  }
  spin_unlock(&zone->lock);
}

void free_hot_cold_page(struct page *page, bool cold) {
  struct zone *zone = page_zone(page);
  if ((uintptr_t)page->mapping & 3) page->mapping = nullptr;
  // Kernel-memory accounting is off in this system: no page carries a charge to drop here.
  page->flags &= ~PAGE_FLAGS_MASK;
  int migratetype = get_pfnblock_migratetype(page, page_to_pfn(page));
  page->index = (unsigned long)migratetype;

  unsigned long flags;
  local_irq_save(flags);
  __count_vm_event(PGFREE);
  // HighAtomic pages wait on the Movable list but go back as HighAtomic (their index).
  if (migratetype >= MIGRATE_PCPTYPES) migratetype = MIGRATE_MOVABLE;
  struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
  if (cold)
    list_add_tail(&page->lru, &pcp->lists[migratetype]);
  else
    list_add(&page->lru, &pcp->lists[migratetype]);
  pcp->count++;
  if (pcp->count >= pcp->high) {
    int batch = READ_ONCE(pcp->batch);
    free_pcppages_bulk(zone, batch, pcp);
    pcp->count -= batch;
  }
  local_irq_restore(flags);
}

void free_hot_cold_page_list(struct list_head *list, bool cold) {
  struct list_head *pos, *next;
  for (pos = list->next; pos != list; pos = next) {
    next = pos->next;
    free_hot_cold_page(container_of(pos, struct page, lru), cold);
  }
}

// ---- refill and take ----

// Zone lock taken here: up to `count` pages onto `list`, hot ones in the order taken from the
// head on, cold ones from the tail backwards. Returns the pages placed.
static int rmqueue_bulk(struct zone *zone, int count, int migratetype, struct list_head *list, bool cold) {
  int taken = 0, placed = 0;
  spin_lock(&zone->lock);
  for (int i = 0; i < count; i++) {
    struct page *page = __rmqueue(zone, 0, migratetype);
    if (!page) break;
    taken++;
    if (check_new_page(page)) continue;
    if (cold)
      list_add_tail(&page->lru, list);
    else
      list_add(&page->lru, list);
    list = &page->lru;
    placed++;
  }
  __mod_zone_page_state(zone, NR_FREE_PAGES, -taken);
  spin_unlock(&zone->lock);
  return placed;
}

struct page *rmqueue_pcplist(struct zone *zone, int migratetype, bool cold) {
  unsigned long flags;
  local_irq_save(flags);
  struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
  struct list_head *list = &pcp->lists[migratetype];
  if (list_empty(list)) {
    pcp->count += rmqueue_bulk(zone, pcp->batch, migratetype, list, cold);
    if (list_empty(list)) {
      local_irq_restore(flags);
      return nullptr;
    }
  }
  struct page *page = container_of(cold ? list->prev : list->next, struct page, lru);
  list_del(&page->lru);
  pcp->count--;
  __count_vm_event(zone_idx(zone) == ZONE_MOVABLE ? PGALLOC_MOVABLE : PGALLOC_NORMAL);
  local_irq_restore(flags);
  return page;
}

// ---- draining ----

static void drain_pages_zone(unsigned int cpu, struct zone *zone) {
  unsigned long flags;
  local_irq_save(flags);
  struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
  if (pcp->count) {
    free_pcppages_bulk(zone, pcp->count, pcp);
    pcp->count = 0;
  }
  local_irq_restore(flags);
}

void drain_pages(unsigned int cpu) {
  struct zone *zone;
  for_each_populated_zone(zone) drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone) {
  unsigned int cpu = (unsigned int)smp_processor_id();
  if (zone)
    drain_pages_zone(cpu, zone);
  else
    drain_pages(cpu);
}

static void drain_local_pages_wq(void *zone) { drain_local_pages(static_cast<struct zone *>(zone)); }

void drain_all_pages(struct zone *zone) {
  // The mask lives on this caller's stack: two concurrent drains must not rewrite each other's
  // set of CPUs (two CPUs fit in one word).
  struct cpumask cpus_with_pcps;
  cpumask_clear(&cpus_with_pcps);
  unsigned int cpu;
  for_each_online_cpu(cpu) {
    bool has_pcps = false;
    if (zone) {
      has_pcps = per_cpu_ptr(zone->pageset, cpu)->pcp.count != 0;
    } else {
      struct zone *z;
      for_each_populated_zone(z) if (per_cpu_ptr(z->pageset, cpu)->pcp.count) {
        has_pcps = true;
        break;
      }
    }
    if (has_pcps) cpumask_set_cpu(cpu, &cpus_with_pcps);
  }
  if (cpumask_empty(&cpus_with_pcps)) return;
  long ignored;
  fault_point("mm.drain_all_pages", zone, &ignored);
  on_each_cpu_mask(&cpus_with_pcps, drain_local_pages_wq, zone, true);
}

int page_alloc_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu) {
  unsigned int cpu = (unsigned int)(unsigned long)hcpu;
  if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
    lru_add_drain_cpu((int)cpu);
    drain_pages(cpu);
    vm_events_fold_cpu((int)cpu);
    cpu_vm_stats_fold((int)cpu);
  }
  return NOTIFY_OK;
}

// ---- set-up ----

void setup_per_cpu_pageset() {
  struct zone *zone;
  for_each_populated_zone(zone) {
    zone->pageset = static_cast<struct per_cpu_pageset *>(__alloc_percpu(sizeof(struct per_cpu_pageset), 4));
    BUG_ON(!zone->pageset);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
      struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
      pageset_init(p);
      pageset_set_high_and_batch(zone, p);
    }
  }
  struct pglist_data *pgdat = &contig_page_data;
  pgdat->per_cpu_nodestats =
      static_cast<struct per_cpu_nodestat *>(__alloc_percpu(sizeof(struct per_cpu_nodestat), 4));
  BUG_ON(!pgdat->per_cpu_nodestats);
}

void zone_pcp_reset(struct zone *zone) {
  unsigned long flags;
  local_irq_save(flags);
  if (zone->pageset != &boot_pageset) {
    unsigned int cpu;
    for_each_online_cpu(cpu) drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
    free_percpu(zone->pageset);
    zone->pageset = &boot_pageset;
  }
  local_irq_restore(flags);
}

int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                            loff_t *ppos) {
  mutex_lock(&pcp_batch_high_lock);
  int old_percpu_pagelist_fraction = percpu_pagelist_fraction;
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!write || ret < 0) goto out;
  // 1 to 7 would let a CPU cache more than an eighth of a zone.
  if (percpu_pagelist_fraction && percpu_pagelist_fraction < 8) {
    percpu_pagelist_fraction = old_percpu_pagelist_fraction;
    ret = -EINVAL;
    goto out;
  }
  if (percpu_pagelist_fraction != old_percpu_pagelist_fraction) {
    struct zone *zone;
    for_each_populated_zone(zone) for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
      pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
  }
out:
  mutex_unlock(&pcp_batch_high_lock);
  return ret;
}

static struct notifier_block page_alloc_cpu_nb = {page_alloc_cpu_notify, nullptr, 0};

// Drains and folds the caches of CPUs that go away.
void page_alloc_init() { register_cpu_notifier(&page_alloc_cpu_nb); }
