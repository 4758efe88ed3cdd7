// VM counters: the delta and overstep rules, thresholds, folding, and the /proc texts.
#include <string>
#include <gtest/gtest.h>

#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/seq_file.h>
#include <vorex/vmstat.h>
#include "kernel_fixture.h"
#include "mm_fixture.h"
#include <vorex/err.h>

namespace {

// The text of a /proc file over `op`, read as a program reads it.
std::string render(const struct seq_operations &op) {
  struct file file = {};
  EXPECT_EQ(0, seq_open(&file, &op));
  std::string out;
  char buf[4096];
  // seq_read returns 0 at the end of the text and a negative value on error, and either one stops
  // the loop, so the text is read in 4096-byte pieces until one of those comes back.
  for (ssize_t n; (n = seq_read(&file, buf, sizeof buf, &file.f_pos)) > 0;) out.append(buf, (size_t)n);
  seq_release(nullptr, &file);
  return out;
}

}  // namespace

TEST(Vmstat, IncrementsOverstepHalfAThreshold) {
  mmfix::build();
  struct zone *z = mmfix::normal();
  this_cpu_ptr(z->pageset)->stat_threshold = 8;
  for (int i = 0; i < 8; i++) __inc_zone_state(z, NR_MLOCK);
  EXPECT_EQ(0, atomic_long_read(&z->vm_stat[NR_MLOCK]));
  EXPECT_EQ(0, atomic_long_read(&vm_zone_stat[NR_MLOCK]));
  // The ninth increment takes the delta to 9, above the threshold of 8. The zone and global
  // counters get 9 plus an overstep of half the threshold (4), so 13, and the delta restarts at
  // -4. The snapshot, counter plus delta, still sums to 9.
  __inc_zone_state(z, NR_MLOCK);
  EXPECT_EQ(13, atomic_long_read(&z->vm_stat[NR_MLOCK]));
  EXPECT_EQ(13, atomic_long_read(&vm_zone_stat[NR_MLOCK]));
  EXPECT_EQ(-4, this_cpu_ptr(z->pageset)->vm_stat_diff[NR_MLOCK]);
  EXPECT_EQ(9u, zone_page_state_snapshot(z, NR_MLOCK));
  // Decrements mirror it; the delta rule folds the sum once past the threshold.
  for (int i = 0; i < 5; i++) __dec_zone_state(z, NR_MLOCK);
  // Five decrements take the delta from -4 to -9, below -8. -9 minus the overstep of 4, so -13, is
  // folded, which leaves the zone at 0 and the delta at +4.
  EXPECT_EQ(13 - 9 - 4, atomic_long_read(&z->vm_stat[NR_MLOCK]));
  EXPECT_EQ(4, this_cpu_ptr(z->pageset)->vm_stat_diff[NR_MLOCK]);
  __mod_zone_page_state(z, NR_MLOCK, 4);
  EXPECT_EQ(8, this_cpu_ptr(z->pageset)->vm_stat_diff[NR_MLOCK]);
  // A delta of exactly 8 stays with the CPU. One more makes 9, which is folded whole with no
  // overstep, so the zone reads 9 and the delta 0.
  __mod_zone_page_state(z, NR_MLOCK, 1);
  EXPECT_EQ(0, this_cpu_ptr(z->pageset)->vm_stat_diff[NR_MLOCK]);
  EXPECT_EQ(9, atomic_long_read(&z->vm_stat[NR_MLOCK]));
  // Folding empties the deltas into the zone and the global counters.
  this_cpu_ptr(&contig_page_data)->per_cpu_nodestats->stat_threshold = 50;
  __inc_node_state(&contig_page_data, NR_FILE_DIRTY);
  __inc_zone_state(z, NR_BOUNCE);
  // One zone delta and one node delta are nonzero, and 2 is expected. Once both are emptied, a
  // second pass finds nothing and returns 0.
  EXPECT_EQ(2, refresh_cpu_vm_stats(false));
  EXPECT_EQ(1, atomic_long_read(&vm_node_stat[NR_FILE_DIRTY]));
  EXPECT_EQ(1, atomic_long_read(&z->vm_stat[NR_BOUNCE]));
  EXPECT_EQ(0, refresh_cpu_vm_stats(false));
}

TEST(Vmstat, ThresholdsFollowCpusAndMemory) {
  mmfix::build();
  struct zone *z = mmfix::normal();
  // Bits 0 and 1 set: two CPUs online.
  __cpu_online_mask.bits[0] = 3;
  nr_cpu_ids = 2;
  struct {
    unsigned long pages;
    int threshold;
  } cases[] = {{32767, 4}, {32768, 8}, {65535, 8}, {65536, 12}, {131071, 12}, {1ul << 17, 16}};
  for (auto &c : cases) {
    z->managed_pages = c.pages;
    EXPECT_EQ(c.threshold, calculate_normal_threshold(z)) << c.pages;
  }
  z->managed_pages = 40000;
  mmfix::movable()->managed_pages = 1000;
  z->watermark[WMARK_MIN] = 100, z->watermark[WMARK_LOW] = 110, z->watermark[WMARK_HIGH] = 120;
  refresh_zone_stat_thresholds();
  // 40000 pages lies in the 32768 to 65535 band of the table above, hence 8. The movable zone's
  // 1000 pages gives the lowest value, 4.
  EXPECT_EQ(8, this_cpu_ptr(z->pageset)->stat_threshold);
  EXPECT_EQ(4, this_cpu_ptr(mmfix::movable()->pageset)->stat_threshold);
  EXPECT_EQ(8, contig_page_data.per_cpu_nodestats->stat_threshold);  // the largest zone's
  EXPECT_EQ(120u + 2 * 8, z->percpu_drift_mark);                      // 16 > 10 of drift room
  EXPECT_EQ(5, calculate_pressure_threshold(z));
  // The mask and nr_cpu_ids are globals that outlive this test, so one CPU is left online again.
  __cpu_online_mask.bits[0] = 1;
  nr_cpu_ids = 1;
}

TEST(Vmstat, ProcVmstatHas81LinesInOrder) {
  mmfix::build();
  atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], 1234);
  atomic_long_set(&vm_node_stat[NR_FILE_PAGES], -5);  // shown as 0
  this_cpu_ptr(&vm_event_states)->event[PGPGIN] = 11;
  this_cpu_ptr(&vm_event_states)->event[PGFREE] = 77;
  std::string text = render(vmstat_op);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(81u, lines.size());
  // find returning 0 means the line begins with its name from vmstat_text followed by a space.
  for (int i = 0; i < 81; i++) EXPECT_EQ(0u, lines[i].find(std::string(vmstat_text[i]) + " ")) << lines[i];
  EXPECT_EQ("nr_free_pages 1234", lines[0]);
  EXPECT_EQ("nr_file_pages 0", lines[15 + NR_FILE_PAGES]);
  EXPECT_EQ("nr_dirty_threshold 200", lines[41]);
  EXPECT_EQ("nr_dirty_background_threshold 100", lines[42]);
  // The event was stored as 11 and must print as 5, so this line does not show the raw count.
  EXPECT_EQ("pgpgin 5", lines[43]);
  EXPECT_EQ("pgfree 77", lines[43 + PGFREE]);
  EXPECT_EQ("unevictable_pgs_stranded 0", lines[80]);
  // Reading the whole file and releasing it must leave no allocation behind.
  EXPECT_EQ(0, fixture::live_allocations());
}

TEST(Vmstat, ZoneinfoBuddyinfoPagetypeinfo) {
  mmfix::build();
  mmfix::free_all();
  // free_all's counter changes sit in per-CPU deltas until they are folded here.
  refresh_cpu_vm_stats(false);
  std::string zi = render(zoneinfo_op);
  EXPECT_EQ(0u, zi.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0\n")) << zi;
  // The first and last match being the same position means the per-node block is printed only
  // once, under the first zone.
  EXPECT_EQ(zi.find("per-node stats"), zi.rfind("per-node stats"));
  EXPECT_NE(std::string::npos, zi.find("Node 0, zone  Movable\n  pages free     512\n"));
  EXPECT_NE(std::string::npos, zi.find("\n        protection: (0, 0)\n  pagesets\n    cpu: 0\n"));
  EXPECT_NE(std::string::npos, zi.find("\n  node_unreclaimable:  0\n  start_pfn:           1536\n  node_inactive_ratio: 0\n"));

  std::string bi = render(fragmentation_op);
  // Columns are orders 0 to 10. Normal holds one free order-9 and one free order-10 block, 512 +
  // 1024 = 1536 pages. Movable holds one order-9 block, matching its 512 free pages.
  EXPECT_EQ("Node 0, zone   Normal      0      0      0      0      0      0      0      0      0      1      1 \n"
            "Node 0, zone  Movable      0      0      0      0      0      0      0      0      0      1      0 \n",
            bi);

  // Only the second Normal block's type changes. The free-page row for Movable still counts both
  // free blocks, while the block count shows one Movable and one HighAtomic.
  set_pageblock_migratetype(pfn_to_page(1024), MIGRATE_HIGHATOMIC);
  std::string pt = render(pagetypeinfo_op);
  EXPECT_EQ(0u, pt.find("Page block order: 10\nPages per block:  1024\n\n"
                        "Free pages count per migrate type at order       0      1      2"));
  EXPECT_NE(std::string::npos, pt.find("Node    0, zone   Normal, type      Movable      0      0      0      0      "
                                       "0      0      0      0      0      1      1 \n"));
  EXPECT_NE(std::string::npos, pt.find("\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \n"
                                       "Node 0, zone   Normal            0            1            0            1 \n"));
}

TEST(Vmstat, StatRefreshRejectsNegativeCounters) {
  mmfix::build();
  size_t len = 2;
  loff_t pos = 0;
  atomic_long_set(&vm_zone_stat[NR_MLOCK], -3);
  // A negative NR_MLOCK is let through, and pos still advances by len, 2.
  EXPECT_EQ(0, vmstat_refresh(nullptr, 1, nullptr, &len, &pos));
  EXPECT_EQ(2, pos);
  // The log is emptied so the comparison below sees only the next call's output.
  fixture::clear_log();
  atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], -7);
  // A negative NR_FREE_PAGES is named in the log and the write fails.
  EXPECT_EQ(-EINVAL, vmstat_refresh(nullptr, 1, nullptr, &len, &pos));
  EXPECT_EQ("vmstat_refresh: nr_free_pages -7\n", fixture::log());
}
