// High-resolution timers: callbacks at a nanosecond time on one of four clocks, kept per CPU in
// time-ordered queues. They run from the tick in low-resolution mode and from the tick device's
// interrupt once the CPU switches to high-resolution mode; callbacks always run in hard-interrupt
// context.
#pragma once

#include <vorex/compiler.h>
#include <vorex/seqlock.h>
#include <vorex/spinlock.h>
#include <vorex/time64.h>
#include <vorex/timerqueue.h>
#include <vorex/types.h>

struct clock_event_device;
struct task_struct;
struct hrtimer_clock_base;
struct hrtimer_cpu_base;

enum hrtimer_mode {
  HRTIMER_MODE_ABS = 0,
  HRTIMER_MODE_REL = 1,
  HRTIMER_MODE_PINNED = 2,
  HRTIMER_MODE_ABS_PINNED = 2,
  HRTIMER_MODE_REL_PINNED = 3,
};

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

// Clock ids of the clocks with a base.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11

struct hrtimer {
  struct timerqueue_node node;  // node.expires: the hard expiry, the sort key
  ktime_t _softexpires;         // may run from here on
  enum hrtimer_restart (*function)(struct hrtimer *);
  struct hrtimer_clock_base *base;
  u8 state;
};

struct hrtimer_sleeper {
  struct hrtimer timer;
  struct task_struct *task;  // cleared by the callback when it wakes the task
};

enum hrtimer_base_type { HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_REALTIME, HRTIMER_BASE_BOOTTIME, HRTIMER_BASE_TAI,
                         HRTIMER_MAX_CLOCK_BASES };

// The queue and the offset sit under cpu_base->lock. They carry no VX_GUARDED_BY because the
// clock base is declared before its CPU base; the functions that take a clock base require
// base->cpu_base->lock instead.
struct hrtimer_clock_base {
  struct hrtimer_cpu_base *cpu_base;
  int index;
  int clockid;
  struct timerqueue_head active;
  ktime_t (*get_time)();
  ktime_t offset;
};

struct hrtimer_cpu_base {
  raw_spinlock_t lock;
  seqcount_t seq;  // bumped around changes of running and state, for hrtimer_active
  struct hrtimer *running VX_GUARDED_BY(lock);
  unsigned int cpu;
  unsigned int active_bases VX_GUARDED_BY(lock);
  unsigned int clock_was_set_seq VX_GUARDED_BY(lock);
  unsigned int in_hrtirq : 1 VX_GUARDED_BY(lock);
  // Written only by the owning CPU with interrupts off, and read by it alone (the mode switch,
  // the end of the interrupt's run): no lock needed.
  unsigned int hres_active : 1, hang_detected : 1;
  ktime_t expires_next VX_GUARDED_BY(lock);
  struct hrtimer *next_timer VX_GUARDED_BY(lock);
  // Statistics the owning CPU keeps from its interrupt, read only by reports.
  unsigned int nr_events, nr_retries, nr_hangs, max_hang_time;
  struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

// 1,000,000 ns until a CPU runs in high-resolution mode, then 1.
extern unsigned int hrtimer_resolution;
#define KTIME_LOW_RES ((ktime_t)TICK_NSEC_LOWRES)
#define TICK_NSEC_LOWRES 1000000

// Sums that would overflow saturate at KTIME_MAX.
static inline ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs) {
  ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
  if (res < 0 || res < lhs || res < rhs) res = KTIME_MAX;
  return res;
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta) {
  timer->_softexpires = time;
  timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}
static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time) {
  timer->_softexpires = time;
  timer->node.expires = time;
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline bool hrtimer_is_queued(const struct hrtimer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
static inline ktime_t hrtimer_cb_get_time(struct hrtimer *timer) { return timer->base->get_time(); }

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
#define hrtimer_init_on_stack(t, c, m) hrtimer_init((t), (c), (m))
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode);
static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, tim, 0, mode);
}
static inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, timer->_softexpires, (u64)(timer->node.expires - timer->_softexpires), mode);
}
// 0 when not active, -1 while the callback runs, 1 when it was dequeued.
int hrtimer_try_to_cancel(struct hrtimer *timer);
// Dequeues and waits out a running callback; 1 if the timer was active.
int hrtimer_cancel(struct hrtimer *timer);
// Queued or its callback running.
bool hrtimer_active(const struct hrtimer *timer);
// Moves the expiry of a periodic timer past `now` in steps of `interval`; returns the steps.
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval) {
  return hrtimer_forward(timer, timer->base->get_time(), interval);
}
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);

void hrtimers_init();
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_dead_cpu(unsigned int cpu);
// The tick's duty in low-resolution mode, and the switch to high resolution.
void hrtimer_run_queues();
// The tick device's handler in high-resolution mode.
void hrtimer_interrupt(struct clock_event_device *dev);
// Whether this CPU runs in high-resolution mode.
bool hrtimer_hres_active();
// The clock was set: timers on the real and TAI clocks re-evaluate (now, or from a work item).
void clock_was_set();
void clock_was_set_delayed();
void hrtimers_resume();

struct restart_block;
long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, enum hrtimer_mode mode, int clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
// nanosleep(2): a relative sleep on the monotonic clock.
extern "C" long SyS_nanosleep(struct timespec *rqtp, struct timespec *rmtp);
// Sleeps in the state set beforehand until the expiry (null: forever); 0 when the time came,
// -EINTR when woken earlier.
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, int clock);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
