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
struct timespec64 ns_to_timespec64(s64 nsec);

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
