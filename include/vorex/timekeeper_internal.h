// The timekeeper's records, shared with the tests of the time code.
#pragma once

#include <vorex/clocksource.h>
#include <vorex/jiffies.h>
#include <vorex/time64.h>
#include <vorex/types.h>

struct tk_read_base {
  struct clocksource *clock;
  u64 (*read)(struct clocksource *cs);
  u64 mask;
  u64 cycle_last;
  u32 mult;
  u32 shift;
  u64 xtime_nsec;  // sub-second nanoseconds << shift
  ktime_t base;
};

struct timekeeper {
  struct tk_read_base tkr_mono;
  struct tk_read_base tkr_raw;
  u64 xtime_sec;
  unsigned long ktime_sec;
  struct timespec64 wall_to_monotonic;
  ktime_t offs_real;
  ktime_t offs_boot;
  ktime_t offs_tai;
  s32 tai_offset;
  unsigned int clock_was_set_seq;
  u8 cs_was_changed_seq;
  ktime_t next_leap_ktime;
  struct timespec64 raw_time;
  u64 cycle_interval;
  u64 xtime_interval;
  s64 xtime_remainder;
  u32 raw_interval;
  u64 ntp_tick;
  s64 ntp_error;
  u32 ntp_error_shift;
  u32 ntp_err_mult;
};

// The NTP state machine's answers to the timekeeper.
u64 ntp_tick_length();
int second_overflow(s64 secs);
ktime_t ntp_get_next_leap();
void ntp_init();
void ntp_clear();

// Publishing to the vDSO page.
void update_vsyscall(struct timekeeper *tk);

// For the tests: the live timekeeper (read it only with the timekeeper quiet), the set-up for a
// source and the accumulation of `offset` cycles in chunks starting at `shift` (the tick update's
// inner loop).
const struct timekeeper *timekeeping_live();
void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock);
u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set);
