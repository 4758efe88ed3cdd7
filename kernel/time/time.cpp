// Conversions between nanosecond counts and second/nanosecond pairs.
#include <vorex/math64.h>
#include <vorex/time64.h>

void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec) {
  // Carried by repeated steps: callers pass nanoseconds within a few seconds of the range.
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = (long)nsec;
}

struct timespec64 ns_to_timespec64(s64 nsec) {
  struct timespec64 ts = {0, 0};
  if (!nsec) return ts;
  s32 rem;
  ts.tv_sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
  if (rem < 0) {
    ts.tv_sec--;
    rem += NSEC_PER_SEC;
  }
  ts.tv_nsec = rem;
  return ts;
}
