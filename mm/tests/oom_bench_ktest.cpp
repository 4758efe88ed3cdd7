// The OOM killer's costs: one victim scan over 100 processes in emulated instructions (two per
// Count tick), against the same scan over 10 (it must grow linearly); and the virtual time from a
// kill to the reaper having emptied a 16 MB victim.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/mutex.h>
#include <vorex/oom.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/swap.h>
#include <vorex/sysctl.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

#include "log_scan.h"
#include "mm/oom_internal.h"
#include "oom_hog.h"

using namespace oomtest;

namespace {

constexpr int kRounds = 8;
struct hog bench_hogs[100];

// Instructions of one system-wide scan, averaged; 0 when a scan chose nothing.
u32 scan_cost() {
  struct oom_control oc = {nullptr, nullptr, nullptr, GFP_KERNEL, 0};
  unsigned long totalpages = totalram_pages + (unsigned long)total_swap_pages;
  u32 total = 0;
  mutex_guard guard(&oom_lock);
  for (int i = 0; i < kRounds; i++) {
    struct task_struct *chosen = nullptr;
    unsigned long points = 0;
    u32 c0 = read_c0_count();
    bool done = oom_select_process(&oc, totalpages, &chosen, &points);
    total += read_c0_count() - c0;
    if (!done || !chosen) return 0;
    put_task_struct(chosen);
  }
  return total * 2 / kRounds;
}

}  // namespace

KTEST_ALONE(bench_oom, scan_and_reap) {
  u32 ten = 0;
  for (int i = 0; i < 100; i++) {
    bench_hogs[i] = {.name = "hog-bench", .pages = 2};
    start_hog(&bench_hogs[i]);
    if (i == 9) ten = scan_cost();
  }
  u32 hundred = scan_cost();
  printk("ktest: bench oom scan %u instructions over 100 processes, %u over 10\n", hundred, ten);
  KEXPECT_TRUE(ten > 0 && hundred > ten);
  // Linear in the processes (the kernel threads add the same to both).
  KEXPECT_TRUE(hundred < 15 * ten);
  for (auto &h : bench_hogs) KEXPECT_EQ(0, end_hog(&h));

  // Kill to reaped, without the full report (its console output is not the reaper's cost): the
  // report's window is used up first.
  struct hog big = {.name = "hog-16m", .pages = 4096};
  start_hog(&big);
  ratelimit_state_init(&oom_rs, OOM_REPORT_INTERVAL_MS, OOM_REPORT_BURST);
  for (int i = 0; i < OOM_REPORT_BURST; i++) __ratelimit(&oom_rs);
  u64 from = log_seq_now();
  ktime_t start = ktime_get();
  KEXPECT_TRUE(oom());
  while (!oom_mm_flag(big.mm, MMFLAG_REAPED) && ktime_get() - start < 2 * NSEC_PER_SEC) usleep_range(50, 100);
  ktime_t took = ktime_get() - start;
  KEXPECT_TRUE(oom_mm_flag(big.mm, MMFLAG_REAPED));
  KEXPECT_TRUE(log_has(from, "(hog-16m), now anon-rss:0kB"));
  printk("ktest: bench oom kill to reaped of a 16 MB victim %lld us\n", (long long)(took / 1000));
  KEXPECT_EQ(SIGKILL, end_hog(&big) & 0x7f);
  ratelimit_state_init(&oom_rs, OOM_REPORT_INTERVAL_MS, OOM_REPORT_BURST);
}
