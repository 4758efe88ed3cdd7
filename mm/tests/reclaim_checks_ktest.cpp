// In-kernel checks of reclaim as a whole, in virtual time: the inactive-list rule on a node of
// its own, direct reclaim with nothing to take, page cache twice the size of free memory, a
// shrinker that allocates while memory is exhausted, and kswapd woken during its short sleep.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/gfp.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/pagemap.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>

#include "../vmscan.h"
#include "../vmscan_control.h"
#include "cache_file_fixture.h"
#include "fs/tests/testfs.h"
#include "wait_until.h"

namespace {

unsigned long vm_event(enum vm_event_item item) {
  static unsigned long events[NR_VM_EVENT_ITEMS];
  all_vm_events(events);
  return events[item];
}

constexpr unsigned long kMiB = 1ul << (20 - PAGE_SHIFT);  // pages in a MiB

// A node of its own, with no managed zones, whose list sizes a case sets directly.
struct pglist_data g_node;

void set_file_lists(unsigned long inactive, unsigned long active) {
  memset(&g_node, 0, sizeof(g_node));
  g_node.lruvec.pgdat = &g_node;
  atomic_long_set(&g_node.vm_stat[NR_INACTIVE_FILE], (long)inactive);
  atomic_long_set(&g_node.vm_stat[NR_ACTIVE_FILE], (long)active);
}

cache_file g_file;

}  // namespace

// The active file list may be the square root of ten times the lists' size in GiB times the
// inactive one: 1:1 below 1 GiB, 1:6 at 4.5 GiB, 1:10 at 10 GiB.
KTEST_LATE(reclaim_checks, inactive_file_ratio) {
  struct {
    unsigned long inactive, active;
    bool low;
  } rows[] = {
      {512 * kMiB, 4096 * kMiB, true},       // 4.5 GiB: ratio 6, 3 GiB of inactive is too little
      {682 * kMiB, 4096 * kMiB, true},       // 6 × 682 MiB falls just short of 4 GiB
      {683 * kMiB, 4096 * kMiB, false},      // 6 × 683 MiB reaches it
      {100 * kMiB, 101 * kMiB, true},        // below 1 GiB: 1:1
      {101 * kMiB, 100 * kMiB, false},
      {1024 * kMiB, 9216 * kMiB, false},     // 10 GiB: ratio 10, 10 GiB against 9 GiB
      {1000 * kMiB, 10240 * kMiB, true},     // 10.9 GiB: ratio 10, 9.8 GiB against 10 GiB
  };
  struct scan_control sc = {};
  sc.reclaim_idx = MAX_NR_ZONES - 1;
  for (auto &row : rows) {
    set_file_lists(row.inactive, row.active);
    KEXPECT_EQ(row.low, inactive_list_is_low(&g_node.lruvec, true, &sc));
  }
}

// With no zone to reclaim from, the priority loop runs to the end, once more with groups under
// their low limit included, and gives up with nothing: each run counts a stall.
KTEST_LATE(reclaim_checks, nothing_reclaimable_runs_twice) {
  static struct zonelist empty;
  memset(&empty, 0, sizeof(empty));
  unsigned long stalls = vm_event(ALLOCSTALL_NORMAL);
  KEXPECT_EQ(0ul, try_to_free_pages(&empty, 0, GFP_KERNEL, nullptr));
  KEXPECT_EQ(stalls + 2, vm_event(ALLOCSTALL_NORMAL));
}

// Caching twice the free memory only works by reclaiming the older pages of the same file,
// directly or through kswapd; no allocation fails.
KTEST_LATE(reclaim_checks, page_cache_of_twice_free_memory) {
  struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
  unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
  unsigned long stalls = vm_event(ALLOCSTALL_NORMAL) + vm_event(ALLOCSTALL_MOVABLE);
  unsigned long kswapd = vm_event(PGSTEAL_KSWAPD);
  unsigned long direct = vm_event(PGSTEAL_DIRECT);
  KEXPECT_TRUE(g_file.fill(2 * free));
  // The file's own older pages are what made room.
  KEXPECT_TRUE((vm_event(PGSTEAL_KSWAPD) - kswapd) + (vm_event(PGSTEAL_DIRECT) - direct) >= free);
  KEXPECT_TRUE(vm_event(ALLOCSTALL_NORMAL) + vm_event(ALLOCSTALL_MOVABLE) > stalls ||
               vm_event(PGSTEAL_KSWAPD) > kswapd);
  KEXPECT_TRUE(g_file.mapping.nrpages < 2 * free);
  truncate_inode_pages(&g_file.mapping, 0);
}

namespace {

// A shrinker whose scan allocates a page, as a cache would for its bookkeeping, and notes
// whether that allocation came back into reclaim (and so into this shrinker).
struct allocating_shrinker {
  struct shrinker s;
  struct task_struct *reclaimer;  // only its calls count: kswapd may call in meanwhile
  int depth;
  int calls, nested, inner_failed, memalloc;
};
allocating_shrinker g_alloc;

unsigned long alloc_count(struct shrinker *, struct shrink_control *) { return 1ul << 20; }

unsigned long alloc_scan(struct shrinker *, struct shrink_control *) {
  if (current != g_alloc.reclaimer) return SHRINK_STOP;
  if (g_alloc.depth) {
    g_alloc.nested++;
    return SHRINK_STOP;
  }
  g_alloc.depth++;
  g_alloc.calls++;
  if (current_flags() & PF_MEMALLOC) g_alloc.memalloc++;
  // No reserves for it: with the watermarks out of reach it can only fail, or reclaim.
  struct page *p = alloc_page(GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
  if (p)
    __free_pages(p, 0);
  else
    g_alloc.inner_failed++;
  g_alloc.depth--;
  return SHRINK_STOP;
}

}  // namespace

KTEST_LATE(reclaim_checks, shrinker_allocating_under_exhaustion_fails_at_once) {
  memset(&g_alloc, 0, sizeof(g_alloc));
  g_alloc.s.count_objects = alloc_count;
  g_alloc.s.scan_objects = alloc_scan;
  g_alloc.s.seeks = 1;
  g_alloc.reclaimer = current;
  KASSERT_EQ(0, register_shrinker(&g_alloc.s));
  struct pglist_data *pgdat = NODE_DATA(0);
  unsigned long saved[MAX_NR_ZONES][NR_WMARK];
  for (int z = 0; z < MAX_NR_ZONES; z++) {
    struct zone *zone = &pgdat->node_zones[z];
    memcpy(saved[z], zone->watermark, sizeof(saved[z]));
    if (!managed_zone(zone)) continue;
    for (int w = 0; w < NR_WMARK; w++) zone->watermark[w] = 4 * zone->managed_pages;
  }
  // Without waking kswapd, so this thread is the one that reclaims.
  gfp_t gfp = (GFP_KERNEL & ~__GFP_KSWAPD_RECLAIM) | __GFP_NORETRY | __GFP_NOWARN;
  struct page *p = alloc_page(gfp);
  for (int z = 0; z < MAX_NR_ZONES; z++) memcpy(pgdat->node_zones[z].watermark, saved[z], sizeof(saved[z]));
  if (p) __free_pages(p, 0);
  unregister_shrinker(&g_alloc.s);
  KEXPECT_TRUE(g_alloc.calls > 0);
  KEXPECT_EQ(g_alloc.calls, g_alloc.memalloc);
  KEXPECT_EQ(g_alloc.calls, g_alloc.inner_failed);
  KEXPECT_EQ(0, g_alloc.nested);
  KEXPECT_EQ(0u, current_flags() & PF_MEMALLOC);
}

namespace {

// Whether `name` is still in the dentry cache under `dir`.
bool cached(struct dentry *dir, const char *name) {
  struct qstr q = QSTR_INIT(name, (u32)strlen(name));
  q.hash = full_name_hash(dir, name, q.len);
  struct dentry *d = d_lookup(dir, &q);
  dput(d);
  return d != nullptr;
}

}  // namespace

// 1,000 unused negative entries under a testfs root; dropping the slab caches
// scans them through the dentry shrinker and frees them.
KTEST_LATE(reclaim_checks, drop_slab_frees_unused_dentries) {
  KASSERT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR_OR_NULL(mnt));
  struct dentry *root = mnt->mnt_root;
  constexpr int kNames = 1000;
  char name[16];
  // What a lookup of a missing name leaves behind: a hashed negative entry nobody uses.
  int looked_up = 0;
  for (int i = 0; i < kNames; i++) {
    snprintf(name, sizeof(name), "n%d", i);
    struct dentry *d = d_alloc_name(root, name);
    if (!d) break;
    d_add(d, nullptr);
    dput(d);
    looked_up++;
  }
  KEXPECT_EQ(kNames, looked_up);
  KEXPECT_TRUE(cached(root, "n0") && cached(root, "n999"));
  long unused = get_nr_dentry_unused();
  unsigned long scanned = vm_event(SLABS_SCANNED);
  KEXPECT_TRUE(unused >= kNames);
  drop_slab();
  KEXPECT_TRUE(get_nr_dentry_unused() <= unused - kNames);
  KEXPECT_TRUE(vm_event(SLABS_SCANNED) >= scanned + kNames);
  int left = 0;
  for (int i = 0; i < kNames; i++) {
    snprintf(name, sizeof(name), "n%d", i);
    left += cached(root, name);
  }
  KEXPECT_EQ(0, left);
  mntput(mnt);
}

// Woken again before its short sleep ran out, kswapd counts a quick low-watermark hit and
// balances again.
KTEST_LATE(reclaim_checks, kswapd_woken_in_short_sleep) {
  struct pglist_data *pgdat = NODE_DATA(0);
  struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
  schedule_timeout_uninterruptible(150);
  KASSERT_WITHIN(2000, waitqueue_active(&pgdat->kswapd_wait));
  KASSERT_TRUE(g_file.fill(256));
  unsigned long saved[NR_WMARK];
  memcpy(saved, zone->watermark, sizeof(saved));
  unsigned long quick = vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
  unsigned long runs = vm_event(PAGEOUTRUN);
  unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
  zone->watermark[WMARK_LOW] = free + 32;
  zone->watermark[WMARK_HIGH] = free + 64;
  wakeup_kswapd(zone, 0, ZONE_NORMAL);
  KEXPECT_WITHIN(2000, vm_event(PAGEOUTRUN) > runs);
  memcpy(zone->watermark, saved, sizeof(saved));
  // Balanced, it takes the short sleep: wake it there.
  KASSERT_WITHIN(2000, waitqueue_active(&pgdat->kswapd_wait));
  runs = vm_event(PAGEOUTRUN);
  wake_up_interruptible(&pgdat->kswapd_wait);
  KEXPECT_WITHIN(2000, vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY) == quick + 1);
  KEXPECT_WITHIN(2000, vm_event(PAGEOUTRUN) > runs);
  truncate_inode_pages(&g_file.mapping, 0);
}
