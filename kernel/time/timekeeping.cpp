// The timekeeper: turns clock-source readings into the monotonic, real, boot, TAI and raw
// clocks, advances them on every tick and steers the multiplier to NTP's tick length.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/clocksource.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/math64.h>
#include <vorex/module.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/seqlock.h>
#include <vorex/stop_machine.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>
#include <vorex/hrtimer.h>
#include <vorex/sched.h>

#include <vorex/timekeeper_internal.h>

// Action bits for timekeeping_update: TK_CLEAR_NTP zeroes the NTP error and resets NTP, TK_MIRROR
// copies the live timekeeper into the shadow afterwards, and TK_CLOCK_WAS_SET bumps
// clock_was_set_seq and passes 1 to the notifier chain.
#define TK_CLEAR_NTP (1 << 0)
#define TK_MIRROR (1 << 1)
#define TK_CLOCK_WAS_SET (1 << 2)

// The live timekeeper and the count its readers retry on. Every writer below holds timekeeper_lock
// and opens seq before changing timekeeper, so a reader that raced a write loops and reads again.
static struct {
  seqcount_t seq;
  struct timekeeper timekeeper;
} tk_core;

static DEFINE_RAW_SPINLOCK(timekeeper_lock);
// update_wall_time accumulates into this copy and then copies it whole into tk_core inside one
// short write section. Setters that change the live copy pass TK_MIRROR so the shadow starts the
// next tick from the same state.
static struct timekeeper shadow_timekeeper;

// Two copies of a read base for readers in any context (NMI included).
struct tk_fast {
  // Latch count: its low bit picks which of the two bases readers use, so the writer always leaves
  // one copy untouched.
  seqcount_t seq;
  struct tk_read_base base[2];
};
// Refreshed by each timekeeping_update from tkr_mono and tkr_raw; read by ktime_get_mono_fast_ns
// and ktime_get_raw_fast_ns without the timekeeper lock.
static struct tk_fast tk_fast_mono;
static struct tk_fast tk_fast_raw;

// While nonzero, update_wall_time returns without accumulating, several readers warn, and
// __getnstimeofday64 returns -EAGAIN.
int timekeeping_suspended;
// Set by timekeeping_init only when the persistent clock gave a valid time other than zero.
static bool persistent_clock_exists;

// Called from every timekeeping_update with the timekeeper, and with 1 as the event when the clock
// was set.
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

// Hands out the live copy with no locking: a caller must follow the tk_core.seq retry pattern
// itself.
const struct timekeeper *timekeeping_live() { return &tk_core.timekeeper; }

namespace {
// Holds timekeeper_lock with local interrupts saved and disabled for its scope; copying is deleted
// so the lock is released exactly once.
class timekeeper_guard {
 public:
  timekeeper_guard() { raw_spin_lock_irqsave(&timekeeper_lock, flags_); }
  ~timekeeper_guard() { raw_spin_unlock_irqrestore(&timekeeper_lock, flags_); }
  timekeeper_guard(const timekeeper_guard &) = delete;
  timekeeper_guard &operator=(const timekeeper_guard &) = delete;

 private:
  unsigned long flags_;
};
}  // namespace

// xtime_nsec holds nanoseconds shifted left by shift. With shift 8 a second is 256e9 units, so
// 300e9 becomes 44e9 and xtime_sec gains one.
static inline void tk_normalize_xtime(struct timekeeper *tk) {
  while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
    tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
    tk->xtime_sec++;
  }
}

// The shift drops the fraction of a nanosecond, so the result is truncated, not rounded.
static inline struct timespec64 tk_xtime(const struct timekeeper *tk) {
  struct timespec64 ts;
  ts.tv_sec = (s64)tk->xtime_sec;
  ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
  return ts;
}

// Replaces the whole wall time; any fraction of a nanosecond held before is lost.
static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts) {
  tk->xtime_sec = (u64)ts->tv_sec;
  tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts) {
  tk->xtime_sec += (u64)ts->tv_sec;
  tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
  tk_normalize_xtime(tk);
}

// offs_real is the negated wall_to_monotonic in nanoseconds, and offs_tai adds tai_offset seconds
// to it. With wtm {-1000, 0}, offs_real becomes 1000e9. The warning fires once if the two had
// fallen out of step before this call.
static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm) {
  // offs_real must always mirror wall_to_monotonic.
  struct timespec64 tmp;
  set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
  WARN_ON_ONCE(tk->offs_real != timespec64_to_ns(&tmp));
  tk->wall_to_monotonic = wtm;
  set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
  tk->offs_real = timespec64_to_ns(&tmp);
  tk->offs_tai = tk->offs_real + (s64)tk->tai_offset * NSEC_PER_SEC;
}

// Sleep time only moves the boot clock's offset; monotonic time is left alone.
static inline void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta) { tk->offs_boot += delta; }

// Points both read bases at the new clock and takes cycle_last from a single read, so mono and raw
// start from the same cycle. It then derives the per-tick quantities and resets the NTP steering
// to the clock's nominal multiplier.
void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock) {
  struct clocksource *old_clock = tk->tkr_mono.clock;
  tk->cs_was_changed_seq++;
  tk->tkr_mono.clock = clock;
  tk->tkr_mono.read = clock->read;
  tk->tkr_mono.mask = clock->mask;
  tk->tkr_mono.cycle_last = tk->tkr_mono.read(clock);
  tk->tkr_raw.clock = clock;
  tk->tkr_raw.read = clock->read;
  tk->tkr_raw.mask = clock->mask;
  tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

  // Cycles in one NTP interval (one tick), rounded.
  u64 tmp = (u64)TICK_NSEC << clock->shift;
  // Adding half of mult rounds the division to nearest. With a tick of 1,000,000 ns, shift 10 and
  // mult 1024 (one cycle per ns), (1,000,000 * 1024 + 512) / 1024 gives 1,000,000 cycles.
  tmp += clock->mult / 2;
  tmp = div_u64(tmp, clock->mult);
  // A clock with less than one cycle per tick would give zero, and the accumulation loops could
  // never advance, so one cycle is the floor.
  if (tmp == 0) tmp = 1;
  u64 interval = tmp;
  tk->cycle_interval = interval;
  tk->xtime_interval = interval * clock->mult;
  // Shifted nanoseconds per tick that the rounded cycle count misses. The NTP error adds it back
  // so that rounding is not taken for drift.
  tk->xtime_remainder = (s64)(((u64)TICK_NSEC << clock->shift) - tk->xtime_interval);
  // Whole raw nanoseconds per interval; the fraction below one nanosecond is dropped.
  tk->raw_interval = (u32)((interval * clock->mult) >> clock->shift);

  // Keep the sub-second time when the shift changes.
  if (old_clock) {
    // Rescales xtime_nsec from the old clock's shift to the new one so it still encodes the same
    // nanoseconds. The new shift is stored only after this.
    int shift_change = (int)clock->shift - (int)old_clock->shift;
    if (shift_change < 0)
      tk->tkr_mono.xtime_nsec >>= -shift_change;
    else
      tk->tkr_mono.xtime_nsec <<= shift_change;
  }
  // Raw keeps its sub-second time in raw_time, so its shifted fraction restarts at zero.
  tk->tkr_raw.xtime_nsec = 0;
  tk->tkr_mono.shift = clock->shift;
  tk->tkr_raw.shift = clock->shift;
  tk->ntp_error = 0;
  // With this shift, ntp_tick and ntp_error are nanoseconds shifted left by 32 whatever the
  // clock's own shift is.
  tk->ntp_error_shift = 32 - clock->shift;
  tk->ntp_tick = ((u64)TICK_NSEC << clock->shift) << tk->ntp_error_shift;
  // Any steering of the multiplier is dropped; both bases restart at the clock's nominal mult.
  tk->ntp_err_mult = 0;
  tk->tkr_mono.mult = clock->mult;
  tk->tkr_raw.mult = clock->mult;
}

// Cycles since cycle_last, masked for counter wrap, times mult, plus the stored fraction, then
// shifted. Example: 100 cycles, mult 1024, shift 10, fraction 512 gives 102912 >> 10 = 100 ns.
static inline s64 timekeeping_get_ns(const struct tk_read_base *tkr) {
  u64 delta = (tkr->read(tkr->clock) - tkr->cycle_last) & tkr->mask;
  s64 nsec = (s64)(delta * tkr->mult + tkr->xtime_nsec);
  return nsec >> tkr->shift;
}

// The first bump makes seq odd so readers use base[1] while base[0] is written; the second makes
// it even so they use the new base[0] while base[1] is copied. A reader, even one that interrupted
// the writer, always finds one complete copy.
static void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf) {
  raw_write_seqcount_latch(&tkf->seq);
  tkf->base[0] = *tkr;
  raw_write_seqcount_latch(&tkf->seq);
  tkf->base[1] = tkf->base[0];
}

// Takes no lock and only retries while the latch count moved, so it can run in any context.
static u64 __ktime_get_fast_ns(struct tk_fast *tkf) {
  u32 seq;
  u64 now;
  do {
    seq = raw_read_seqcount(&tkf->seq);
    const struct tk_read_base *tkr = &tkf->base[seq & 1];
    now = (u64)(tkr->base + timekeeping_get_ns(tkr));
  } while (read_seqcount_retry(&tkf->seq, seq));
  return now;
}

u64 ktime_get_mono_fast_ns() { return __ktime_get_fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns() { return __ktime_get_fast_ns(&tk_fast_raw); }

// NTP reports the next leap in real time; subtracting offs_real turns it into monotonic time.
// KTIME_MAX means no leap is pending and is kept, so comparisons against it do not fire.
static void tk_update_leap_state(struct timekeeper *tk) {
  tk->next_leap_ktime = ntp_get_next_leap();
  if (tk->next_leap_ktime != KTIME_MAX) tk->next_leap_ktime -= tk->offs_real;
}

// The monotonic base is xtime seconds plus wall_to_monotonic, in nanoseconds; xtime's sub-second
// part is left out because readers add it through timekeeping_get_ns. For ktime_sec both
// sub-second parts are added: 600,000,000 plus 500,000,000 passes one second, so seconds gains
// one.
static void tk_update_ktime_data(struct timekeeper *tk) {
  u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
  u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;
  tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);
  tk->tkr_raw.base = timespec64_to_ns(&tk->raw_time);
  // Seconds of monotonic time, carried when the sub-second parts overflow.
  nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
  if (nsec >= NSEC_PER_SEC) seconds++;
  tk->ktime_sec = (unsigned long)seconds;
}

// Called with timekeeper_lock held and the tk_core section open.
static void timekeeping_update(struct timekeeper *tk, unsigned int action) {
  if (action & TK_CLEAR_NTP) {
    tk->ntp_error = 0;
    ntp_clear();
  }
  tk_update_leap_state(tk);
  tk_update_ktime_data(tk);
  update_vsyscall(tk);
  raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
  update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
  update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
  if (action & TK_CLOCK_WAS_SET) tk->clock_was_set_seq++;
  if (action & TK_MIRROR) shadow_timekeeper = tk_core.timekeeper;
}

// Folds the cycles since cycle_last into xtime and raw_time, so a following change (new time,
// offset or clock) starts from this moment and no elapsed time is lost or counted twice.
static void timekeeping_forward_now(struct timekeeper *tk) {
  struct clocksource *clock = tk->tkr_mono.clock;
  u64 cycle_now = tk->tkr_mono.read(clock);
  u64 delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
  tk->tkr_mono.cycle_last = cycle_now;
  tk->tkr_raw.cycle_last = cycle_now;
  tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
  tk_normalize_xtime(tk);
  s64 nsec = clocksource_cyc2ns(delta, tk->tkr_raw.mult, tk->tkr_raw.shift);
  set_normalized_timespec64(&tk->raw_time, tk->raw_time.tv_sec, tk->raw_time.tv_nsec + nsec);
}

// ---- Readers ----

ktime_t ktime_get() {
  // Monotonic time is the base at the last update plus the nanoseconds read since; both are taken
  // inside one retry so they match.
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  ktime_t base;
  s64 nsecs;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = tk->tkr_mono.base;
    nsecs = timekeeping_get_ns(&tk->tkr_mono);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base + nsecs;
}

// Any offset other than real or boot maps to the TAI offset.
static ktime_t *offset_of(struct timekeeper *tk, enum tk_offsets offs) {
  switch (offs) {
    case TK_OFFS_REAL: return &tk->offs_real;
    case TK_OFFS_BOOT: return &tk->offs_boot;
    default: return &tk->offs_tai;
  }
}

ktime_t ktime_get_with_offset(enum tk_offsets offs) {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  ktime_t base;
  s64 nsecs;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = tk->tkr_mono.base + *offset_of(tk, offs);
    nsecs = timekeeping_get_ns(&tk->tkr_mono);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base + nsecs;
}

// Converts the given monotonic time with the current offset; the clock is not read.
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs) {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  ktime_t tconv;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    tconv = tmono + *offset_of(tk, offs);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return tconv;
}

ktime_t ktime_get_raw() {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  ktime_t base;
  s64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = tk->tkr_raw.base;
    nsecs = timekeeping_get_ns(&tk->tkr_raw);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base + nsecs;
}

// Adds nanoseconds below a few seconds by repeated subtraction rather than a division.
static inline void timespec64_add_ns(struct timespec64 *ts, s64 ns) {
  // There is no borrow loop, so the sum must not be negative.
  ns += ts->tv_nsec;
  while (ns >= NSEC_PER_SEC) {
    ns -= NSEC_PER_SEC;
    ts->tv_sec++;
  }
  ts->tv_nsec = (long)ns;
}

// Seconds and nanoseconds are added separately and the carry is left to timespec64_add_ns; the
// clock reading already includes xtime's sub-second part.
void ktime_get_ts64(struct timespec64 *ts) {
  struct timekeeper *tk = &tk_core.timekeeper;
  struct timespec64 tomono;
  u32 seq;
  s64 nsec;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ts->tv_sec = (s64)tk->xtime_sec;
    nsec = timekeeping_get_ns(&tk->tkr_mono);
    tomono = tk->wall_to_monotonic;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  ts->tv_sec += tomono.tv_sec;
  ts->tv_nsec = 0;
  timespec64_add_ns(ts, nsec + tomono.tv_nsec);
}

// The time is filled in even while suspended; only the return value reports it.
int __getnstimeofday64(struct timespec64 *ts) {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  s64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ts->tv_sec = (s64)tk->xtime_sec;
    nsecs = timekeeping_get_ns(&tk->tkr_mono);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  ts->tv_nsec = 0;
  timespec64_add_ns(ts, nsecs);
  return timekeeping_suspended ? -EAGAIN : 0;
}

void getnstimeofday64(struct timespec64 *ts) { WARN_ON(__getnstimeofday64(ts)); }

// Seconds are cut to 32 bits and nanoseconds rounded down to microseconds.
void do_gettimeofday(struct timeval *tv) {
  struct timespec64 now;
  getnstimeofday64(&now);
  tv->tv_sec = (s32)now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
}

s64 ktime_get_real_seconds() {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  s64 seconds;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    seconds = (s64)tk->xtime_sec;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return seconds;
}

// A single read of the live field, with no retry loop.
s64 __ktime_get_real_seconds() { return (s64)tk_core.timekeeper.xtime_sec; }
// Only the low 32 bits of the real seconds.
unsigned long get_seconds() { return (unsigned long)(u32)tk_core.timekeeper.xtime_sec; }

// ktime_sec is refreshed only when timekeeping_update runs, so this has tick granularity.
unsigned long ktime_get_seconds() {
  WARN_ON(timekeeping_suspended);
  return tk_core.timekeeper.ktime_sec;
}

// xtime as of the last update, with no clock read: coarse but cheap.
struct timespec64 current_kernel_time64() {
  struct timekeeper *tk = &tk_core.timekeeper;
  struct timespec64 now;
  u32 seq;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = tk_xtime(tk);
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return now;
}

// Seconds are cut to 32 bits.
struct timespec __current_kernel_time() {
  struct timespec64 now = tk_xtime(&tk_core.timekeeper);
  return {(s32)now.tv_sec, now.tv_nsec};
}

// Coarse monotonic time: xtime plus wall_to_monotonic, both as of the last update.
struct timespec64 get_monotonic_coarse64() {
  struct timekeeper *tk = &tk_core.timekeeper;
  struct timespec64 now, mono;
  u32 seq;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    now = tk_xtime(tk);
    mono = tk->wall_to_monotonic;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  struct timespec64 r;
  set_normalized_timespec64(&r, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
  return r;
}

// Real time is mono plus offs_real and boot time is mono plus offs_boot, so real time at boot time
// zero is offs_real minus offs_boot.
void getboottime64(struct timespec64 *ts) {
  struct timekeeper *tk = &tk_core.timekeeper;
  *ts = ns_to_timespec64(tk->offs_real - tk->offs_boot);
}

void getrawmonotonic64(struct timespec64 *ts) {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  s64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    nsecs = timekeeping_get_ns(&tk->tkr_raw);
    *ts = tk->raw_time;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  timespec64_add_ns(ts, nsecs);
}

// Whole nanoseconds per cycle: mult 1024 with shift 10 gives 1, and a clock faster than one cycle
// per nanosecond gives 0.
u32 ktime_get_resolution_ns() {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq, nsecs;
  WARN_ON(timekeeping_suspended);
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return nsecs;
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai) {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  ktime_t base;
  s64 nsecs;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    base = tk->tkr_mono.base;
    nsecs = timekeeping_get_ns(&tk->tkr_mono);
    base += nsecs;
    // The caller keeps cwsseq between calls; the three offsets are copied only when the clock has
    // been set since.
    if (*cwsseq != tk->clock_was_set_seq) {
      *cwsseq = tk->clock_was_set_seq;
      *offs_real = tk->offs_real;
      *offs_boot = tk->offs_boot;
      *offs_tai = tk->offs_tai;
    }
    // Timers see an inserted leap second before the tick applies it.
    if (base >= tk->next_leap_ktime) *offs_real = tk->offs_real - NSEC_PER_SEC;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return base;
}

s32 timekeeping_get_tai_offset() {
  u32 seq;
  s32 ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ret = tk_core.timekeeper.tai_offset;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

// offs_tai is kept equal to offs_real plus the new TAI offset in seconds.
static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset) {
  tk->tai_offset = tai_offset;
  tk->offs_tai = tk->offs_real + (s64)tai_offset * NSEC_PER_SEC;
}

// clock_was_set runs after the lock is released.
void timekeeping_set_tai_offset(s32 tai_offset) {
  struct timekeeper *tk = &tk_core.timekeeper;
  {
    timekeeper_guard guard;
    write_seqcount_begin(&tk_core.seq);
    __timekeeping_set_tai_offset(tk, tai_offset);
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  clock_was_set();
}

bool timekeeping_valid_for_hres() {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  bool ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ret = tk->tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

u64 timekeeping_max_deferment() {
  struct timekeeper *tk = &tk_core.timekeeper;
  u32 seq;
  u64 ret;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    ret = tk->tkr_mono.clock->max_idle_ns;
  } while (read_seqcount_retry(&tk_core.seq, seq));
  return ret;
}

// Registers the block, then calls the whole chain with 1 and the live timekeeper so the new block
// learns the current state; under the lock this cannot interleave with an update.
int pvclock_gtod_register_notifier(struct notifier_block *nb) {
  struct timekeeper *tk = &tk_core.timekeeper;
  timekeeper_guard guard;
  int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
  raw_notifier_call_chain(&pvclock_gtod_chain, 1, tk);
  return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb) {
  timekeeper_guard guard;
  return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

// ---- Setting the clock ----

int do_settimeofday64(const struct timespec64 *ts) {
  // After folding in the elapsed time, the step is new time minus current time; wall_to_monotonic
  // moves the other way so monotonic time does not jump. Example: xtime 1000 s, wtm -1000 s, new
  // time 1500 s gives delta 500 and wtm -1500, monotonic still 0. The update and clock_was_set run
  // even when the step is refused.
  struct timekeeper *tk = &tk_core.timekeeper;
  int ret = 0;
  if (!timespec64_valid_strict(ts)) return -EINVAL;
  {
    timekeeper_guard guard;
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    struct timespec64 xt = tk_xtime(tk);
    struct timespec64 ts_delta;
    ts_delta.tv_sec = ts->tv_sec - xt.tv_sec;
    ts_delta.tv_nsec = ts->tv_nsec - xt.tv_nsec;
    // Monotonic time may not become negative.
    if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
      ret = -EINVAL;
    } else {
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
      tk_set_xtime(tk, ts);
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  clock_was_set();
  return ret;
}

// Adds the offset to real time and subtracts it from wall_to_monotonic, so monotonic time stays
// put. Nanoseconds of a second or more, or a result that is not a valid time, are refused.
int timekeeping_inject_offset(struct timespec64 *ts) {
  struct timekeeper *tk = &tk_core.timekeeper;
  int ret = 0;
  if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
  {
    timekeeper_guard guard;
    write_seqcount_begin(&tk_core.seq);
    timekeeping_forward_now(tk);
    struct timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
    if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_strict(&tmp)) {
      ret = -EINVAL;
    } else {
      tk_xtime_add(tk, ts);
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&tk_core.seq);
  }
  clock_was_set();
  return ret;
}

// ---- adjtimex ----

int do_adjtimex(struct timex *txc) {
  struct timekeeper *tk = &tk_core.timekeeper;
  int ret = ntp_validate_timex(txc);
  if (ret) return ret;

  // A step of the clock goes first, outside the lock, and clears the NTP state like any setting.
  if (txc->modes & ADJ_SETOFFSET) {
    struct timespec64 delta;
    delta.tv_sec = txc->time.tv_sec;
    // tv_usec carries nanoseconds when ADJ_NANO is set; otherwise it is scaled from microseconds.
    delta.tv_nsec = txc->time.tv_usec;
    if (!(txc->modes & ADJ_NANO)) delta.tv_nsec *= NSEC_PER_USEC;
    if (timekeeping_inject_offset(&delta)) return -EINVAL;
  }

  struct timespec64 ts;
  // Read before the write section opens, since a seqcount reader inside it would retry forever.
  getnstimeofday64(&ts);

  s32 orig_tai, tai;
  {
    timekeeper_guard guard;
    write_seqcount_begin(&tk_core.seq);
    orig_tai = tai = tk->tai_offset;
    ret = __do_adjtimex(txc, &ts, &tai);
    // The TAI offset is published and the notifiers run only when NTP changed it.
    if (tai != orig_tai) {
      __timekeeping_set_tai_offset(tk, tai);
      timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    }
    // A leap second may have been armed or dropped.
    tk_update_leap_state(tk);
    write_seqcount_end(&tk_core.seq);
  }

  if (tai != orig_tai) clock_was_set();
  ntp_notify_cmos_timer();
  return ret;
}

// ---- Changing the clock source ----

static int change_clocksource(void *data) {
  struct timekeeper *tk = &tk_core.timekeeper;
  struct clocksource *newcs = static_cast<struct clocksource *>(data);
  timekeeper_guard guard;
  write_seqcount_begin(&tk_core.seq);
  timekeeping_forward_now(tk);
  // The source's module must stay while timekeeping uses it, and the source must start.
  if (try_module_get(newcs->owner)) {
    if (!newcs->enable || newcs->enable(newcs) == 0) {
      struct clocksource *old = tk->tkr_mono.clock;
      tk_setup_internals(tk, newcs);
      if (old->disable) old->disable(old);
      module_put(old->owner);
    } else {
      module_put(newcs->owner);
    }
  }
  timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
  write_seqcount_end(&tk_core.seq);
  return 0;
}

// Returns 0 when the clock was already in use or the switch took place, and -1 when the new source
// was refused.
int timekeeping_notify(struct clocksource *clock) {
  struct timekeeper *tk = &tk_core.timekeeper;
  if (tk->tkr_mono.clock == clock) return 0;
  stop_machine(change_clocksource, clock, nullptr);
  tick_clock_notify();
  return tk->tkr_mono.clock == clock ? 0 : -1;
}

// ---- Start-up ----

void read_persistent_clock64(struct timespec64 *ts64) {
  struct timespec ts;
  read_persistent_clock(&ts);
  ts64->tv_sec = ts.tv_sec;
  ts64->tv_nsec = ts.tv_nsec;
}

// This platform has no clock of the boot moment.
void read_boot_clock64(struct timespec64 *ts) {
  ts->tv_sec = 0;
  ts->tv_nsec = 0;
}

// Sets up NTP, the default clock and xtime under the lock, then sets wall_to_monotonic to minus
// the boot time so monotonic time counts from boot. With no boot clock, boot is the current time:
// at xtime 5000 s, wtm is -5000 s and monotonic starts at 0.
void timekeeping_init() {
  struct timekeeper *tk = &tk_core.timekeeper;
  struct timespec64 now, boot;

  read_persistent_clock64(&now);
  if (!timespec64_valid_strict(&now)) {
    printk(KERN_WARNING "WARNING: Persistent clock returned invalid value!\n"
                        "         Check your CMOS/BIOS settings.\n");
    now.tv_sec = 0;
    now.tv_nsec = 0;
  } else if (now.tv_sec || now.tv_nsec) {
    persistent_clock_exists = true;
  }

  read_boot_clock64(&boot);
  if (!timespec64_valid_strict(&boot)) {
    printk(KERN_WARNING "WARNING: Boot clock returned invalid value!\n"
                        "         Check your CMOS/BIOS settings.\n");
    boot.tv_sec = 0;
    boot.tv_nsec = 0;
  }

  timekeeper_guard guard;
  write_seqcount_begin(&tk_core.seq);
  ntp_init();
  struct clocksource *clock = clocksource_default_clock();
  if (clock->enable) clock->enable(clock);
  tk_setup_internals(tk, clock);
  tk_set_xtime(tk, &now);
  tk->raw_time.tv_sec = 0;
  tk->raw_time.tv_nsec = 0;
  if (boot.tv_sec == 0 && boot.tv_nsec == 0) boot = tk_xtime(tk);
  struct timespec64 tmp;
  set_normalized_timespec64(&tmp, -boot.tv_sec, -(s64)boot.tv_nsec);
  tk_set_wall_to_mono(tk, tmp);
  timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
  write_seqcount_end(&tk_core.seq);
}

// ---- The tick update ----

// Carries whole seconds into xtime_sec, applying a leap second when NTP asks for one; returns
// TK_CLOCK_WAS_SET when it did.
static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk) {
  u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
  unsigned int clock_set = 0;
  while (tk->tkr_mono.xtime_nsec >= nsecps) {
    tk->tkr_mono.xtime_nsec -= nsecps;
    tk->xtime_sec++;
    int leap = second_overflow((s64)tk->xtime_sec);
    if (unlikely(leap)) {
      tk->xtime_sec += leap;
      struct timespec64 ts = {leap, 0};
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
      __timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
      clock_set = TK_CLOCK_WAS_SET;
    }
  }
  return clock_set;
}

// Consumes one chunk of cycle_interval << shift cycles when offset holds it and returns what is
// left. With shift 3 the chunk is 8 intervals, and xtime, raw time and the NTP error all move by 8
// intervals' worth.
u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set) {
  u64 interval = tk->cycle_interval << shift;
  if (offset < interval) return offset;

  offset -= interval;
  tk->tkr_mono.cycle_last += interval;
  tk->tkr_raw.cycle_last += interval;
  tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
  *clock_set |= accumulate_nsecs_to_secs(tk);

  // Raw time divides only when it reaches a whole second.
  u64 raw_nsecs = ((u64)tk->raw_interval << shift) + (u64)tk->raw_time.tv_nsec;
  if (raw_nsecs >= (u64)NSEC_PER_SEC) {
    u64 raw_secs = raw_nsecs;
    raw_nsecs = do_div(raw_secs, NSEC_PER_SEC);
    tk->raw_time.tv_sec += (s64)raw_secs;
  }
  tk->raw_time.tv_nsec = (long)raw_nsecs;

  // The NTP error gains what NTP asked for over the chunk and loses what was actually added, both
  // in nanoseconds shifted by 32.
  tk->ntp_error += (s64)(tk->ntp_tick << shift);
  tk->ntp_error -= (s64)(((u64)tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
  return offset;
}

// Moves mult by plus or minus 2^adj_scale. The offset cycles since cycle_last will be read with
// the new mult, so xtime_nsec is lowered by offset times the change to leave the present time
// unchanged; xtime_interval grows by interval times the change.
static void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, bool negative, int adj_scale) {
  s64 interval = (s64)tk->cycle_interval;
  s32 mult_adj = 1;
  if (negative) {
    mult_adj = -mult_adj;
    interval = -interval;
    offset = -offset;
  }
  mult_adj <<= adj_scale;
  interval <<= adj_scale;
  offset <<= adj_scale;
  // Refuses a step that would wrap mult past its top.
  if (mult_adj > 0 && tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj) {
    WARN_ON_ONCE(1);
    return;
  }
  tk->tkr_mono.mult += (u32)mult_adj;
  tk->xtime_interval += (u64)interval;
  tk->tkr_mono.xtime_nsec -= (u64)offset;
  tk->ntp_error -= (interval - offset) << tk->ntp_error_shift;
}

// tick_error is NTP's tick length less what one interval adds, in shifted nanoseconds. Within 0 to
// interval it is under one mult unit per tick and nothing changes. The one-unit boost of
// ntp_err_mult is discounted so it is not taken for frequency error.
static void timekeeping_freqadjust(struct timekeeper *tk, s64 offset) {
  s64 interval = (s64)tk->cycle_interval;
  s64 xinterval = (s64)tk->xtime_interval;
  u32 base = tk->tkr_mono.clock->mult;
  u32 max = tk->tkr_mono.clock->max_adjust;
  u32 cur_adj = tk->tkr_mono.mult;
  if (tk->ntp_err_mult) xinterval -= (s64)tk->cycle_interval;
  tk->ntp_tick = ntp_tick_length();
  s64 tick_error = (s64)(ntp_tick_length() >> tk->ntp_error_shift);
  tick_error -= (xinterval + tk->xtime_remainder);
  if (likely(tick_error >= 0 && tick_error <= interval)) return;

  bool negative = tick_error < 0;
  // mult is already at the max_adjust limit in this direction.
  if (negative && (cur_adj - 1) <= (base - max)) return;
  if (!negative && (cur_adj + 1) >= (base + max)) return;

  // Doubles the step while the error exceeds one interval and the limit allows. Interval 1000 with
  // error 5000: 2500, 1250, 625, giving adj_scale 3 and mult moved by 8.
  int adj_scale = 0;
  tick_error = negative ? -tick_error : tick_error;
  while (tick_error > interval) {
    u32 adj = 1u << (adj_scale + 1);
    if (negative && (cur_adj - adj) <= (base - max)) break;
    if (!negative && (cur_adj + adj) >= (base + max)) break;
    adj_scale++;
    tick_error >>= 1;
  }
  timekeeping_apply_adjustment(tk, offset, negative, adj_scale);
}

static void timekeeping_adjust(struct timekeeper *tk, s64 offset) {
  timekeeping_freqadjust(tk, offset);
  // Pay back a positive error by running one multiplier unit fast until it is gone.
  if (!tk->ntp_err_mult && tk->ntp_error > 0) {
    tk->ntp_err_mult = 1;
    timekeeping_apply_adjustment(tk, offset, false, 0);
  } else if (tk->ntp_err_mult && tk->ntp_error <= 0) {
    timekeeping_apply_adjustment(tk, offset, true, 0);
    tk->ntp_err_mult = 0;
  }
  // Warns once when mult has moved further from the clock's nominal value than max_adjust.
  if (unlikely(tk->tkr_mono.clock->max_adjust &&
               ((tk->tkr_mono.mult > tk->tkr_mono.clock->mult ? tk->tkr_mono.mult - tk->tkr_mono.clock->mult : tk->tkr_mono.clock->mult - tk->tkr_mono.mult) > tk->tkr_mono.clock->max_adjust))) {
    static bool once;
    if (!once) {
      once = true;
      printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->tkr_mono.clock->name,
             (long)tk->tkr_mono.mult, (long)(tk->tkr_mono.clock->mult + tk->tkr_mono.clock->max_adjust));
    }
  }
  // A negative xtime_nsec is clamped at zero and the amount is charged to ntp_error, to be paid
  // back by later steering.
  if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
    s64 neg = -(s64)tk->tkr_mono.xtime_nsec;
    tk->tkr_mono.xtime_nsec = 0;
    tk->ntp_error += neg << tk->ntp_error_shift;
  }
}

// Called from the tick. Accumulates whole intervals into the shadow, steers mult, carries seconds,
// then publishes the shadow as the live timekeeper.
void update_wall_time() {
  struct timekeeper *real_tk = &tk_core.timekeeper;
  struct timekeeper *tk = &shadow_timekeeper;
  unsigned int clock_set = 0;
  {
    timekeeper_guard guard;
    if (unlikely(timekeeping_suspended)) return;

    u64 offset = (tk->tkr_mono.read(tk->tkr_mono.clock) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
    // Less than one interval has passed since the last accumulation: nothing to do.
    if (offset < real_tk->cycle_interval) return;

    // Accumulate in power-of-two chunks of intervals: a long gap costs log2 steps, bounded so
    // that ntp_tick << shift cannot overflow.
    int shift = ilog2(offset) - ilog2(tk->cycle_interval);
    shift = max(0, shift);
    int maxshift = (64 - (ilog2(ntp_tick_length()) + 1)) - 1;
    shift = min(shift, maxshift);
    while (offset >= tk->cycle_interval) {
      offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
      // Halves the chunk once it no longer fits. Eleven intervals with shift 3: 8 taken, 3 left,
      // shift 2; 4 does not fit, shift 1; 2 taken, shift 0; the last 1 taken.
      if (offset < tk->cycle_interval << shift) shift--;
    }

    // The cycles left, under one interval, are what the adjustment must keep from jumping.
    timekeeping_adjust(tk, (s64)offset);
    clock_set |= accumulate_nsecs_to_secs(tk);

    write_seqcount_begin(&tk_core.seq);
    // Publish the shadow, then make it live as the section's last step.
    timekeeping_update(tk, clock_set);
    tk_core.timekeeper = *tk;
    write_seqcount_end(&tk_core.seq);
  }
  // Runs after the lock is released, only when a leap second was applied.
  if (clock_set) clock_was_set_delayed();
}

// The tick calls this under jiffies_lock with the number of ticks passed; jiffies_64 advances by
// that many.
void do_timer(unsigned long ticks) {
  jiffies_64 += ticks;
  // VX_STANDIN(kernel/sched): the load average arrives with the CPU-time accounting.
  calc_global_load(ticks);
}
