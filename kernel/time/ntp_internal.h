// The NTP state as the clock discipline keeps it, for the tests of the time code.
#pragma once

#include <vorex/time64.h>
#include <vorex/types.h>

struct ntp_data {
  u64 tick_length;       // the next interval, ns << 32, with phase and slew corrections
  u64 tick_length_base;  // the same without them
  int time_state;        // TIME_OK .. TIME_WAIT
  int time_status;       // STA_* bits
  s64 time_offset;       // phase still to apply per interval, ns << 32 / 1000
  s32 time_constant;     // loop time constant, 0-10
  s32 time_maxerror;     // µs
  s32 time_esterror;     // µs
  s64 time_freq;         // ns per second << 32
  s64 time_reftime;      // wall second of the last offset update
  s32 time_adjust;       // adjtime slew left, µs
  s64 ntp_tick_adj;      // boot-time frequency correction, ns per second << 32
  s64 ntp_next_leap_sec; // wall second of the pending leap, or the largest s64
};

// The live state; read it only with the timekeeper quiet.
const struct ntp_data *ntp_data_peek();
// Back to the state at boot (tick, frequency, status and leap state included).
void ntp_data_reset();
// Parses the value of "ntp_tick_adj=" into ns per second << 32: 0 or a negative errno (-ERANGE
// for a value that would not fit once scaled).
int ntp_tick_adj_parse(const char *str, s64 *adj);
// When the persistent-clock writer runs next, after a run at `now_nsec` into a second whose
// write gave `fail` (0, a negative errno, or 1 when it was too far from the middle to try).
struct timespec64 sync_cmos_next(long now_nsec, int fail);
