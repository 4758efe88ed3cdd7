// Benchmark ("ktest=bench_reclaim", make bench): the shrinker pass over 8 shrinkers, a wake-up
// of kswapd on a balanced node, and direct reclaim of clean page cache per page, alone and
// against kswapd reclaiming the same, in emulated instructions (Count runs at half the
// instruction rate).
#include <asm/mipsregs.h>
#include <asm/tlmd-timer.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>

#include "../shrinker_internal.h"
#include "cache_file_fixture.h"
#include "wait_until.h"

namespace {

// Reads the CP0 Count register as a u32, so the differences taken below in u32 arithmetic stay
// correct across one wrap of the counter.
u32 now() { return read_c0_count(); }

// Reports a fixed 1000 objects so that each pass has work to hand every shrinker. The scan
// callback claims everything it was asked to free, but it frees nothing.
unsigned long bench_count(struct shrinker *, struct shrink_control *) { return 1000; }
unsigned long bench_scan(struct shrinker *, struct shrink_control *sc) { return sc->nr_to_scan; }

// Shared by the two reclaim benchmarks. Each one fills it and truncates it again before it returns
// or asserts.
cache_file bench_file;

}  // namespace

// Times kRounds passes with 8 shrinkers registered, then times the same passes after unregistering
// them. The difference is the cost of the shrinkers themselves.
KTEST_ALONE(bench_reclaim, shrink_slab_over_8_shrinkers) {
  static struct shrinker s[8];
  for (auto &one : s) {
    memset(&one, 0, sizeof(one));
    one.count_objects = bench_count;
    one.scan_objects = bench_scan;
    one.seeks = DEFAULT_SEEKS;
    KASSERT_EQ(0, register_shrinker(&one));
  }
  constexpr int kRounds = 64;
  u32 c0 = now();
  for (int i = 0; i < kRounds; i++) shrink_slab(GFP_KERNEL, 0, nullptr, 32, 1023);
  // Doubles before dividing, to keep precision. For example, 6400 Count ticks over 64 rounds gives
  // 6400 × 2 / 64 = 200 instructions per pass.
  u32 with = (now() - c0) * 2 / kRounds;
  for (auto &one : s) unregister_shrinker(&one);
  c0 = now();
  for (int i = 0; i < kRounds; i++) shrink_slab(GFP_KERNEL, 0, nullptr, 32, 1023);
  u32 without = (now() - c0) * 2 / kRounds;
  printk("ktest: bench shrink_slab 8 shrinkers %u instructions per pass (%u without them)\n", with, without);
  KEXPECT_TRUE(with > without);
}

// The node is expected to be balanced, so each call measures only the wake-up check. kswapd_order
// is saved and restored so that the 256 calls leave it as they found it.
KTEST_ALONE(bench_reclaim, wakeup_kswapd_balanced_node) {
  struct pglist_data *pgdat = NODE_DATA(0);
  struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
  int order = pgdat->kswapd_order;
  constexpr int kRounds = 256;
  u32 c0 = now();
  for (int i = 0; i < kRounds; i++) wakeup_kswapd(zone, 0, ZONE_NORMAL);
  u32 per_call = (now() - c0) * 2 / kRounds;
  pgdat->kswapd_order = order;
  printk("ktest: bench wakeup_kswapd balanced node %u instructions per call\n", per_call);
  KEXPECT_TRUE(per_call > 0);
}

// Stops at half the file, or as soon as a call reclaims nothing. The cost is then divided by the
// pages actually reclaimed. The cache is truncated before the assertion, so a failure still drops
// it.
KTEST_ALONE(bench_reclaim, direct_reclaim_clean_cache) {
  constexpr unsigned long kPages = 1024;
  KASSERT_TRUE(bench_file.fill(kPages));
  unsigned long reclaimed = 0;
  u32 c0 = now();
  while (reclaimed < kPages / 2) {
    unsigned long got = try_to_free_pages(&NODE_DATA(0)->node_zonelists[0], 0, GFP_KERNEL, nullptr);
    if (!got) break;
    reclaimed += got;
  }
  u32 total = (now() - c0) * 2;
  truncate_inode_pages(&bench_file.mapping, 0);
  KASSERT_TRUE(reclaimed > 0);
  printk("ktest: bench direct reclaim clean page cache %lu instructions per page\n",
         (unsigned long)total / reclaimed);
}

namespace {

// Returns the counter for one event out of a full snapshot of the event counters. The array is
// static so that NR_VM_EVENT_ITEMS longs never sit on the stack.
unsigned long steal_event(enum vm_event_item item) {
  static unsigned long events[NR_VM_EVENT_ITEMS];
  all_vm_events(events);
  return events[item];
}

}  // namespace

// The same clean page cache reclaimed by kswapd (its own run time, turned into instructions at
// the Count rate) against direct reclaim (Count around the calls), per page, and their ratio.
KTEST_ALONE(bench_reclaim, kswapd_against_direct_reclaim) {
  constexpr unsigned long kPages = 1024;
  struct pglist_data *pgdat = NODE_DATA(0);
  struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];

  // Direct reclaim of half the file.
  KASSERT_TRUE(bench_file.fill(kPages));
  unsigned long direct = 0;
  u32 c0 = now();
  while (direct < kPages / 2) {
    unsigned long got = try_to_free_pages(&pgdat->node_zonelists[0], 0, GFP_KERNEL, nullptr);
    if (!got) break;
    direct += got;
  }
  u64 direct_insns = (u64)(now() - c0) * 2;
  truncate_inode_pages(&bench_file.mapping, 0);
  KASSERT_TRUE(direct > 0);

  // kswapd asked for as much: the watermarks raised by half the file above the free pages.
  KASSERT_TRUE(bench_file.fill(kPages));
  // Waits until kswapd sleeps on its queue, so its measured run time starts from idle.
  KASSERT_WITHIN(2000, waitqueue_active(&pgdat->kswapd_wait));
  unsigned long saved[NR_WMARK];
  memcpy(saved, zone->watermark, sizeof(saved));
  unsigned long saved_drift = zone->percpu_drift_mark;
  zone->percpu_drift_mark = 1;
  unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
  unsigned long stolen = steal_event(PGSTEAL_KSWAPD);
  u64 run0 = task_sched_runtime(pgdat->kswapd);
  // Setting both marks to free + 512 makes the zone look unbalanced until kswapd has reclaimed
  // about half the file. For example, with 100000 free pages both marks become 100512.
  zone->watermark[WMARK_LOW] = free + kPages / 2;
  zone->watermark[WMARK_HIGH] = free + kPages / 2;
  wakeup_kswapd(zone, 0, ZONE_NORMAL);
  KEXPECT_WITHIN(5000, steal_event(PGSTEAL_KSWAPD) - stolen >= kPages / 2);
  // The original marks are restored once enough pages are stolen, so kswapd can go back to sleep.
  memcpy(zone->watermark, saved, sizeof(saved));
  zone->percpu_drift_mark = saved_drift;
  KEXPECT_WITHIN(5000, waitqueue_active(&pgdat->kswapd_wait) && pgdat->kswapd->state == TASK_INTERRUPTIBLE);
  unsigned long by_kswapd = steal_event(PGSTEAL_KSWAPD) - stolen;
  // Nanoseconds × Count frequency / 1e9 gives Count ticks, and × 2 gives instructions. For
  // example, 2 ms at 50 MHz gives 2e6 × 5e7 × 2 / 1e9 = 200000. The product fits easily in u64.
  u64 kswapd_insns = (task_sched_runtime(pgdat->kswapd) - run0) * mips_hpt_frequency * 2 / 1000000000ull;
  truncate_inode_pages(&bench_file.mapping, 0);
  KASSERT_TRUE(by_kswapd > 0);

  // The ratio is printed as a percentage and falls back to 0 when per_direct is 0, which avoids
  // dividing by zero.
  unsigned long per_direct = (unsigned long)(direct_insns / direct);
  unsigned long per_kswapd = (unsigned long)(kswapd_insns / by_kswapd);
  printk("ktest: bench reclaim per page: kswapd %lu instructions (%lu pages), direct %lu (%lu pages), "
         "kswapd/direct %lu%%\n",
         per_kswapd, by_kswapd, per_direct, direct, per_direct ? per_kswapd * 100 / per_direct : 0ul);
  KEXPECT_TRUE(per_kswapd > 0 && per_direct > 0);
}
