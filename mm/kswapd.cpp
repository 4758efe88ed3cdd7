// kswapd: the node's background reclaim thread. The allocator wakes it when a zone falls below
// its low watermark; it reclaims until some eligible zone is back above its high watermark for
// the order asked, then sleeps. It also releases direct reclaimers throttled on the reserves.
#include <vorex/bug.h>
#include <vorex/buffer_head.h>
#include <vorex/jiffies.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/freezer.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/memcontrol.h>
#include <vorex/mmzone.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>
#include <vorex/writeback.h>
#include <vorex/backing-dev.h>

#include "internal.h"
#include "vmscan.h"
#include "vmscan_control.h"

static_assert(PGDAT_CONGESTED == 0 && PGDAT_DIRTY == 1 && PGDAT_WRITEBACK == 2);

// The zone meets its high watermark for the order: the node's congestion and dirty marks from
// earlier passes no longer apply.
bool zone_balanced(struct zone *zone, int order, int classzone_idx) {
  if (!zone_watermark_ok_safe(zone, (unsigned int)order, zone->watermark[WMARK_HIGH], classzone_idx)) return false;
  __atomic_fetch_and(&zone->zone_pgdat->flags, ~((1ul << PGDAT_CONGESTED) | (1ul << PGDAT_DIRTY)), __ATOMIC_RELAXED);
  return true;
}

bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int classzone_idx) {
  // A throttled reclaimer must not sleep on while kswapd does; if the wake is early it throttles
  // again.
  if (waitqueue_active(&pgdat->pfmemalloc_wait)) wake_up_all(&pgdat->pfmemalloc_wait);
  for (int i = 0; i <= classzone_idx; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    if (!managed_zone(zone)) continue;
    if (!zone_balanced(zone, order, classzone_idx)) return false;
  }
  return true;
}

int balance_pgdat(struct pglist_data *pgdat, int order, int classzone_idx) {
  struct scan_control sc = {};
  sc.gfp_mask = GFP_KERNEL;
  sc.order = order;
  sc.priority = DEF_PRIORITY;
  sc.may_writepage = !laptop_mode;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  count_vm_event(PAGEOUTRUN);

  do {
    bool raise_priority = true;
    sc.nr_reclaimed = 0;
    sc.reclaim_idx = (unsigned int)classzone_idx;
    // Too many buffer heads pin lowmem: every zone is reclaimed to free them.
    if (buffer_heads_over_limit) {
      for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
        if (managed_zone(&pgdat->node_zones[i])) {
          sc.reclaim_idx = (unsigned int)i;
          break;
        }
      }
    }
    bool balanced = false;
    for (int i = classzone_idx; i >= 0; i--) {
      struct zone *zone = &pgdat->node_zones[i];
      if (!managed_zone(zone)) continue;
      if (zone_balanced(zone, sc.order, classzone_idx)) {
        balanced = true;
        break;
      }
    }
    if (balanced) break;

    // Anonymous pages age even when file pages are plentiful, so they are ready once needed.
    if (total_swap_pages > 0) {
      struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
      do {
        struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);
        if (inactive_list_is_low(lruvec, false, &sc))
          shrink_active_list(SWAP_CLUSTER_MAX, lruvec, &sc, LRU_ACTIVE_ANON);
      } while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)));
    }
    if (sc.priority < DEF_PRIORITY - 2 || !pgdat_reclaimable(pgdat)) sc.may_writepage = 1;

    sc.nr_scanned = 0;
    unsigned long nr_soft_scanned = 0;
    sc.nr_reclaimed += mem_cgroup_soft_limit_reclaim(pgdat, sc.order, sc.gfp_mask, &nr_soft_scanned);

    // At least a batch per eligible zone, so small watermarks still give useful passes.
    sc.nr_to_reclaim = 0;
    for (int i = 0; i <= (int)sc.reclaim_idx; i++) {
      struct zone *zone = &pgdat->node_zones[i];
      if (!managed_zone(zone)) continue;
      unsigned long high = zone->watermark[WMARK_HIGH];
      sc.nr_to_reclaim += high > SWAP_CLUSTER_MAX ? high : SWAP_CLUSTER_MAX;
    }
    shrink_node(pgdat, &sc);
    // Fragmentation may make the order unattainable: once a pass freed enough pages for it,
    // balance is judged at order 0.
    if (sc.order && sc.nr_reclaimed >= 2ul << sc.order) sc.order = 0;
    if (sc.nr_scanned >= sc.nr_to_reclaim) raise_priority = false;

    if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
      wake_up_all(&pgdat->pfmemalloc_wait);
    if (try_to_freeze() || kthread_should_stop()) break;
    if (raise_priority || !sc.nr_reclaimed) sc.priority--;
  } while (sc.priority >= 1);
  return sc.order;
}

static void kswapd_try_to_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int classzone_idx) {
  if (freezing(current) || kthread_should_stop()) return;
  DEFINE_WAIT(wait);
  long remaining = 0;
  prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  if (prepare_kswapd_sleep(pgdat, reclaim_order, classzone_idx)) {
    remaining = schedule_timeout(HZ / 10);
    // Woken before the short sleep ran out: keep the request that woke it, and the larger of
    // the two.
    if (remaining) {
      if (pgdat->kswapd_classzone_idx < classzone_idx) pgdat->kswapd_classzone_idx = classzone_idx;
      if (pgdat->kswapd_order < alloc_order) pgdat->kswapd_order = alloc_order;
    }
    finish_wait(&pgdat->kswapd_wait, &wait);
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  }
  if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, classzone_idx)) {
    // Asleep, the counters can drift more: cheaper updates. Awake, they must be exact enough
    // for the watermark checks of the balancing passes.
    set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
    if (!kthread_should_stop()) schedule();
    set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
  } else if (remaining) {
    count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
  } else {
    count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
  }
  finish_wait(&pgdat->kswapd_wait, &wait);
}

static int kswapd(void *p) {
  struct pglist_data *pgdat = static_cast<struct pglist_data *>(p);
  struct task_struct *tsk = current;
  struct reclaim_state reclaim_state = {};

  // One node spans every CPU: the thread may run anywhere.
  set_cpus_allowed_ptr(tsk, cpu_online_mask);
  set_current_reclaim_state(&reclaim_state);
  // It allocates to free memory (reserves allowed), may write to swap, and is kswapd.
  tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
  // Freezable: suspend waits for it like for a user task.
  tsk->flags &= ~TF_NO_FREEZE;

  int alloc_order = 0, reclaim_order = 0, classzone_idx = 0;
  pgdat->kswapd_order = 0;
  pgdat->kswapd_classzone_idx = 0;
  for (;;) {
    kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, classzone_idx);
    alloc_order = reclaim_order = pgdat->kswapd_order;
    classzone_idx = pgdat->kswapd_classzone_idx;
    pgdat->kswapd_order = 0;
    pgdat->kswapd_classzone_idx = 0;

    bool was_frozen = false;
    if (kthread_freezable_should_stop(&was_frozen) || kthread_should_stop()) break;
    // Back from a suspend: the request may be stale, judge it afresh.
    if (was_frozen) continue;
    reclaim_order = balance_pgdat(pgdat, alloc_order, classzone_idx);
    // The order was given up: sleep is judged at the lower order.
    if (reclaim_order < alloc_order) continue;
    // Requests raised during the pass are read, and left for the next wake-up to clear.
    alloc_order = reclaim_order = pgdat->kswapd_order;
    classzone_idx = pgdat->kswapd_classzone_idx;
  }
  tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
  set_current_reclaim_state(nullptr);
  return 0;
}

void wakeup_kswapd(struct zone *zone, int order, int classzone_idx) {
  if (!managed_zone(zone)) return;
  // The one node is allowed in every cpuset.
  struct pglist_data *pgdat = zone->zone_pgdat;
  // Plain maximum updates: a race only loses the smaller request.
  if (pgdat->kswapd_classzone_idx < classzone_idx) pgdat->kswapd_classzone_idx = classzone_idx;
  if (pgdat->kswapd_order < order) pgdat->kswapd_order = order;
  if (!waitqueue_active(&pgdat->kswapd_wait)) return;
  for (int z = 0; z <= classzone_idx; z++) {
    struct zone *candidate = &pgdat->node_zones[z];
    if (!managed_zone(candidate)) continue;
    if (zone_balanced(candidate, order, classzone_idx)) return;
  }
  wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid) {
  struct pglist_data *pgdat = NODE_DATA(nid);
  if (pgdat->kswapd) return 0;
  struct task_struct *k = kthread_run(kswapd, pgdat, "kswapd%d", nid);
  if (IS_ERR(k)) {
    // Without kswapd at boot the system cannot keep free memory: stop here, clearly.
    BUG_ON(system_state == SYSTEM_BOOTING);
    printk(KERN_ERR "vmscan: Failed to start kswapd on node %d\n", nid);
    pgdat->kswapd = nullptr;
    return (int)PTR_ERR(k);
  }
  pgdat->kswapd = k;
  return 0;
}

void kswapd_stop(int nid) {
  struct task_struct *k = NODE_DATA(nid)->kswapd;
  if (k) {
    kthread_stop(k);
    NODE_DATA(nid)->kswapd = nullptr;
  }
}

int kswapd_cpu_callback(struct notifier_block *, unsigned long action, void *) {
  if (action == CPU_ONLINE || action == (CPU_ONLINE | CPU_TASKS_FROZEN)) {
    struct pglist_data *pgdat = NODE_DATA(0);
    // The node spans every CPU, so its mask always has an online one.
    if (pgdat->kswapd) set_cpus_allowed_ptr(pgdat->kswapd, cpu_online_mask);
  }
  return NOTIFY_OK;
}
