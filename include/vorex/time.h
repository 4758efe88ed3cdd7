// The system time zone.
#pragma once

#include <vorex/types.h>

// The system time zone that settimeofday sets: minutes west of Greenwich and the daylight-saving
// correction type.
struct timezone {
  int tz_minuteswest;
  int tz_dsttime;
};
static_assert(sizeof(struct timezone) == 8);
extern struct timezone sys_tz;
// Set when the persistent clock keeps local time (learnt from the first zone given).
extern int persistent_clock_is_local;
// 1 until the first settimeofday with a zone.
extern int firsttime;

struct timespec64;
// Sets the wall clock and/or the time zone (either may be null): -EINVAL for a negative or
// unnormalised time or a zone beyond 15 hours, -EPERM without the right to set the time; the
// first zone given alone moves the clock once (see warp_clock).
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);

extern "C" {
long sys_time(s32 *tloc);
long sys_stime(const s32 *tptr);
long sys_gettimeofday(struct timeval *tv, struct timezone *tz);
long sys_settimeofday(const struct timeval *tv, const struct timezone *tz);
}
