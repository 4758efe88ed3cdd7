// The timer wheel. Each CPU has one wheel of 9 levels × 64 buckets; a timer is put once into the
// bucket whose granularity fits its distance from the wheel clock and never moves (no cascade),
// so it runs when the clock reaches that bucket: up to one granule of its level late, never
// early. Also the jiffy sleeps built on it, and rounding of timeouts to whole seconds.
#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/time64.h>

#include "timer_wheel.h"

// A sleep that does not count towards the load average.
#ifndef TASK_IDLE
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | 0x400)
#endif

struct timer_base timer_bases[NR_CPUS];

static inline struct timer_base *this_cpu_base() { return &timer_bases[smp_processor_id()]; }

static inline u32 timer_get_idx(const struct timer_list *timer) {
  return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}
static inline void timer_set_idx(struct timer_list *timer, u32 idx) {
  timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

u32 calc_wheel_index(u32 expires, u32 clk) {
  u32 delta = expires - clk;
  // A due timer goes to the level-0 slot the next softirq examines. (Its delta, read unsigned,
  // lies beyond every level's range, so testing it first changes no other case.)
  if ((s32)delta < 0) return clk & LVL_MASK;
  for (u32 lvl = 0; lvl < LVL_DEPTH - 1; lvl++) {
    u32 shift = lvl * LVL_CLK_SHIFT;
    // Level n holds deltas below 63 × 8^n; one granule more puts the timer into the first slot
    // that starts strictly after its expiry.
    if (delta < (u32)(LVL_SIZE - 1) << shift) return lvl * LVL_SIZE + (((expires + (1u << shift)) >> shift) & LVL_MASK);
  }
  if (delta >= WHEEL_TIMEOUT_CUTOFF) expires = clk + WHEEL_TIMEOUT_MAX;
  u32 shift = (LVL_DEPTH - 1) * LVL_CLK_SHIFT;
  return (LVL_DEPTH - 1) * LVL_SIZE + (((expires + (1u << shift)) >> shift) & LVL_MASK);
}

static void enqueue_timer(struct timer_base *base, struct timer_list *timer, u32 idx) VX_REQUIRES(base->lock) {
  hlist_add_head(&timer->entry, &base->vectors[idx]);
  __set_bit(idx, base->pending_map);
  timer_set_idx(timer, idx);
}

static void internal_add_timer(struct timer_base *base, struct timer_list *timer) VX_REQUIRES(base->lock) {
  enqueue_timer(base, timer, calc_wheel_index((u32)timer->expires, base->wheel_clk));
}

// Unlinks a pending timer; `clear_pending` marks it not pending (a timer about to be queued
// again keeps its pprev).
static void detach_timer(struct timer_list *timer, bool clear_pending) {
  struct hlist_node *entry = &timer->entry;
  __hlist_del(entry);
  if (clear_pending) entry->pprev = nullptr;
  entry->next = TIMER_ENTRY_STATIC;
}

static int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
    VX_REQUIRES(base->lock) {
  if (!timer_pending(timer)) return 0;
  u32 idx = timer_get_idx(timer);
  // The bucket's bit goes when this was its only timer.
  if (timer->entry.pprev == &base->vectors[idx].first && !timer->entry.next) __clear_bit(idx, base->pending_map);
  detach_timer(timer, clear_pending);
  return 1;
}

// Locks the base that holds the timer and stores it in *basep. A timer being moved has its
// migrating bit set until the new CPU is stored together with the bit's clearing; wait that out,
// then lock the base named, and start again if the flags changed meanwhile (the timer moved while
// we waited for the lock).
static void lock_timer_base(struct timer_list *timer, struct timer_base **basep, unsigned long *flags)
    VX_ACQUIRE((*basep)->lock) {
  for (;;) {
    u32 tf = READ_ONCE(timer->flags);
    if (!(tf & TIMER_MIGRATING)) {
      *basep = &timer_bases[tf & TIMER_CPUMASK];
      spin_lock_irqsave(&(*basep)->lock, *flags);
      if (READ_ONCE(timer->flags) == tf) return;
      spin_unlock_irqrestore(&(*basep)->lock, *flags);
    }
    barrier();
  }
}

// Moves a timer that is not queued and not running from *basep to `new_base`, and makes *basep
// `new_base`: the lock of *basep is held on entry and on return, but it is another base's lock.
static void switch_timer_base(struct timer_list *timer, struct timer_base **basep, struct timer_base *new_base)
    VX_REQUIRES((*basep)->lock)
    // The analysis names locks by expression and cannot follow one lock handed to another base
    // under the same name.
    VX_NO_THREAD_SAFETY_ANALYSIS {
  timer->flags |= TIMER_MIGRATING;
  spin_unlock(&(*basep)->lock);
  spin_lock(&new_base->lock);
  // The new CPU and the end of the migration in one store.
  WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | new_base->cpu);
  *basep = new_base;
}

static int __mod_timer(struct timer_list *timer, unsigned long expires, bool pending_only) {
  struct timer_base *base;
  unsigned long flags;
  u32 idx = ~0u, clk = 0;

  if (timer_pending(timer)) {
    if (timer->expires == expires) return 1;
    // The same-bucket shortcut compares against the wheel clock under the base lock, so that it
    // never rewrites a timer that another CPU is moving to its own wheel at this moment.
    lock_timer_base(timer, &base, &flags);
    clk = base->wheel_clk;
    idx = calc_wheel_index((u32)expires, clk);
    if (timer_pending(timer) && idx == timer_get_idx(timer)) {
      timer->expires = expires;
      spin_unlock_irqrestore(&base->lock, flags);
      return 1;
    }
  } else {
    lock_timer_base(timer, &base, &flags);
  }
  BUG_ON(!timer->function);

  int ret = detach_if_pending(timer, base, false);
  if (!ret && pending_only) {
    spin_unlock_irqrestore(&base->lock, flags);
    return 0;
  }
  struct timer_base *new_base = this_cpu_base();
  // A timer whose callback runs stays on its base, so del_timer_sync still finds it running.
  if (base != new_base && base->running_timer != timer) switch_timer_base(timer, &base, new_base);

  timer->expires = expires;
  if (idx != ~0u && clk == base->wheel_clk)
    enqueue_timer(base, timer, idx);
  else
    internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *, struct lock_class_key *) {
  timer->entry.pprev = nullptr;
  timer->flags = (flags & ~TIMER_CPUMASK) | (u32)smp_processor_id();
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, false); }
int mod_timer_pending(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, true); }

void add_timer(struct timer_list *timer) {
  BUG_ON(timer_pending(timer));
  mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu) {
  BUG_ON(timer_pending(timer) || !timer->function);
  struct timer_base *new_base = &timer_bases[cpu];
  unsigned long flags;
  struct timer_base *base;
  lock_timer_base(timer, &base, &flags);
  if (base != new_base) switch_timer_base(timer, &base, new_base);
  internal_add_timer(base, timer);
  spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer) {
  if (!timer_pending(timer)) return 0;
  unsigned long flags;
  struct timer_base *base;
  lock_timer_base(timer, &base, &flags);
  int ret = detach_if_pending(timer, base, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int try_to_del_timer_sync(struct timer_list *timer) {
  unsigned long flags;
  struct timer_base *base;
  lock_timer_base(timer, &base, &flags);
  int ret = -1;
  if (base->running_timer != timer) ret = detach_if_pending(timer, base, true);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int del_timer_sync(struct timer_list *timer) {
  // In hard-interrupt context the callback may be the very code this interrupted.
  WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
  for (;;) {
    int ret = try_to_del_timer_sync(timer);
    if (ret >= 0) return ret;
    barrier();
  }
}

static void call_timer_fn(struct timer_list *, void (*fn)(unsigned long), unsigned long data) {
  unsigned int count = preempt_count();
  fn(data);
  unsigned int now = preempt_count();
  if (count != now) {
    WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", (void *)fn, count, now);
    // Repair the count so one faulty callback does not poison the rest of the softirq.
    if (now > count)
      preempt_count_sub(now - count);
    else
      preempt_count_add(count - now);
  }
}

static void expire_timers(struct timer_base *base, struct hlist_head *head) VX_REQUIRES(base->lock) {
  while (!hlist_empty(head)) {
    struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
    base->running_timer = timer;
    detach_timer(timer, true);
    void (*fn)(unsigned long) = timer->function;
    unsigned long data = timer->data;
    if (timer->flags & TIMER_IRQSAFE) {
      spin_unlock(&base->lock);
      call_timer_fn(timer, fn, data);
      spin_lock(&base->lock);
    } else {
      spin_unlock_irq(&base->lock);
      call_timer_fn(timer, fn, data);
      spin_lock_irq(&base->lock);
    }
  }
}

// Moves the buckets due at the current wheel clock to `heads`, one list per level; returns how
// many levels were examined. Level n is examined only when the clock is a multiple of 8^n.
static int collect_expired_timers(struct timer_base *base, struct hlist_head *heads) VX_REQUIRES(base->lock) {
  u32 clk = base->wheel_clk;
  int levels = 0;
  for (u32 lvl = 0; lvl < LVL_DEPTH; lvl++) {
    u32 idx = (clk & LVL_MASK) + lvl * LVL_SIZE;
    if (__test_and_clear_bit(idx, base->pending_map)) {
      heads[lvl].first = base->vectors[idx].first;
      if (heads[lvl].first) heads[lvl].first->pprev = &heads[lvl].first;
      base->vectors[idx].first = nullptr;
    }
    levels++;
    if (clk & ((1u << LVL_CLK_SHIFT) - 1)) break;
    clk >>= LVL_CLK_SHIFT;
  }
  return levels;
}

static void __run_timers(struct timer_base *base) {
  if (time_before(jiffies, timer_base_clk_hint(base))) return;
  spin_lock_irq(&base->lock);
  while (time_after_eq(jiffies, base->wheel_clk)) {
    struct hlist_head heads[LVL_DEPTH] = {};
    int levels = collect_expired_timers(base, heads);
    base->wheel_clk++;
    while (levels--) expire_timers(base, heads + levels);
  }
  base->running_timer = nullptr;
  spin_unlock_irq(&base->lock);
}

void run_timer_softirq(struct softirq_action *) { __run_timers(this_cpu_base()); }

void run_local_timers() {
  hrtimer_run_queues();
  if (time_before(jiffies, timer_base_clk_hint(this_cpu_base()))) return;
  raise_softirq(TIMER_SOFTIRQ);
}

int timers_dead_cpu(unsigned int cpu) {
  BUG_ON(cpu_online(cpu));
  struct timer_base *new_base = this_cpu_base();
  struct timer_base *old_base = &timer_bases[cpu];
  // The surviving CPU's base first; only the hotplug sequence holds two.
  spin_lock_irq(&new_base->lock);
  spin_lock(&old_base->lock);
  BUG_ON(old_base->running_timer);
  for (u32 i = 0; i < WHEEL_SIZE; i++) {
    struct hlist_head *head = &old_base->vectors[i];
    while (!hlist_empty(head)) {
      struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
      detach_timer(timer, false);
      timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
      internal_add_timer(new_base, timer);
    }
    __clear_bit(i, old_base->pending_map);
  }
  spin_unlock(&old_base->lock);
  spin_unlock_irq(&new_base->lock);
  return 0;
}

void init_timers() {
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++) {
    struct timer_base *base = &timer_bases[cpu];
    base->cpu = cpu;
    spin_lock_init(&base->lock);
    spin_guard guard(&base->lock);
    base->wheel_clk = (u32)jiffies;
  }
  open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// Jiffy sleeps.

static void process_timeout(unsigned long data) { wake_up_process((struct task_struct *)data); }

__sched long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return MAX_SCHEDULE_TIMEOUT;
  }
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
    dump_stack();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  unsigned long expire = (unsigned long)(u32)((u32)timeout + (u32)jiffies);
  struct timer_list timer;
  setup_timer_on_stack(&timer, process_timeout, (unsigned long)current);
  __mod_timer(&timer, expire, false);
  schedule();
  del_singleshot_timer_sync(&timer);
  s32 left = (s32)((u32)expire - (u32)jiffies);
  return left < 0 ? 0 : left;
}

__sched long schedule_timeout_interruptible(long timeout) {
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}
__sched long schedule_timeout_killable(long timeout) {
  __set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}
__sched long schedule_timeout_uninterruptible(long timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}
__sched long schedule_timeout_idle(long timeout) {
  __set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

void msleep(unsigned int msecs) {
  long timeout = (long)__msecs_to_jiffies(msecs) + 1;
  while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  long timeout = (long)__msecs_to_jiffies(msecs) + 1;
  while (timeout && !signal_pending_state(TASK_INTERRUPTIBLE, current)) timeout = schedule_timeout_interruptible(timeout);
  return jiffies_to_msecs((unsigned long)timeout);
}

void usleep_range(unsigned long min, unsigned long max) {
  ktime_t expires = (ktime_t)(u32)((u32)min * (u32)NSEC_PER_USEC);
  u64 delta = (u64)(max - min) * NSEC_PER_USEC;
  __set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_hrtimeout_range(&expires, delta, HRTIMER_MODE_REL);
}

// Rounding to whole seconds.

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up) {
  u32 original = (u32)j;
  u32 skew = (u32)cpu * 3;
  u32 v = (u32)j + skew;
  u32 rem = v % HZ;
  // Within the first quarter second round down, else up: timers cluster on whole seconds
  // without moving much earlier.
  if (rem < HZ / 4 && !force_up)
    v -= rem;
  else
    v = v - rem + HZ;
  v -= skew;
  if (!time_after(v, jiffies)) return original;
  return v;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long delta, int cpu) {
  u32 now = (u32)jiffies;
  return (u32)(round_jiffies_common(now + (u32)delta, cpu, false) - now);
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long delta) { return __round_jiffies_relative(delta, smp_processor_id()); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long delta, int cpu) {
  u32 now = (u32)jiffies;
  return (u32)(round_jiffies_common(now + (u32)delta, cpu, true) - now);
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long delta) { return __round_jiffies_up_relative(delta, smp_processor_id()); }
