// The NTP discipline steering the running kernel's clock: a longer tick makes the wall clock
// run fast against the unsteered counter, and the board has no calendar clock to write back.
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>

#include "kernel/time/ntp_internal.h"

KTEST_LATE(ntp, longer_tick_speeds_up_the_wall_clock) {
  struct timex tx = {};
  tx.modes = ADJ_TICK;
  tx.tick = 11000;
  KASSERT_EQ(TIME_ERROR, do_adjtimex(&tx));
  KEXPECT_EQ(11000, tx.tick);
  // Let the multiplier settle on the new interval, then measure one second of counter time.
  schedule_timeout_uninterruptible(300);
  ktime_t real0 = ktime_get_real(), raw0 = ktime_get_raw();
  schedule_timeout_uninterruptible(1000);
  ktime_t real1 = ktime_get_real(), raw1 = ktime_get_raw();
  tx.tick = 10000;
  KEXPECT_EQ(TIME_ERROR, do_adjtimex(&tx));

  // 10 % more: 100 ms gained per second of counter time, within 5 ms.
  s64 raw = raw1 - raw0;
  s64 gained = (real1 - real0) - raw;
  s64 want = raw / 10;
  KEXPECT_TRUE(gained > want - 5 * (s64)NSEC_PER_MSEC && gained < want + 5 * (s64)NSEC_PER_MSEC);
  if (gained <= want - 5 * (s64)NSEC_PER_MSEC || gained >= want + 5 * (s64)NSEC_PER_MSEC)
    pr_err("ntp: gained %lld ns over %lld ns\n", (long long)gained, (long long)raw);
}

KTEST(ntp, no_calendar_clock_to_write) {
  struct timespec now = {1700000000, 500000000};
  KEXPECT_EQ(-ENODEV, update_persistent_clock(now));
  struct timespec64 now64 = {1700000000, 500000000};
  KEXPECT_EQ(-ENODEV, update_persistent_clock64(now64));
}

// The writer's next run: half a second minus half a tick on, plus 659 s after a write or when
// there is no clock to write; a failed write is retried at the next half second.
KTEST(ntp, persistent_clock_writer_schedule) {
  struct {
    long now_nsec;
    int fail;
    s64 sec;
    long nsec;
  } cases[] = {
      {500000000, 0, 659, 999500000},
      {500000000, -ENODEV, 659, 999500000},
      {500000000, -EIO, 0, 999500000},
      {200000000, 1, 0, 299500000},
      {499000000, 0, 659, 500000},
      {499500000, 0, 660, 0},
  };
  for (const auto &c : cases) {
    struct timespec64 next = sync_cmos_next(c.now_nsec, c.fail);
    KEXPECT_EQ(c.sec, next.tv_sec);
    KEXPECT_EQ(c.nsec, next.tv_nsec);
  }
}
