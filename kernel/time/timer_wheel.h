// The per-CPU timer wheel, shared by the wheel's code and its tests.
#pragma once

#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/interrupt.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/timer.h>

// Nine levels of 64 buckets; level n has a granularity of 8^n jiffies.
#define LVL_BITS 6
#define LVL_SIZE 64
#define LVL_MASK 63
#define LVL_CLK_SHIFT 3
#define LVL_DEPTH 9
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
// The farthest expiry the last level holds (63 × 2^24), and what a farther one is queued as.
#define WHEEL_TIMEOUT_CUTOFF 0x3f000000u
#define WHEEL_TIMEOUT_MAX 0x3e000000u

struct timer_base {
  spinlock_t lock;  // the whole base and the timers pending in it
  struct timer_list *running_timer VX_GUARDED_BY(lock);  // whose callback this CPU runs now
  u32 wheel_clk VX_GUARDED_BY(lock);                     // the next jiffy to be processed
  u32 cpu;                                               // set once at boot
  u32 pending_map[WHEEL_SIZE / 32] VX_GUARDED_BY(lock);  // bucket i may hold timers
  struct hlist_head vectors[WHEEL_SIZE] VX_GUARDED_BY(lock);
};

// The wheel clock read without the lock, as a hint: the tick and the softirq only compare it
// with jiffies to skip a wheel with nothing due, and __run_timers looks again under the lock.
static inline u32 timer_base_clk_hint(struct timer_base *base) VX_NO_THREAD_SAFETY_ANALYSIS {
  return READ_ONCE(base->wheel_clk);
}

extern struct timer_base timer_bases[NR_CPUS];

// The bucket for `expires` against the wheel clock `clk` (64 × level + slot).
u32 calc_wheel_index(u32 expires, u32 clk);
// The timer softirq: runs every bucket the wheel clock passes up to `jiffies`.
void run_timer_softirq(struct softirq_action *h);
