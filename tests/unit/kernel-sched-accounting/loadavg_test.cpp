// The load average's fixed-point arithmetic against floating-point oracles, and the fold of a
// run queue's counts.
#include <gtest/gtest.h>

#include <cmath>

#include "sched.h"

#include <vorex/jiffies.h>
#include <vorex/sched/loadavg.h>

namespace {

TEST(LoadAvgFactors, AreTheRoundedDecayPerFiveSeconds) {
  EXPECT_EQ(EXP_1, (unsigned long)std::lround(2048.0 / std::exp(5.0 / 60)));
  EXPECT_EQ(EXP_5, (unsigned long)std::lround(2048.0 / std::exp(5.0 / 300)));
  EXPECT_EQ(EXP_15, (unsigned long)std::lround(2048.0 / std::exp(5.0 / 900)));
  EXPECT_EQ(5001, LOAD_FREQ);
}

// Drives the global update as the timekeeping tick would: one call per jiffy.
void run_updates(int n, int tasks) {
  atomic_set(&calc_load_tasks, tasks);
  for (int i = 0; i < n; i++) {
    jiffies = calc_load_update + 9;
    unsigned long before = avenrun[0];
    calc_global_load(1);
    EXPECT_EQ(before, avenrun[0]) << "within the ten ticks of grace";
    jiffies = calc_load_update + 10;
    calc_global_load(1);
  }
}

TEST(LoadAvgGlobal, OneTaskForSixtySecondsReads063) {
  avenrun[0] = avenrun[1] = avenrun[2] = 0;
  calc_load_update = 1000;
  run_updates(12, 1);
  EXPECT_EQ(1299u, avenrun[0]);
  unsigned long loads[3];
  get_avenrun(loads, 10, 0);
  EXPECT_EQ(0u, LOAD_INT(loads[0]));
  EXPECT_EQ(63u, LOAD_FRAC(loads[0]));
  // Against the continuous model: 1 - e^-1 of the way to 1.0.
  EXPECT_NEAR(2048.0 * (1 - std::exp(-1.0)), (double)avenrun[0], 8.0);
  get_avenrun(loads, 0, 5);
  EXPECT_EQ(1299u << 5, loads[0]);
  EXPECT_EQ(1000u + 12 * LOAD_FREQ, calc_load_update);
}

TEST(LoadAvgGlobal, RisingAverageRoundsUpAndReachesTheLoadFallingOneDecaysToZero) {
  avenrun[0] = avenrun[1] = avenrun[2] = 0;
  calc_load_update = 0;
  run_updates(400, 2);
  EXPECT_EQ(2 * FIXED_1, avenrun[0]) << "a steady load is reached exactly";
  run_updates(400, 0);
  EXPECT_EQ(0u, avenrun[0]);
  // A negative sum (a CPU folded a wake-up the other counted) counts as no load.
  run_updates(1, -1);
  EXPECT_EQ(0u, avenrun[0]);
}

TEST(LoadAvgFold, CountsRunnableAndUninterruptibleOncePerPeriod) {
  struct rq rq = {};
  rq.nr_running = 1;
  rq.nr_uninterruptible = 1;  // a task asleep in uninterruptible state counts like a runnable one
  atomic_set(&calc_load_tasks, 0);
  jiffies = 100;
  rq.calc_load_update = 100;
  calc_global_load_tick(&rq);
  EXPECT_EQ(2, atomic_read(&calc_load_tasks));
  EXPECT_EQ(100u + LOAD_FREQ, rq.calc_load_update);
  rq.nr_running = 0;
  jiffies = 101;
  calc_global_load_tick(&rq);
  EXPECT_EQ(2, atomic_read(&calc_load_tasks)) << "not due yet";
  jiffies = 100 + LOAD_FREQ;
  calc_global_load_tick(&rq);
  EXPECT_EQ(1, atomic_read(&calc_load_tasks));
  // The other CPU's wake-up of a task that slept here leaves this count below zero.
  rq.nr_uninterruptible = (u32)-1;
  EXPECT_EQ(-2, calc_load_fold_active(&rq, 0));
}

}  // namespace
