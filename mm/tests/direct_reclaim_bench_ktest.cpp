// Benchmark ("ktest=bench_reclaim", make bench): the shrinker pass over 8 shrinkers, a wake-up
// of kswapd on a balanced node, and direct reclaim of clean page cache per page, in emulated
// instructions (Count runs at half the instruction rate).
#include <asm/mipsregs.h>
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

#include "../shrinker_internal.h"
#include "cache_file_fixture.h"

namespace {

u32 now() { return read_c0_count(); }

unsigned long bench_count(struct shrinker *, struct shrink_control *) { return 1000; }
unsigned long bench_scan(struct shrinker *, struct shrink_control *sc) { return sc->nr_to_scan; }

cache_file bench_file;

}  // namespace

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
  u32 with = (now() - c0) * 2 / kRounds;
  for (auto &one : s) unregister_shrinker(&one);
  c0 = now();
  for (int i = 0; i < kRounds; i++) shrink_slab(GFP_KERNEL, 0, nullptr, 32, 1023);
  u32 without = (now() - c0) * 2 / kRounds;
  printk("ktest: bench shrink_slab 8 shrinkers %u instructions per pass (%u without them)\n", with, without);
  KEXPECT_TRUE(with > without);
}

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
