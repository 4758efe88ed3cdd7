// Real-time throttling with one CPU online (no runtime to borrow): a FIFO task that never
// sleeps runs 950 ms of each second, and a fair task progresses in the remaining 50 ms.
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"

static volatile unsigned long fair_progress;
static volatile int fair_stop;

static int fair_hog(void *) {
  while (!fair_stop) {
    fair_progress = fair_progress + 1;
    _cond_resched();
  }
  ktest_park();
}

KTEST_ALONE(sched_rt_throttle, fifo_hog_runs_950_of_every_1000_ms) {
  KASSERT_EQ(1u, num_online_cpus());
  fair_progress = 0;
  fair_stop = 0;
  KASSERT_TRUE(kernel_thread(fair_hog, nullptr, 0) > 0);
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_FIFO, 10, 0, 0, 0));
  // Gaps in the hog's own view of jiffies are the throttled windows.
  unsigned long gap_start[4] = {}, gap_len[4] = {}, progress_before[4] = {}, progress_after[4] = {};
  int gaps = 0;
  unsigned long start = jiffies, last = start;
  while (gaps < 4 && time_before(jiffies, start + 4500)) {
    unsigned long now = jiffies;
    if (now - last > 10) {
      gap_start[gaps] = last;
      gap_len[gaps] = now - last;
      progress_after[gaps] = fair_progress;
      gaps++;
    } else if (gaps < 4) {
      progress_before[gaps] = fair_progress;
    }
    last = now;
    _cond_resched();
  }
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  fair_stop = 1;
  KASSERT_TRUE(gaps >= 3);
  for (int i = 0; i < gaps; i++) {
    // Each throttled window is the 50 ms left of the period (the first one only what is left of
    // the period the task started in), and the fair task runs in it.
    KEXPECT_TRUE(gap_len[i] <= 55);
    if (i > 0) KEXPECT_TRUE(gap_len[i] >= 45);
    KEXPECT_TRUE(progress_after[i] > progress_before[i]);
  }
  // Between two windows the FIFO task had the CPU for its 950 ms.
  for (int i = 1; i < gaps; i++) {
    unsigned long run = gap_start[i] - (gap_start[i - 1] + gap_len[i - 1]);
    KEXPECT_TRUE(run >= 945 && run <= 955);
  }
}
