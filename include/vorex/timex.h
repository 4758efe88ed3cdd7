// The NTP clock discipline: the adjtimex record, its mode and status bits, and the calls that
// read and steer the kernel's clock model. The tick side (interval length, once-a-second work,
// the pending leap) is declared with the timekeeper in timekeeper_internal.h.
#pragma once

#include <vorex/time64.h>
#include <vorex/types.h>

// The record, its bits and the states are those of the published interface. Natively the host's
// own definitions stand in (same names and values), so test programs see one of each.
#if defined(VOREX_NATIVE)
#include <sys/timex.h>
#define ADJ_ADJTIME 0x8000  // the host's user-space header leaves out the kernel's own bit
#else
// The adjtimex argument as user space lays it out (128 bytes). `time` is seconds and then
// microseconds, or nanoseconds while STA_NANO is set.
struct timex {
  u32 modes;
  s32 offset;
  s32 freq;
  s32 maxerror;
  s32 esterror;
  s32 status;
  s32 constant;
  s32 precision;
  s32 tolerance;
  struct {
    s32 tv_sec;
    s32 tv_usec;
  } time;
  s32 tick;
  s32 ppsfreq;
  s32 jitter;
  s32 shift;
  s32 stabil;
  s32 jitcnt;
  s32 calcnt;
  s32 errcnt;
  s32 stbcnt;
  s32 tai;
  s32 reserved[11];
};
static_assert(sizeof(struct timex) == 128);
static_assert(__builtin_offsetof(struct timex, offset) == 4 && __builtin_offsetof(struct timex, freq) == 8 &&
              __builtin_offsetof(struct timex, maxerror) == 12 && __builtin_offsetof(struct timex, esterror) == 16 &&
              __builtin_offsetof(struct timex, status) == 20 && __builtin_offsetof(struct timex, constant) == 24 &&
              __builtin_offsetof(struct timex, precision) == 28 && __builtin_offsetof(struct timex, tolerance) == 32 &&
              __builtin_offsetof(struct timex, time) == 36 && __builtin_offsetof(struct timex, tick) == 44 &&
              __builtin_offsetof(struct timex, ppsfreq) == 48 && __builtin_offsetof(struct timex, stbcnt) == 76 &&
              __builtin_offsetof(struct timex, tai) == 80);

// Mode bits: which fields of the record are written.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
#define ADJ_OFFSET_SINGLESHOT 0x8001   // adjtime: slew by `offset` microseconds
#define ADJ_OFFSET_SS_READ 0xa001      // adjtime: read the remaining slew only
static_assert(ADJ_OFFSET_SINGLESHOT == (ADJ_ADJTIME | ADJ_OFFSET) &&
              ADJ_OFFSET_SS_READ == (ADJ_ADJTIME | ADJ_NANO | ADJ_OFFSET));

// Status bits; 0x0100-0xff00 are the kernel's and read-only to callers.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00

// Clock states: what adjtimex returns.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5  // reported while unsynchronised, never stored
#endif

static_assert((STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR | STA_NANO | STA_MODE |
               STA_CLK) == STA_RONLY);
static_assert(TIME_OK == 0 && TIME_INS == 1 && TIME_DEL == 2 && TIME_OOP == 3 && TIME_WAIT == 4 && TIME_ERROR == 5);

// The user-visible tick in microseconds per 10 ms (the `tick` field), and the jiffy's length in
// nanoseconds at the current frequency.
extern u32 tick_usec;
extern u32 tick_nsec;

// Checks a request before the timekeeper lock is taken: -EINVAL for a malformed one, -EPERM
// without the right to set the time.
int ntp_validate_timex(struct timex *txc);
// Applies a checked request and fills in the answer; `ts` is the wall time now, `time_tai` the
// TAI offset in and out. Returns the clock state. Timekeeper lock held, interrupts off.
int __do_adjtimex(struct timex *txc, const struct timespec64 *ts, s32 *time_tai);
// Starts writing the wall time back to the persistent clock (if the clock is synchronised).
void ntp_notify_cmos_timer();
// Hands the time to the platform's persistent clock: 0 or a negative errno.
int update_persistent_clock64(struct timespec64 now);

// adjtimex as the timekeeper runs it: checks, steps the clock for ADJ_SETOFFSET, applies under
// the timekeeper lock. The clock state, or a negative errno.
int do_adjtimex(struct timex *txc);

extern "C" {
long sys_adjtimex(struct timex *txc_p);
long sys_clock_adjtime(clockid_t which_clock, struct timex *utx);
}
