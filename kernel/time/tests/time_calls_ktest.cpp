// The classic time calls: errors, the zone's one-time warp, the settime permission, and stime's
// answer when the clock refuses the time.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/time.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>

namespace {

// Runs the calls of a scope without the right to set the time (uid 1000's capabilities).
struct without_caps {
  struct cred *weak;
  const struct cred *old;
  without_caps() : weak(prepare_creds()) {
    weak->cap_effective.cap[0] = weak->cap_effective.cap[1] = 0;
    old = override_creds(weak);
  }
  ~without_caps() {
    revert_creds(old);
    put_cred(weak);
  }
};

// Keeps the wall clock and the zone state across a case that changes them: puts back the saved
// wall time plus what the monotonic clock ran meanwhile.
struct saved_clock {
  struct timespec64 wall;
  ktime_t mono;
  struct timezone tz = sys_tz;
  int first = firsttime, local = persistent_clock_is_local;
  saved_clock() {
    getnstimeofday64(&wall);
    mono = ktime_get();
  }
  ~saved_clock() {
    struct timespec64 ts = timespec64_add(wall, ns_to_timespec64(ktime_get() - mono));
    do_settimeofday64(&ts);
    sys_tz = tz;
    firsttime = first;
    persistent_clock_is_local = local;
  }
};

s64 wall_ns() { return ktime_get_real(); }

}  // namespace

KTEST_LATE(time_calls, settimeofday_zone_and_permission) {
  saved_clock saved;
  struct timespec64 base = {1500000000, 0};
  KASSERT_TRUE(do_settimeofday64(&base) == 0);

  struct timeval tv = {1500000000, 1000000};
  KEXPECT_EQ(-EINVAL, sys_settimeofday(&tv, nullptr));
  tv = {-1, 0};
  KEXPECT_EQ(-EINVAL, sys_settimeofday(&tv, nullptr));
  sys_tz = {0, 0};
  struct timezone tz = {901, 0};
  KEXPECT_EQ(-EINVAL, sys_settimeofday(nullptr, &tz));
  KEXPECT_EQ(0, sys_tz.tz_minuteswest);

  // Without the capability nothing changes: not the zone, not the clock.
  {
    without_caps weak;
    tz = {-60, 0};
    tv = {1600000000, 0};
    KEXPECT_EQ(-EPERM, sys_settimeofday(&tv, &tz));
    KEXPECT_EQ(-EPERM, sys_settimeofday(nullptr, &tz));
    s32 t = 1600000000;
    KEXPECT_EQ(-EPERM, sys_stime(&t));
  }
  KEXPECT_EQ(0, sys_tz.tz_minuteswest);
  KEXPECT_TRUE(wall_ns() < 1500000001ll * NSEC_PER_SEC);

  // The first zone given alone moves the clock by the zone once; a second only sets the zone.
  firsttime = 1;
  persistent_clock_is_local = 0;
  s64 before = wall_ns();
  tz = {-60, 0};
  KEXPECT_EQ(0l, sys_settimeofday(nullptr, &tz));
  s64 moved = wall_ns() - before;
  KEXPECT_TRUE(moved > -3600ll * NSEC_PER_SEC && moved < -3600ll * NSEC_PER_SEC + 10 * NSEC_PER_MSEC);
  KEXPECT_EQ(1, persistent_clock_is_local);
  struct timezone got = {1, 1};
  KEXPECT_EQ(0l, sys_gettimeofday(nullptr, &got));
  KEXPECT_EQ(-60, got.tz_minuteswest);
  KEXPECT_EQ(0, got.tz_dsttime);
  before = wall_ns();
  tz = {-120, 1};
  KEXPECT_EQ(0l, sys_settimeofday(nullptr, &tz));
  moved = wall_ns() - before;
  KEXPECT_TRUE(moved >= 0 && moved < 10 * NSEC_PER_MSEC);
  KEXPECT_EQ(-120, sys_tz.tz_minuteswest);

  // A time with the zone sets both; gettimeofday reads the time back.
  tv = {1234567890, 500000};
  tz = {30, 0};
  KEXPECT_EQ(0l, sys_settimeofday(&tv, &tz));
  struct timeval now;
  KEXPECT_EQ(0l, sys_gettimeofday(&now, nullptr));
  KEXPECT_EQ(1234567890l, (long)now.tv_sec);
  KEXPECT_TRUE(now.tv_usec >= 500000 && now.tv_usec < 510000);
}

KTEST_LATE(time_calls, time_and_stime) {
  saved_clock saved;
  s32 t = 1000000000;
  KEXPECT_EQ(0l, sys_stime(&t));
  s32 stored = 0;
  long got = sys_time(&stored);
  KEXPECT_TRUE(got == 1000000000 || got == 1000000001);
  KEXPECT_EQ(got, (long)stored);
  KEXPECT_EQ(got, sys_time(nullptr));
  // The clock refuses a negative time, and stime says so.
  t = -1;
  KEXPECT_EQ(-EINVAL, sys_stime(&t));
  got = sys_time(nullptr);
  KEXPECT_TRUE(got == 1000000000 || got == 1000000001);
  KEXPECT_EQ(-EFAULT, sys_stime((const s32 *)0xFFFFF000u));
}
