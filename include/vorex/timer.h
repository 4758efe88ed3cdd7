// The timer wheel: one-shot callbacks due at a jiffy, run from the timer softirq of the CPU whose
// wheel holds them, at most one granule of their level late and never early. Also the jiffy
// sleeps and the rounding of timeouts to whole seconds.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct timer_list {
  struct hlist_node entry;  // pprev NULL: not pending; after removal next holds TIMER_ENTRY_STATIC
  unsigned long expires;    // jiffy at which it is due
  void (*function)(unsigned long data);
  unsigned long data;
  u32 flags;  // TIMER_* below
};
#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct timer_list, expires) == 8);
static_assert(__builtin_offsetof(struct timer_list, function) == 12);
static_assert(__builtin_offsetof(struct timer_list, data) == 16);
static_assert(__builtin_offsetof(struct timer_list, flags) == 20);
static_assert(sizeof(struct timer_list) == 24);
#endif

// Bits 0-17 hold the CPU whose wheel holds (or last held) the timer; bits 22-31 the bucket.
#define TIMER_CPUMASK 0x0003ffffu
#define TIMER_MIGRATING 0x00040000u
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00080000u
#define TIMER_PINNED 0x00100000u
#define TIMER_IRQSAFE 0x00200000u
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xffc00000u
// What `next` of a timer holds after it was taken off its bucket.
#define TIMER_ENTRY_STATIC ((struct hlist_node *)0x200)

#define __TIMER_INITIALIZER(_function, _expires, _data, _flags) \
  {{nullptr, nullptr}, (_expires), (_function), (_data), (_flags)}
#define TIMER_INITIALIZER(_function, _expires, _data) __TIMER_INITIALIZER(_function, _expires, _data, 0)

struct lock_class_key;
// Marks the timer not pending and binds it to the current CPU; `flags` may carry
// TIMER_DEFERRABLE, TIMER_PINNED and TIMER_IRQSAFE. The caller sets function and data.
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, struct lock_class_key *key);
#define init_timer(timer) init_timer_key((timer), 0, nullptr, nullptr)
#define init_timer_on_stack(timer) init_timer_key((timer), 0, nullptr, nullptr)
static inline void setup_timer(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data) {
  init_timer_key(timer, 0, nullptr, nullptr);
  timer->function = fn;
  timer->data = data;
}
#define setup_timer_on_stack(timer, fn, data) setup_timer((timer), (fn), (data))

static inline bool timer_pending(const struct timer_list *timer) { return timer->entry.pprev != nullptr; }

// Arms a timer that is not pending (fatal otherwise) for its `expires`.
void add_timer(struct timer_list *timer);
// Arms or re-arms the timer on the current CPU's wheel; 1 when it was pending, 0 when inactive.
int mod_timer(struct timer_list *timer, unsigned long expires);
// The same for a pending timer only: an inactive timer stays inactive and 0 is returned.
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
// Arms a timer that is not pending on the wheel of `cpu`.
void add_timer_on(struct timer_list *timer, int cpu);
// Takes a pending timer off its wheel: 1 if it was pending, else 0. Does not wait for a running
// callback.
int del_timer(struct timer_list *timer);
// As del_timer, but -1 (and nothing done) while the callback runs on the timer's CPU.
int try_to_del_timer_sync(struct timer_list *timer);
// As del_timer, and on return the callback runs nowhere. Must not be called with a lock the
// callback takes, nor from hard-interrupt context for a timer that is not irq-safe.
int del_timer_sync(struct timer_list *timer);
#define del_singleshot_timer_sync(t) del_timer_sync(t)

void init_timers();
// The timer wheel's tick duty: runs the high-resolution queues in low-resolution mode and raises
// the timer softirq when the wheel is due.
void run_local_timers();
// Moves the pending timers of a dead CPU to this CPU's wheel; 0.
int timers_dead_cpu(unsigned int cpu);

// Jiffy sleeps: the state is set first (the plain form expects the caller to have set it).
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// Sleeps at least `msecs` milliseconds (one jiffy more, since the current jiffy is partly over).
void msleep(unsigned int msecs);
// The same, ending early on a signal; returns the milliseconds left.
unsigned long msleep_interruptible(unsigned int msecs);
// Sleeps between `min` and `max` microseconds on a high-resolution timer.
void usleep_range(unsigned long min, unsigned long max);

// Rounding of absolute (`j`) and relative (`delta`) jiffy values to whole seconds, each CPU
// skewed by 3 jiffies; a result not in the future returns the input.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long delta, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long delta);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long delta, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long delta);
