// The kernel half of the NTP clock discipline: the state user space steers through adjtimex
// (phase offset, frequency, error estimates, leap-second flags), turned into one number the
// timekeeper consumes every tick, the length of the next 1 ms interval in ns << 32. Once a second
// the timekeeper calls second_overflow, which runs the leap-second machine and feeds a slice of
// the outstanding phase offset and adjtime slew into that length.
//
// Everything here runs under the timekeeper lock with interrupts off; the persistent-clock
// writer (ntp_cmos.cpp) only reads the status.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/math64.h>
#include <vorex/printk.h>
#include <vorex/timekeeper_internal.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>
#include <vorex/uaccess.h>

#include "ntp_internal.h"

// One NTP interval is one tick.
#define NTP_INTERVAL_FREQ HZ
#define NTP_SCALE_SHIFT 32
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define NTP_MAXTC 10
#define MINSEC 256      // below this update interval the FLL term is off
#define MAXSEC 2048     // above it the FLL term is on even without STA_FLL
#define MAXPHASE 500000000L
#define MAXFREQ 500000L  // ns per second: 500 ppm
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define NTP_PHASE_LIMIT 16000000L  // µs: the error bound of an unsynchronised clock
#define MAX_TICKADJ 500L            // adjtime slews at most this many µs a second
#define MAX_TICKADJ_SCALED (((s64)MAX_TICKADJ * NSEC_PER_USEC << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ)
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))  // ppm << 16 to ns/s << 32
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV 34359739  // ((1 << 51) / PPM_SCALE), applied after >> 19
#define SECS_PER_DAY 86400
#define TIME64_MAX ((s64)~((u64)1 << 63))
static_assert(PPM_SCALE == 65536000 && MAX_TICKADJ_SCALED == (500ll << 32));

static_assert(USER_HZ == 100, "the tick field counts µs per 10 ms");
u32 tick_usec = 10000;
u32 tick_nsec;

static const struct ntp_data ntp_boot_state = {
    .tick_length = 0,
    .tick_length_base = 0,
    .time_state = TIME_OK,
    .time_status = STA_UNSYNC,
    .time_offset = 0,
    .time_constant = 2,
    .time_maxerror = NTP_PHASE_LIMIT,
    .time_esterror = NTP_PHASE_LIMIT,
    .time_freq = 0,
    .time_reftime = 0,
    .time_adjust = 0,
    .ntp_tick_adj = 0,
    .ntp_next_leap_sec = TIME64_MAX,
};

static struct ntp_data ntp = ntp_boot_state;

const struct ntp_data *ntp_data_peek() { return &ntp; }

void ntp_data_reset() {
  tick_usec = 10000;
  ntp = ntp_boot_state;
  ntp_clear();
}

// A right shift that rounds toward zero, so negative offsets drain like positive ones.
static inline s64 ntp_shift_right(s64 value, int shift) {
  return value < 0 ? -((-value) >> shift) : value >> shift;
}

// The interval length from the tick, the boot-time correction and the frequency. A change
// applies to the interval now running, not only from the next second.
static void ntp_update_frequency() {
  u64 second_length = (u64)tick_usec * NSEC_PER_USEC * USER_HZ << NTP_SCALE_SHIFT;
  second_length += (u64)ntp.ntp_tick_adj;
  second_length += (u64)ntp.time_freq;
  u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
  tick_nsec = (u32)(new_base >> NTP_SCALE_SHIFT);
  ntp.tick_length += new_base - ntp.tick_length_base;
  ntp.tick_length_base = new_base;
}

void ntp_clear() {
  ntp.time_adjust = 0;
  ntp.time_status |= STA_UNSYNC;
  ntp.time_maxerror = NTP_PHASE_LIMIT;
  ntp.time_esterror = NTP_PHASE_LIMIT;
  ntp_update_frequency();
  ntp.tick_length = ntp.tick_length_base;
  ntp.time_offset = 0;
  ntp.ntp_next_leap_sec = TIME64_MAX;
}

void ntp_init() { ntp_clear(); }

u64 ntp_tick_length() { return ntp.tick_length; }

ktime_t ntp_get_next_leap() {
  if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
    if (ntp.ntp_next_leap_sec >= KTIME_SEC_MAX) return KTIME_MAX;
    return ntp.ntp_next_leap_sec * NSEC_PER_SEC;
  }
  return KTIME_MAX;
}

static s64 end_of_day(s64 secs) { return secs - secs % SECS_PER_DAY + SECS_PER_DAY; }

int second_overflow(s64 secs) {
  int leap = 0;

  switch (ntp.time_state) {
    case TIME_OK:
      if (ntp.time_status & STA_INS) {
        ntp.time_state = TIME_INS;
        ntp.ntp_next_leap_sec = end_of_day(secs);
      } else if (ntp.time_status & STA_DEL) {
        ntp.time_state = TIME_DEL;
        ntp.ntp_next_leap_sec = end_of_day(secs);
      }
      break;
    case TIME_INS:
      if (!(ntp.time_status & STA_INS)) {
        ntp.ntp_next_leap_sec = TIME64_MAX;
        ntp.time_state = TIME_OK;
      } else if (secs == ntp.ntp_next_leap_sec) {
        leap = -1;
        ntp.time_state = TIME_OOP;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if (!(ntp.time_status & STA_DEL)) {
        ntp.ntp_next_leap_sec = TIME64_MAX;
        ntp.time_state = TIME_OK;
      } else if (secs == ntp.ntp_next_leap_sec) {
        leap = 1;
        ntp.ntp_next_leap_sec = TIME64_MAX;
        ntp.time_state = TIME_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      ntp.ntp_next_leap_sec = TIME64_MAX;
      ntp.time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      if (!(ntp.time_status & (STA_INS | STA_DEL))) ntp.time_state = TIME_OK;
      break;
  }

  // Without updates the error bound grows by the worst drift, until the clock counts as lost.
  ntp.time_maxerror += MAXFREQ / NSEC_PER_USEC;  // 500 µs
  if (ntp.time_maxerror > NTP_PHASE_LIMIT) {
    ntp.time_maxerror = NTP_PHASE_LIMIT;
    ntp.time_status |= STA_UNSYNC;
  }

  // A slice of the phase offset, the larger the shorter the loop's time constant.
  ntp.tick_length = ntp.tick_length_base;
  s64 delta = ntp_shift_right(ntp.time_offset, SHIFT_PLL + ntp.time_constant);
  ntp.time_offset -= delta;
  ntp.tick_length += (u64)delta;

  // The adjtime slew, at most 500 µs a second.
  if (ntp.time_adjust > MAX_TICKADJ) {
    ntp.time_adjust -= MAX_TICKADJ;
    ntp.tick_length += MAX_TICKADJ_SCALED;
  } else if (ntp.time_adjust < -MAX_TICKADJ) {
    ntp.time_adjust += MAX_TICKADJ;
    ntp.tick_length -= MAX_TICKADJ_SCALED;
  } else {
    ntp.tick_length += (u64)(((s64)ntp.time_adjust * NSEC_PER_USEC << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ);
    ntp.time_adjust = 0;
  }
  return leap;
}

// ---- adjtimex ----

int ntp_validate_timex(struct timex *txc) {
  if (txc->modes & ADJ_ADJTIME) {
    // Only the single-shot slew and its read-only form exist in adjtime mode.
    if (!(txc->modes & ADJ_OFFSET)) return -EINVAL;
    if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME)) return -EPERM;
  } else {
    if (txc->modes && !capable(CAP_SYS_TIME)) return -EPERM;
    // The tick may be moved by 10 % either way.
    if ((txc->modes & ADJ_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ)) return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    u32 frac = (u32)txc->time.tv_usec;
    if (frac >= ((txc->modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC)) return -EINVAL;
  }
  return 0;
}

// The FLL term of an offset update: on only for long update intervals.
static s64 ntp_update_offset_fll(s64 offset64, long secs) {
  ntp.time_status &= ~STA_MODE;
  if (secs < MINSEC) return 0;
  if (!(ntp.time_status & STA_FLL) && secs <= MAXSEC) return 0;
  ntp.time_status |= STA_MODE;
  return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

static void ntp_update_offset(s64 offset, s64 now_sec) {
  if (!(ntp.time_status & STA_PLL)) return;
  if (!(ntp.time_status & STA_NANO)) {
    offset = clamp_t(s64, offset, -USEC_PER_SEC, USEC_PER_SEC);
    offset *= NSEC_PER_USEC;
  }
  offset = clamp_t(s64, offset, -MAXPHASE, MAXPHASE);

  // With the frequency held, the interval does not steer it.
  long secs = (long)(now_sec - ntp.time_reftime);
  if (ntp.time_status & STA_FREQHOLD) secs = 0;
  ntp.time_reftime = now_sec;

  s64 freq_adj = ntp_update_offset_fll(offset, secs);
  if (secs > (1L << (SHIFT_PLL + 1 + ntp.time_constant))) secs = 1L << (SHIFT_PLL + 1 + ntp.time_constant);
  freq_adj += (offset * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + ntp.time_constant));
  freq_adj = min_t(s64, freq_adj + ntp.time_freq, MAXFREQ_SCALED);
  ntp.time_freq = max_t(s64, freq_adj, -MAXFREQ_SCALED);
  ntp.time_offset = div_s64(offset << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

static void process_adj_status(const struct timex *txc, const struct timespec64 *ts) {
  if ((ntp.time_status & STA_PLL) && !(txc->status & STA_PLL)) {
    // Leaving PLL mode drops the clock's synchronisation and any pending leap second.
    ntp.time_state = TIME_OK;
    ntp.time_status = STA_UNSYNC;
    ntp.ntp_next_leap_sec = TIME64_MAX;
  }
  // Entering PLL mode: the first offset's interval counts from now.
  if (!(ntp.time_status & STA_PLL) && (txc->status & STA_PLL)) ntp.time_reftime = ts->tv_sec;
  ntp.time_status &= STA_RONLY;
  ntp.time_status |= txc->status & ~STA_RONLY;
}

static void process_adjtimex_modes(const struct timex *txc, const struct timespec64 *ts, s32 *time_tai) {
  if (txc->modes & ADJ_STATUS) process_adj_status(txc, ts);
  if (txc->modes & ADJ_NANO) ntp.time_status |= STA_NANO;
  if (txc->modes & ADJ_MICRO) ntp.time_status &= ~STA_NANO;
  if (txc->modes & ADJ_FREQUENCY) {
    ntp.time_freq = clamp_t(s64, (s64)txc->freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
  }
  if (txc->modes & ADJ_MAXERROR) ntp.time_maxerror = txc->maxerror;
  if (txc->modes & ADJ_ESTERROR) ntp.time_esterror = txc->esterror;
  if (txc->modes & ADJ_TIMECONST) {
    s32 constant = txc->constant;
    if (!(ntp.time_status & STA_NANO)) constant += 4;
    ntp.time_constant = clamp_t(s32, constant, 0, NTP_MAXTC);
  }
  if ((txc->modes & ADJ_TAI) && txc->constant > 0) *time_tai = txc->constant;
  if (txc->modes & ADJ_OFFSET) ntp_update_offset(txc->offset, ts->tv_sec);
  if (txc->modes & ADJ_TICK) tick_usec = (u32)txc->tick;
  if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_update_frequency();
}

int __do_adjtimex(struct timex *txc, const struct timespec64 *ts, s32 *time_tai) {
  if (txc->modes & ADJ_ADJTIME) {
    s32 save_adjust = ntp.time_adjust;
    if (!(txc->modes & ADJ_NANO)) {
      // A new slew replaces what is left of the old one.
      ntp.time_adjust = txc->offset;
      ntp_update_frequency();
    }
    txc->offset = save_adjust;
  } else {
    if (txc->modes) process_adjtimex_modes(txc, ts, time_tai);
    txc->offset = (s32)ntp_shift_right(ntp.time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
    if (!(ntp.time_status & STA_NANO)) txc->offset /= NSEC_PER_USEC;
  }

  int result = ntp.time_state;
  if (ntp.time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;

  txc->freq = (s32)ntp_shift_right((ntp.time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
  txc->maxerror = ntp.time_maxerror;
  txc->esterror = ntp.time_esterror;
  txc->status = ntp.time_status;
  txc->constant = ntp.time_constant;
  txc->precision = 1;
  txc->tolerance = (s32)(MAXFREQ_SCALED / PPM_SCALE);
  txc->tick = (s32)tick_usec;
  txc->tai = *time_tai;
  // No pulse-per-second source.
  txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
  txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;

  txc->time.tv_sec = (s32)ts->tv_sec;
  txc->time.tv_usec = (s32)ts->tv_nsec;
  if (!(ntp.time_status & STA_NANO)) txc->time.tv_usec /= NSEC_PER_USEC;

  // The tick applies a leap second only at its next second boundary; a caller reading in
  // between is told the time as it will be.
  if (ts->tv_sec >= ntp.ntp_next_leap_sec) {
    if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
      result = TIME_OOP;
      txc->tai++;
      txc->time.tv_sec--;
    }
    if (ntp.time_state == TIME_DEL && (ntp.time_status & STA_DEL)) {
      result = TIME_WAIT;
      txc->tai--;
      txc->time.tv_sec++;
    }
    if (ntp.time_state == TIME_OOP && ts->tv_sec == ntp.ntp_next_leap_sec) result = TIME_WAIT;
  }
  return result;
}

extern "C" long sys_adjtimex(struct timex *txc_p) {
  struct timex txc;
  if (copy_from_user(&txc, txc_p, sizeof(txc))) return -EFAULT;
  int ret = do_adjtimex(&txc);
  if (ret < 0) return ret;
  return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

// ---- "ntp_tick_adj=" ----

int ntp_tick_adj_parse(const char *str, s64 *adj) {
  long long value;
  int err = kstrtoll(str, 0, &value);
  if (err) return err;
  // The value is ns per second; shifted by 32 it must still fit.
  if (value < INT32_MIN || value > INT32_MAX) return -ERANGE;
  *adj = (s64)value << NTP_SCALE_SHIFT;
  return 0;
}

// A value that does not parse, or would not fit once scaled, leaves the option unclaimed (it goes
// on to init like any unknown word) and the correction at 0.
[[maybe_unused]] static int __init ntp_tick_adj_setup(char *str) {
  s64 adj;
  if (ntp_tick_adj_parse(str, &adj)) return 0;
  ntp.ntp_tick_adj = adj;
  return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
