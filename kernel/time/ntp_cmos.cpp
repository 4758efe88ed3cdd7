// Writing the wall time back to the persistent clock while NTP keeps it synchronised: about
// every 11 minutes, each time near the middle of a second (the clock chips of old took a write
// to mean "at the next second boundary"). The writer runs in a worker and only reads the NTP
// status.
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/time.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>
#include <vorex/workqueue.h>

#include "ntp_internal.h"

int update_persistent_clock64(struct timespec64 now64) {
  struct timespec now;
  now.tv_sec = (s32)now64.tv_sec;
  now.tv_nsec = now64.tv_nsec;
  return update_persistent_clock(now);
}

struct timespec64 sync_cmos_next(long now_nsec, int fail) {
  struct timespec64 next;
  // Half a second minus half a tick from now, so that the run lands within the window.
  next.tv_nsec = NSEC_PER_SEC / 2 - now_nsec - TICK_NSEC / 2;
  if (next.tv_nsec <= 0) next.tv_nsec += NSEC_PER_SEC;
  // A written clock, or a board without a writable one, waits the usual interval; a failed
  // write is tried again at the next half second.
  next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
  if (next.tv_nsec >= NSEC_PER_SEC) {
    next.tv_sec++;
    next.tv_nsec -= NSEC_PER_SEC;
  }
  return next;
}

static struct delayed_work sync_cmos_work;

static void sync_cmos_clock(struct work_struct *) {
  if (ntp_data_peek()->time_status & STA_UNSYNC) return;

  struct timespec64 now;
  getnstimeofday64(&now);
  int fail = 1;
  s64 off_mid = now.tv_nsec - NSEC_PER_SEC / 2;
  if (off_mid < 0) off_mid = -off_mid;
  if (off_mid <= (s64)tick_nsec * 5) {
    struct timespec64 adjust = now;
    if (persistent_clock_is_local) adjust.tv_sec -= (s64)sys_tz.tz_minuteswest * 60;
    fail = update_persistent_clock64(adjust);
  }
  struct timespec64 next = sync_cmos_next(now.tv_nsec, fail);
  queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec64_to_jiffies(&next));
}

// An unsynchronised clock is not written: the work would only look and leave, so it is not woken
// (a read-only adjtimex stays a cheap call).
void ntp_notify_cmos_timer() {
  if (ntp_data_peek()->time_status & STA_UNSYNC) return;
  queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

static int __init ntp_cmos_init() {
  INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
  return 0;
}
core_initcall(ntp_cmos_init);
