// The classic time calls (time, stime, gettimeofday, settimeofday) and the system time zone.
#include <asm/vdso.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/string.h>
#include <vorex/time.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>

struct timezone sys_tz;
// Cleared by the first call that passes a zone; see do_sys_settimeofday64.
int firsttime = 1;
int persistent_clock_is_local;

// The first zone ever given tells how the persistent clock counted: a clock that kept local
// time (a machine that also boots another system) was read as UTC at boot, so the wall clock is
// moved by the zone's offset once.
static void warp_clock() {
  if (!sys_tz.tz_minuteswest) return;
  persistent_clock_is_local = 1;
  struct timespec64 delta = {(s64)sys_tz.tz_minuteswest * 60, 0};
  timekeeping_inject_offset(&delta);
}

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz) {
  if (tv && (tv->tv_sec < 0 || (unsigned long)tv->tv_nsec >= (unsigned long)NSEC_PER_SEC)) return -EINVAL;
  int error = cap_settime(tv, tz);
  if (error) return error;
  if (tz) {
    if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60) return -EINVAL;
    sys_tz = *tz;
    update_vsyscall_tz();
    if (firsttime) {
      firsttime = 0;
      if (!tv) warp_clock();
    }
  }
  if (tv) return do_settimeofday64(tv);
  return 0;
}

// The wall seconds of the last tick, in 32 bits.
extern "C" long sys_time(s32 *tloc) {
  s32 t = (s32)get_seconds();
  if (tloc && copy_to_user(tloc, &t, sizeof(t))) return -EFAULT;
  return t;
}

extern "C" long sys_stime(const s32 *tptr) {
  s32 t;
  if (copy_from_user(&t, tptr, sizeof(t))) return -EFAULT;
  struct timespec64 tv = {t, 0};
  int err = cap_settime(&tv, nullptr);
  if (err) return err;
  // The clock may refuse the time (a negative one): that is the caller's answer too.
  return do_settimeofday64(&tv);
}

extern "C" long sys_gettimeofday(struct timeval *tv, struct timezone *tz) {
  if (tv) {
    struct timeval ktv;
    do_gettimeofday(&ktv);
    if (copy_to_user(tv, &ktv, sizeof(ktv))) return -EFAULT;
  }
  if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz))) return -EFAULT;
  return 0;
}

extern "C" long sys_settimeofday(const struct timeval *tv, const struct timezone *tz) {
  struct timeval user_tv;
  struct timespec64 new_ts;
  struct timezone new_tz;
  if (tv) {
    if (copy_from_user(&user_tv, tv, sizeof(user_tv))) return -EFAULT;
    if (user_tv.tv_sec < 0 || (unsigned long)user_tv.tv_usec >= (unsigned long)USEC_PER_SEC) return -EINVAL;
    new_ts.tv_sec = user_tv.tv_sec;
    new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
  }
  if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz))) {
    memset(&new_tz, 0, sizeof(new_tz));
    return -EFAULT;
  }
  return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}
