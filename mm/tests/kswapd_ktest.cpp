// In-kernel checks of kswapd in virtual time: the thread and its task state, what a wake-up
// records and when it wakes, and balancing once page cache crowds the node.
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/mmzone.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/timer.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>

#include "cache_file_fixture.h"

#include "../vmscan.h"
#include "../vmscan_control.h"
#include "wait_until.h"

namespace {

unsigned long vm_event(enum vm_event_item item) {
  static unsigned long events[NR_VM_EVENT_ITEMS];
  all_vm_events(events);
  return events[item];
}

// Clean, unmapped page cache of a test mapping, for kswapd to reclaim.
cache_file g_file;

}  // namespace

KTEST_LATE(kswapd, one_thread_with_its_task_state) {
  struct pglist_data *pgdat = NODE_DATA(0);
  struct task_struct *k = pgdat->kswapd;
  KASSERT_TRUE(k != nullptr);
  KEXPECT_EQ(0, strcmp(k->comm, "kswapd0"));
  // Its flags and record are its own, set by the thread itself once it runs.
  KEXPECT_WITHIN(1000, (k->flags & (PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD)) ==
                           (PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD));
  KEXPECT_TRUE(k->reclaim_state != nullptr);
  KEXPECT_TRUE(k->reclaim_state != current->reclaim_state);
  KEXPECT_EQ(0, kswapd_run(0));
  KEXPECT_EQ(k, pgdat->kswapd);
}

// A balanced node takes the request but sleeps on: the order waits for the next real wake-up.
KTEST_LATE(kswapd, balanced_node_records_without_waking) {
  struct pglist_data *pgdat = NODE_DATA(0);
  KASSERT_WITHIN(2000, waitqueue_active(&pgdat->kswapd_wait));
  int old_order = pgdat->kswapd_order;
  unsigned long runs = vm_event(PAGEOUTRUN);
  wakeup_kswapd(&pgdat->node_zones[ZONE_NORMAL], 2, ZONE_NORMAL);
  KEXPECT_EQ(2, pgdat->kswapd_order);
  schedule_timeout_uninterruptible(300);
  // Still recorded, so kswapd never read it; and no balancing pass ran.
  KEXPECT_EQ(2, pgdat->kswapd_order);
  KEXPECT_EQ(runs, vm_event(PAGEOUTRUN));
  pgdat->kswapd_order = old_order;
}

// A zone without managed pages cannot be balanced by kswapd: not even the order is recorded.
KTEST_LATE(kswapd, zone_without_pages_records_nothing) {
  struct pglist_data *pgdat = NODE_DATA(0);
  static struct zone empty;
  memset(&empty, 0, sizeof(empty));
  empty.zone_pgdat = pgdat;
  int order = pgdat->kswapd_order, idx = pgdat->kswapd_classzone_idx;
  wakeup_kswapd(&empty, 5, ZONE_MOVABLE);
  KEXPECT_EQ(order, pgdat->kswapd_order);
  KEXPECT_EQ(idx, pgdat->kswapd_classzone_idx);
}

// With the normal zone's watermarks raised above its free pages, a wake-up runs a balancing pass
// that reclaims page cache, then kswapd sleeps again once the watermarks are back.
// (Needs the list layer's real reclaim to find pages to free.)
KTEST_LATE(kswapd, unbalanced_node_is_reclaimed) {
  struct pglist_data *pgdat = NODE_DATA(0);
  struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
  // In its full sleep: past the short one, on the queue.
  schedule_timeout_uninterruptible(150);
  KASSERT_WITHIN(2000, waitqueue_active(&pgdat->kswapd_wait));
  unsigned long saved[NR_WMARK];
  memcpy(saved, zone->watermark, sizeof(saved));
  // Thresholds only move for a zone whose counters could drift past a watermark.
  unsigned long saved_drift = zone->percpu_drift_mark;
  zone->percpu_drift_mark = 1;
  KASSERT_TRUE(g_file.fill(512));
  unsigned long runs = vm_event(PAGEOUTRUN);
  unsigned long steals = vm_event(PGSTEAL_KSWAPD);
  unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
  zone->watermark[WMARK_LOW] = free + 64;
  zone->watermark[WMARK_HIGH] = free + 128;
  wakeup_kswapd(zone, 0, ZONE_NORMAL);
  KEXPECT_WITHIN(2000, vm_event(PAGEOUTRUN) > runs);
  // The page cache is what it frees.
  KEXPECT_WITHIN(2000, vm_event(PGSTEAL_KSWAPD) > steals);
  // Awake, the counters fold at the pressure threshold so the watermark checks see exact values.
  int pressure = calculate_pressure_threshold(zone);
  KEXPECT_EQ(pressure, (int)per_cpu_ptr(zone->pageset, 0)->stat_threshold);
  memcpy(zone->watermark, saved, sizeof(saved));
  // Balanced again, it goes back to sleep, after the short sleep, with the normal thresholds.
  KEXPECT_WITHIN(2000, (int)per_cpu_ptr(zone->pageset, 0)->stat_threshold == calculate_normal_threshold(zone) &&
                           pgdat->kswapd->state == TASK_INTERRUPTIBLE);
  zone->percpu_drift_mark = saved_drift;
  truncate_inode_pages(&g_file.mapping, 0);
}

// A balancing pass at order 2 that reclaims at least 8 pages judges balance at order 0 from then
// on: a higher order may be out of reach through fragmentation alone.
KTEST_LATE(kswapd, order_given_up_once_its_pages_are_reclaimed) {
  struct pglist_data *pgdat = NODE_DATA(0);
  struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
  KASSERT_TRUE(g_file.fill(256));
  unsigned long saved[NR_WMARK];
  memcpy(saved, zone->watermark, sizeof(saved));
  unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
  zone->watermark[WMARK_LOW] = free + 32;
  zone->watermark[WMARK_HIGH] = free + 64;
  // Run from this thread, not kswapd, the pass counts its pages as direct steals.
  unsigned long steals = vm_event(PGSTEAL_DIRECT);
  int ended_at = balance_pgdat(pgdat, 2, ZONE_NORMAL);
  memcpy(zone->watermark, saved, sizeof(saved));
  KEXPECT_TRUE(vm_event(PGSTEAL_DIRECT) - steals >= 8);
  KEXPECT_EQ(0, ended_at);
  // Already balanced at order 2, a pass reclaims nothing and keeps the order.
  KEXPECT_EQ(2, balance_pgdat(pgdat, 2, ZONE_NORMAL));
  truncate_inode_pages(&g_file.mapping, 0);
}
