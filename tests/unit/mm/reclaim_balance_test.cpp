// The scan targets of one reclaim pass natively, over the fake node: which lists are scanned and
// how much, for each of the four balances.
#include <gtest/gtest.h>

#include <vector>

#include <vorex/mmzone.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

#include "kernel_fixture.h"
#include "mm_fixture.h"
#include "vmscan.h"
#include "vmscan_control.h"

namespace {
long test_swap_pages;
unsigned int test_task_flags;
}  // namespace

// The services the balance reads, as this test sets them: free swap, the task's flags, and the
// inactive-list rule (inactive below active; the list layer sizes the ratio by memory, and these
// lists are far from the border).
long get_nr_swap_pages() { return test_swap_pages; }
unsigned int current_flags() { return test_task_flags; }
__attribute__((weak)) bool inactive_list_is_low(struct lruvec *lruvec, bool file, struct scan_control *) {
  unsigned long inactive = lruvec_lru_size(lruvec, file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON);
  unsigned long active = lruvec_lru_size(lruvec, file ? LRU_ACTIVE_FILE : LRU_ACTIVE_ANON);
  return inactive < active;
}

namespace {

struct lists {
  long ia, aa, if_, af;  // inactive anon, active anon, inactive file, active file
};

class ScanBalance : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    mmfix::build();
    pgdat = &contig_page_data;
    pgdat->lruvec.pgdat = pgdat;
    test_swap_pages = 1000;
    test_task_flags = 0;
    vm_swappiness = 60;
    for (int z = 0; z < MAX_NR_ZONES; z++) pgdat->node_zones[z].watermark[WMARK_HIGH] = 10;
  }
  void TearDown() override {
    set_lists({0, 0, 0, 0});
    vm_swappiness = 60;
  }
  void set_lists(lists l) {
    const long want[4] = {l.ia, l.aa, l.if_, l.af};
    for (int i = 0; i < 4; i++) {
      auto item = (enum node_stat_item)((int)NR_INACTIVE_ANON + i);
      __mod_node_page_state(pgdat, item, want[i] - (long)node_page_state(pgdat, item));
    }
  }
  struct pglist_data *pgdat;
};

TEST_F(ScanBalance, TargetsPerBalance) {
  const lists big_anon_low_file = {4000, 4000, 400, 4000};
  struct {
    const char *what;
    lists sizes;
    int priority, swappiness;
    bool may_swap, group, kswapd;
    long swap;
    unsigned long high_wmark;
    unsigned long recent_scanned[2], recent_rotated[2];
    unsigned long nr[4], lru_pages;
  } cases[] = {
      // Equal history: anon × 60/201, file × 140/201 of size >> priority.
      {"fractional at 60", big_anon_low_file, 2, 60, true, false, false, 1000, 10, {0, 0}, {0, 0},
       {298, 298, 69, 696}, 12400},
      // File pages often found referenced count against file scanning; the file history is over
      // a quarter of the file lists and is halved first (1500 / 500): fp = 140 × 1501 / 501 = 419.
      {"rotated file pages shift the share", big_anon_low_file, 2, 60, true, false, false, 1000, 10, {0, 3000},
       {0, 1000}, {125, 125, 87, 872}, 12400},
      {"no free swap: file only", big_anon_low_file, 2, 60, true, false, false, 0, 10, {0, 0}, {0, 0},
       {0, 0, 100, 1000}, 4400},
      {"request may not swap: file only", big_anon_low_file, 2, 100, false, false, false, 1000, 10, {0, 0}, {0, 0},
       {0, 0, 100, 1000}, 4400},
      {"group reclaim with swappiness 0: file only", big_anon_low_file, 2, 0, true, true, false, 1000, 10, {0, 0},
       {0, 0}, {0, 0, 100, 1000}, 4400},
      {"priority 0: equal", big_anon_low_file, 0, 60, true, false, false, 1000, 10, {0, 0}, {0, 0},
       {4000, 4000, 400, 4000}, 12400},
      // Swappiness 0 refuses the equal balance and gives anonymous lists no fractional share.
      {"priority 0, swappiness 0: fractional without anon", big_anon_low_file, 0, 0, true, false, false, 1000, 10,
       {0, 0}, {0, 0}, {0, 0, 398, 3980}, 12400},
      // File cache plus free pages (none here) at the summed high watermarks: anonymous only,
      // whatever the swappiness.
      {"file cache too small: anon only", big_anon_low_file, 2, 0, true, false, false, 1000, 20000, {0, 0}, {0, 0},
       {1000, 1000, 0, 0}, 8000},
      {"inactive file not low: file only", {4000, 4000, 4000, 400}, 2, 60, true, false, false, 1000, 10, {0, 0},
       {0, 0}, {0, 0, 1000, 100}, 4400},
      // Lists too small for the priority are scanned up to a batch each by group reclaim, and
      // not at all by global direct reclaim.
      {"group reclaim forces small lists", {10, 10, 40, 400}, 12, 60, false, true, false, 1000, 10, {0, 0}, {0, 0},
       {0, 0, 32, 32}, 440},
      {"direct reclaim leaves small lists", {10, 10, 40, 400}, 12, 60, false, false, false, 1000, 10, {0, 0}, {0, 0},
       {0, 0, 0, 0}, 440},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_lists(c.sizes);
    vm_swappiness = c.swappiness;
    test_swap_pages = c.swap;
    test_task_flags = c.kswapd ? PF_KSWAPD : 0;
    for (int z = 0; z < MAX_NR_ZONES; z++) pgdat->node_zones[z].watermark[WMARK_HIGH] = c.high_wmark;
    auto &stat = pgdat->lruvec.reclaim_stat;
    for (int t = 0; t < 2; t++) {
      stat.recent_scanned[t] = c.recent_scanned[t];
      stat.recent_rotated[t] = c.recent_rotated[t];
    }
    struct scan_control sc = {};
    sc.nr_to_reclaim = 32;
    sc.gfp_mask = GFP_KERNEL;
    sc.priority = c.priority;
    sc.may_swap = c.may_swap;
    sc.target_mem_cgroup = c.group ? reinterpret_cast<struct mem_cgroup *>(0x1000) : nullptr;
    unsigned long nr[NR_LRU_LISTS] = {};
    unsigned long lru_pages = 0;
    get_scan_count(&pgdat->lruvec, sc.target_mem_cgroup, &sc, nr, &lru_pages);
    EXPECT_EQ((std::vector<unsigned long>{c.nr[0], c.nr[1], c.nr[2], c.nr[3]}),
              (std::vector<unsigned long>{nr[0], nr[1], nr[2], nr[3]}));
    EXPECT_EQ(c.lru_pages, lru_pages);
  }
  // The halving of the history is kept for the next pass.
  set_lists(big_anon_low_file);
  auto &stat = pgdat->lruvec.reclaim_stat;
  stat.recent_scanned[1] = 3000;
  stat.recent_rotated[1] = 1000;
  struct scan_control sc = {};
  sc.priority = 2;
  sc.may_swap = 1;
  unsigned long nr[NR_LRU_LISTS], lru_pages;
  vm_swappiness = 60;
  test_swap_pages = 1000;
  for (int z = 0; z < MAX_NR_ZONES; z++) pgdat->node_zones[z].watermark[WMARK_HIGH] = 5;
  get_scan_count(&pgdat->lruvec, nullptr, &sc, nr, &lru_pages);
  EXPECT_EQ(1500u, stat.recent_scanned[1]);
  EXPECT_EQ(500u, stat.recent_rotated[1]);
}

}  // namespace
