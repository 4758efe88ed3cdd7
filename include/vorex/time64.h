// Time units: nanosecond counts (`ktime`) and second/sub-second pairs.
#pragma once

#include <vorex/types.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L

typedef s64 ktime_t;
#define KTIME_MAX ((s64)~((u64)1 << 63))
// Seconds beyond which a time no longer fits a ktime.
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};

// The 32-bit forms of the system-call boundary. Natively the host's own records stand in, so
// every file of a test program agrees on one layout.
#if defined(VOREX_NATIVE)
#include <sys/time.h>
#include <time.h>
#else
struct timespec {
  s32 tv_sec;
  long tv_nsec;
};
struct timeval {
  s32 tv_sec;
  long tv_usec;
};
static_assert(sizeof(struct timespec) == 8 && sizeof(struct timeval) == 8);
// An interval timer as setitimer and getitimer see it: the reload interval, then the value.
struct itimerval {
  struct timeval it_interval;
  struct timeval it_value;
};
static_assert(sizeof(struct itimerval) == 16 && __builtin_offsetof(struct itimerval, it_value) == 8);
#endif

// Strict validity: 0 <= seconds < KTIME_SEC_MAX and 0 <= nanoseconds < 10^9.
static inline bool timespec64_valid_strict(const struct timespec64 *ts) {
  if (ts->tv_sec < 0 || ts->tv_sec >= KTIME_SEC_MAX) return false;
  return (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts) {
  if (ts->tv_sec >= KTIME_SEC_MAX) return KTIME_MAX;
  return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// Brings the nanoseconds into [0, 10^9) by carrying whole seconds.
void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec);
void set_normalized_timespec(struct timespec *ts, s64 sec, s64 nsec);
// Floor division: -1 ns is {-1, 999999999}.
struct timespec64 ns_to_timespec64(s64 nsec);
struct timespec ns_to_timespec(s64 nsec);
struct timeval ns_to_timeval(s64 nsec);
// Normalised sums that saturate instead of wrapping: the 32-bit form keeps the nanoseconds with
// 0x7FFFFFFF seconds, the 64-bit form gives {S64_MAX, 0}.
struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs);
struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs);
// Truncates to a file system's time granularity (1 to 10^9 ns); any other granularity warns
// and leaves the time as it is.
struct timespec timespec_trunc(struct timespec t, unsigned int gran);

static inline struct timespec timespec64_to_timespec(struct timespec64 ts) {
  struct timespec r;
  r.tv_sec = (s32)ts.tv_sec;
  r.tv_nsec = ts.tv_nsec;
  return r;
}
static inline struct timespec64 timespec_to_timespec64(struct timespec ts) {
  struct timespec64 r = {ts.tv_sec, ts.tv_nsec};
  return r;
}
static inline bool timespec_valid(const struct timespec *ts) {
  return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
static inline s64 timespec_to_ns(const struct timespec *ts) { return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }

// Broken-down time: eight 32-bit fields, the year counted from 1900, the month from 0, the day
// of the week from Sunday. Natively the host's record (whose first eight fields are these).
#if !defined(VOREX_NATIVE)
struct tm {
  int tm_sec, tm_min, tm_hour, tm_mday, tm_mon;
  int tm_year;
  int tm_wday, tm_yday;
};
static_assert(sizeof(struct tm) == 32);
#endif
// Seconds since 1970 of a UTC date (month 1-12), by Gauss' formula.
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
             unsigned int sec);
// The broken-down form of t + offset seconds.
void time64_to_tm(s64 t, int offset, struct tm *result);

static inline struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b) {
  struct timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
  return r;
}
static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b) {
  struct timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
  return r;
}
// Seconds first, then nanoseconds: < 0, 0 or > 0.
static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b) {
  if (a->tv_sec < b->tv_sec) return -1;
  if (a->tv_sec > b->tv_sec) return 1;
  return (int)(a->tv_nsec - b->tv_nsec);
}
