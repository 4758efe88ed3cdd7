// Nanosecond time over a driver's free-running cycle counter.
#pragma once

#include <vorex/types.h>

// A counter that wraps at `mask`; `mult` and `shift` turn cycles into nanoseconds.
struct cyclecounter {
  u64 (*read)(const struct cyclecounter *cc);
  u64 mask;
  u32 mult;
  u32 shift;
};

// The time base: nanoseconds at `cycle_last`, and the sub-nanosecond remainder `frac`, kept
// below 1 << shift (`mask`) so that no fraction is lost between reads.
struct timecounter {
  const struct cyclecounter *cc;
  u64 cycle_last;
  u64 nsec;
  u64 mask;
  u64 frac;
};

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
// Advances to the counter's current reading; returns the nanoseconds. The counter must be read
// at least once per wrap.
u64 timecounter_read(struct timecounter *tc);
// The nanoseconds of a cycle stamp taken within half a wrap of the last read, before or after
// it; the time base is not changed.
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
