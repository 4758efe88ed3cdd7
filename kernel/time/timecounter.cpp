// Nanosecond time over a driver's cycle counter, keeping the fraction of a nanosecond.
#include <vorex/timecounter.h>

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp) {
  tc->cc = cc;
  tc->cycle_last = cc->read(cc);
  tc->nsec = start_tstamp;
  tc->mask = (1ull << cc->shift) - 1;
  tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc) {
  const struct cyclecounter *cc = tc->cc;
  u64 now = cc->read(cc);
  u64 delta = (now - tc->cycle_last) & cc->mask;
  u64 ns = delta * cc->mult + tc->frac;
  tc->frac = ns & tc->mask;
  tc->nsec += ns >> cc->shift;
  tc->cycle_last = now;
  return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp) {
  const struct cyclecounter *cc = tc->cc;
  u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
  // More than half a wrap ahead means the stamp was taken before the last read.
  if (delta > cc->mask / 2) {
    delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
    return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
  }
  return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}
