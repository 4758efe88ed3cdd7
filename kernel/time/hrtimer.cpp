// High-resolution timers. Each CPU keeps four time-ordered queues (monotonic, real, boot, TAI
// clocks) under one raw spin lock. In low-resolution mode the tick runs them; once the timekeeper
// and the tick device allow it, each CPU switches to high-resolution mode: the tick device
// becomes one-shot, programmed for the earliest timer, and the tick itself becomes an hrtimer.
#include <vorex/workqueue.h>
#include <vorex/hrtimer.h>

#include <vorex/bug.h>
#include <vorex/clockchips.h>
#include <vorex/cmdline.h>
#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kstrtox.h>
#include <vorex/lock_assert.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/restart_block.h>
#include <vorex/timerfd.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>

#include "tick-internal.h"

unsigned int hrtimer_resolution = TICK_NSEC_LOWRES;
static bool hrtimer_hres_enabled = true;

static struct hrtimer_cpu_base hrtimer_bases[NR_CPUS];

static ktime_t ktime_get_real_base() { return ktime_get_real(); }
static ktime_t ktime_get_boottime_base() { return ktime_get_boottime(); }
static ktime_t ktime_get_clocktai_base() { return ktime_get_clocktai(); }

struct clock_base_desc {
  int clockid;
  ktime_t (*get_time)();
};
static constexpr struct clock_base_desc clock_base_descs[HRTIMER_MAX_CLOCK_BASES] = {
    {CLOCK_MONOTONIC, ktime_get},
    {CLOCK_REALTIME, ktime_get_real_base},
    {CLOCK_BOOTTIME, ktime_get_boottime_base},
    {CLOCK_TAI, ktime_get_clocktai_base},
};

static constexpr int hrtimer_clock_to_base_table[16] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 0, 0, 0, 0, 0, HRTIMER_BASE_BOOTTIME,
    0, 0, 0, HRTIMER_BASE_TAI, 0, 0, 0, 0,
};
static inline int hrtimer_clockid_to_base(int clock_id) {
  return (unsigned int)clock_id < 16 ? hrtimer_clock_to_base_table[clock_id] : HRTIMER_BASE_MONOTONIC;
}

// Where a timer's base points while it moves between CPUs: lockers spin on it instead of locking
// a CPU base that no longer holds the timer.
static struct hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

static inline struct hrtimer_cpu_base *this_cpu_hrtimer_base() { return &hrtimer_bases[smp_processor_id()]; }

bool hrtimer_hres_active() { return this_cpu_hrtimer_base()->hres_active; }

static int __init setup_hrtimer_hres(char *str) {
  bool val;
  if (kstrtobool(str, &val)) return 0;
  hrtimer_hres_enabled = val;
  return 1;
}
__setup("highres=", setup_hrtimer_hres);

// Locks the CPU base that holds the timer and stores the timer's clock base in *basep.
static void lock_hrtimer_base(const struct hrtimer *timer, struct hrtimer_clock_base **basep, unsigned long *flags)
    VX_ACQUIRE((*basep)->cpu_base->lock) {
  for (;;) {
    *basep = READ_ONCE(timer->base);
    if (*basep != &migration_base) {
      raw_spin_lock_irqsave(&(*basep)->cpu_base->lock, *flags);
      if (*basep == READ_ONCE(timer->base)) return;
      raw_spin_unlock_irqrestore(&(*basep)->cpu_base->lock, *flags);
    }
    barrier();
  }
}

// The earliest hard expiry over the bases with timers, on the monotonic clock (at least 0);
// KTIME_MAX when none. Sets next_timer.
static ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base) VX_REQUIRES(cpu_base->lock) {
  ktime_t expires_next = KTIME_MAX;
  cpu_base->next_timer = nullptr;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    if (!(cpu_base->active_bases & (1u << i))) continue;
    struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
    struct timerqueue_node *next = timerqueue_getnext(&base->active);
    if (!next) continue;
    struct hrtimer *timer = container_of(next, struct hrtimer, node);
    ktime_t expires = next->expires - base->offset;
    if (expires < expires_next) {
      expires_next = expires;
      cpu_base->next_timer = timer;
    }
  }
  if (expires_next < 0) expires_next = 0;
  return expires_next;
}

static ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base) VX_REQUIRES(base->lock) {
  ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
  ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
  ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
  return ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);
}

// Programs the tick device for the earliest timer of this CPU (high-resolution mode only).
static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal) VX_REQUIRES(cpu_base->lock) {
  if (!cpu_base->hres_active) return;
  ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
  if (skip_equal && expires_next == cpu_base->expires_next) return;
  cpu_base->expires_next = expires_next;
  // After a hang the device stays where the interrupt put it, so the system can make progress.
  if (cpu_base->hang_detected) return;
  tick_program_event(expires_next, 1);
}

// A timer became the earliest of its queue: bring the device forward if it fires later.
static void hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
    VX_REQUIRES(base->cpu_base->lock) {
  struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
  ktime_t expires = hrtimer_get_expires(timer) - base->offset;
  WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
  // A timer queued on another CPU's base, or from inside the interrupt (which re-evaluates on
  // its way out), needs nothing here.
  if (base->cpu_base != cpu_base) return;
  VX_ASSERT_HELD(&cpu_base->lock);  // it is base->cpu_base's
  if (cpu_base->in_hrtirq) return;
  if (expires < 0) expires = 0;
  if (expires >= cpu_base->expires_next) return;
  cpu_base->next_timer = timer;
  if (cpu_base->hang_detected) return;
  cpu_base->expires_next = expires;
  tick_program_event(expires, 1);
}

// Queues the timer by its hard expiry; true when it became the earliest of its queue.
static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base) VX_REQUIRES(base->cpu_base->lock) {
  base->cpu_base->active_bases |= 1u << base->index;
  timer->state = HRTIMER_STATE_ENQUEUED;
  return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, bool reprogram)
    VX_REQUIRES(base->cpu_base->lock) {
  u8 state = timer->state;
  timer->state = newstate;
  if (!(state & HRTIMER_STATE_ENQUEUED)) return;
  if (!timerqueue_del(&base->active, &timer->node)) base->cpu_base->active_bases &= ~(1u << base->index);
  // The device was programmed for this timer: move it to the next one.
  if (reprogram && timer == base->cpu_base->next_timer) hrtimer_force_reprogram(base->cpu_base, true);
}

static int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart)
    VX_REQUIRES(base->cpu_base->lock) {
  if (!hrtimer_is_queued(timer)) return 0;
  // A restart keeps the enqueued state so hrtimer_active never sees a gap.
  u8 state = restart ? timer->state : HRTIMER_STATE_INACTIVE;
  bool reprogram = base->cpu_base == this_cpu_hrtimer_base();
  __remove_hrtimer(timer, base, state, reprogram);
  return 1;
}

// Moves the timer to the same clock's base of this CPU unless its callback runs now, and makes
// *basep that base: the lock of (*basep)->cpu_base is held on entry and on return, but it may be
// another CPU base's lock.
static void switch_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base **basep)
    VX_REQUIRES((*basep)->cpu_base->lock)
    // The analysis names locks by expression and cannot follow one lock handed to another base
    // under the same name.
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct hrtimer_clock_base *base = *basep;
  struct hrtimer_cpu_base *new_cpu_base = this_cpu_hrtimer_base();
  struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];
  if (base == new_base || base->cpu_base->running == timer) return;
  WRITE_ONCE(timer->base, &migration_base);
  raw_spin_unlock(&base->cpu_base->lock);
  raw_spin_lock(&new_cpu_base->lock);
  WRITE_ONCE(timer->base, new_base);
  *basep = new_base;
}

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode) {
  __builtin_memset(timer, 0, sizeof(*timer));
  struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
  // A relative timer on the real clock means "so much time from now": the monotonic clock, so
  // that setting the wall clock does not move it.
  if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL)) clock_id = CLOCK_MONOTONIC;
  timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
  timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode) {
  unsigned long flags;
  struct hrtimer_clock_base *base;
  lock_hrtimer_base(timer, &base, &flags);
  remove_hrtimer(timer, base, true);
  if (mode & HRTIMER_MODE_REL) tim = ktime_add_safe(tim, base->get_time());
  hrtimer_set_expires_range_ns(timer, tim, delta_ns);
  switch_hrtimer_base(timer, &base);
  bool leftmost = enqueue_hrtimer(timer, base);
  if (leftmost && base->cpu_base->hres_active) hrtimer_reprogram(timer, base);
  raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer) {
  // Nothing queued and nothing running: done without the lock.
  if (!hrtimer_active(timer)) return 0;
  unsigned long flags;
  struct hrtimer_clock_base *base;
  lock_hrtimer_base(timer, &base, &flags);
  int ret = -1;
  if (base->cpu_base->running != timer) ret = remove_hrtimer(timer, base, false);
  raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
  return ret;
}

int hrtimer_cancel(struct hrtimer *timer) {
  for (;;) {
    int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0) return ret;
    barrier();
  }
}

// The running timer read without the lock: hrtimer_active pairs it with the base's sequence
// count, which __run_hrtimer bumps around every change of it, and retries when one intervened.
static inline struct hrtimer *hrtimer_running_unlocked(struct hrtimer_cpu_base *cpu_base) VX_NO_THREAD_SAFETY_ANALYSIS {
  return READ_ONCE(cpu_base->running);
}

bool hrtimer_active(const struct hrtimer *timer) {
  for (;;) {
    struct hrtimer_clock_base *base = READ_ONCE(timer->base);
    struct hrtimer_cpu_base *cpu_base = base->cpu_base;
    u32 seq = raw_read_seqcount(&cpu_base->seq);
    if (timer->state != HRTIMER_STATE_INACTIVE || hrtimer_running_unlocked(cpu_base) == timer) return true;
    if (!read_seqcount_retry(&cpu_base->seq, seq) && base == READ_ONCE(timer->base)) return false;
  }
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval) {
  ktime_t delta = now - hrtimer_get_expires(timer);
  if (delta < 0) return 0;
  if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED)) return 0;
  if (interval < (ktime_t)hrtimer_resolution) interval = hrtimer_resolution;
  u64 orun = 1;
  if (delta >= interval) {
    s64 incr = interval;
    orun = (u64)(delta / incr);
    ktime_t step = (ktime_t)(incr * (s64)orun);
    timer->_softexpires += step;
    timer->node.expires += step;
    if (hrtimer_get_expires(timer) > now) return orun;
    // The expiry must end up strictly after now.
    orun++;
  }
  timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
  timer->node.expires = ktime_add_safe(timer->node.expires, interval);
  return orun;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool) {
  unsigned long flags;
  struct hrtimer_clock_base *base;
  lock_hrtimer_base(timer, &base, &flags);
  ktime_t rem = hrtimer_get_expires(timer) - base->get_time();
  raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
  return rem;
}

// Runs one expired timer with the lock dropped (interrupts stay off), then re-queues it when it
// asks for a restart and did not already start itself again.
static void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base, struct hrtimer *timer)
    VX_REQUIRES(cpu_base->lock) {
  VX_ASSERT_HELD(&base->cpu_base->lock);  // base is one of cpu_base's clock bases
  cpu_base->running = timer;
  // hrtimer_active readers must see running set before the state is cleared.
  write_seqcount_begin(&cpu_base->seq);
  __remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
  enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;
  raw_spin_unlock(&cpu_base->lock);
  enum hrtimer_restart restart = fn(timer);
  raw_spin_lock(&cpu_base->lock);
  if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED)) enqueue_hrtimer(timer, base);
  write_seqcount_end(&cpu_base->seq);
  WARN_ON_ONCE(cpu_base->running != timer);
  cpu_base->running = nullptr;
}

static void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now) VX_REQUIRES(cpu_base->lock) {
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    if (!(cpu_base->active_bases & (1u << i))) continue;
    struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
    ktime_t basenow = now + base->offset;
    struct timerqueue_node *node;
    while ((node = timerqueue_getnext(&base->active))) {
      struct hrtimer *timer = container_of(node, struct hrtimer, node);
      // Run from the soft expiry on: a later timer whose slack allows it goes with this batch.
      if (basenow < hrtimer_get_softexpires(timer)) break;
      __run_hrtimer(cpu_base, base, timer);
    }
  }
}

void hrtimer_interrupt(struct clock_event_device *dev) {
  struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
  BUG_ON(!cpu_base->hres_active);
  cpu_base->nr_events++;
  dev->next_event = KTIME_MAX;

  raw_spin_lock(&cpu_base->lock);
  ktime_t entry_time = hrtimer_update_base(cpu_base), now = entry_time;
  for (int retries = 0;; retries++) {
    cpu_base->in_hrtirq = 1;
    // Timers started by the callbacks must not program the device: expires_next is unset.
    cpu_base->expires_next = KTIME_MAX;
    __hrtimer_run_queues(cpu_base, now);
    ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
    cpu_base->expires_next = expires_next;
    cpu_base->in_hrtirq = 0;
    raw_spin_unlock(&cpu_base->lock);
    if (!tick_program_event(expires_next, 0)) {
      cpu_base->hang_detected = 0;
      return;
    }
    // The next event is already due: run again, at most three runs in all.
    if (retries == 2) break;
    raw_spin_lock(&cpu_base->lock);
    now = hrtimer_update_base(cpu_base);
    cpu_base->nr_retries++;
  }
  // Three runs did not catch up: let the system breathe for as long as the runs took, 100 ms at
  // most, before the device fires again.
  raw_spin_lock(&cpu_base->lock);
  cpu_base->nr_hangs++;
  cpu_base->hang_detected = 1;
  raw_spin_unlock(&cpu_base->lock);
  ktime_t delta = now - entry_time;
  if ((unsigned int)delta > cpu_base->max_hang_time) cpu_base->max_hang_time = (unsigned int)delta;
  ktime_t expires = delta > 100 * NSEC_PER_MSEC ? now + 100 * NSEC_PER_MSEC : now + delta;
  tick_program_event(expires, 1);
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
  }
}

static void retrigger_next_event(void *) {
  struct hrtimer_cpu_base *base = this_cpu_hrtimer_base();
  if (!base->hres_active) return;
  raw_spin_lock(&base->lock);
  hrtimer_update_base(base);
  hrtimer_force_reprogram(base, false);
  raw_spin_unlock(&base->lock);
}

static void hrtimer_switch_to_hres() {
  struct hrtimer_cpu_base *base = this_cpu_hrtimer_base();
  if (tick_init_highres()) {
    printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", base->cpu);
    return;
  }
  base->hres_active = 1;
  hrtimer_resolution = 1;
  tick_setup_sched_timer();
  retrigger_next_event(nullptr);
}

void hrtimer_run_queues() {
  struct hrtimer_cpu_base *cpu_base = this_cpu_hrtimer_base();
  if (cpu_base->hres_active) return;
  // The switch waits for a notification that the clock source or the tick device changed.
  if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
    hrtimer_switch_to_hres();
    return;
  }
  raw_spin_lock(&cpu_base->lock);
  ktime_t now = hrtimer_update_base(cpu_base);
  __hrtimer_run_queues(cpu_base, now);
  raw_spin_unlock(&cpu_base->lock);
}

static void clock_was_set_work(struct work_struct *);
static DECLARE_WORK(hrtimer_work, clock_was_set_work);
static void clock_was_set_work(struct work_struct *) { clock_was_set(); }

// For callers in atomic context: clock_was_set runs later from system_wq.
void clock_was_set_delayed() { schedule_work(&hrtimer_work); }

void clock_was_set() {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_online(cpu)) continue;
    if ((int)cpu == smp_processor_id()) {
      unsigned long flags;
      local_irq_save(flags);
      retrigger_next_event(nullptr);
      local_irq_restore(flags);
    } else {
      smp_call_function_single((int)cpu, retrigger_next_event, nullptr, 1);
    }
  }
  timerfd_clock_was_set();
}

void hrtimers_resume() {
  WARN_ONCE(!irqs_disabled(), "hrtimers_resume() called with IRQs enabled!");
  retrigger_next_event(nullptr);
  clock_was_set_delayed();
}

int hrtimers_prepare_cpu(unsigned int cpu) {
  struct hrtimer_cpu_base *cpu_base = &hrtimer_bases[cpu];
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
    base->cpu_base = cpu_base;
    base->index = i;
    base->clockid = clock_base_descs[i].clockid;
    base->get_time = clock_base_descs[i].get_time;
    timerqueue_init_head(&base->active);
  }
  cpu_base->cpu = cpu;
  cpu_base->hres_active = 0;
  // A hang noticed just before the CPU went down left the device where that interrupt put it,
  // and a dead CPU's device fires no more: the mark would keep the returning CPU from ever
  // programming its device (its tick included), so the CPU starts without it.
  cpu_base->hang_detected = 0;
  // Nothing else reaches the base of a CPU being brought up; the lock is for the record's rules.
  raw_spin_lock(&cpu_base->lock);
  cpu_base->expires_next = KTIME_MAX;
  raw_spin_unlock(&cpu_base->lock);
  return 0;
}

int hrtimers_dead_cpu(unsigned int scpu) {
  BUG_ON(cpu_online(scpu));
  tick_cancel_sched_timer(scpu);
  local_irq_disable();
  struct hrtimer_cpu_base *new_base = this_cpu_hrtimer_base();
  struct hrtimer_cpu_base *old_base = &hrtimer_bases[scpu];
  raw_spin_lock(&new_base->lock);
  raw_spin_lock(&old_base->lock);
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    struct hrtimer_clock_base *old = &old_base->clock_base[i];
    struct hrtimer_clock_base *nb = &new_base->clock_base[i];
    VX_ASSERT_HELD(&old->cpu_base->lock);
    VX_ASSERT_HELD(&nb->cpu_base->lock);
    struct timerqueue_node *node;
    while ((node = timerqueue_getnext(&old->active))) {
      struct hrtimer *timer = container_of(node, struct hrtimer, node);
      BUG_ON(old_base->running == timer);
      __remove_hrtimer(timer, old, HRTIMER_STATE_ENQUEUED, false);
      timer->base = nb;
      enqueue_hrtimer(timer, nb);
    }
  }
  raw_spin_unlock(&old_base->lock);
  raw_spin_unlock(&new_base->lock);
  // Run what is already due and program the device for the rest.
  struct tick_device *td = tick_get_device(smp_processor_id());
  if (new_base->hres_active && td->evtdev) hrtimer_interrupt(td->evtdev);
  local_irq_enable();
  return 0;
}

void hrtimers_init() {
  hrtimers_prepare_cpu((unsigned int)smp_processor_id());
  // The placeholder's clock base must name a CPU base for hrtimer_active's reads.
  migration_cpu_base.clock_base[0].cpu_base = &migration_cpu_base;
}

// Sleeping.

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer) {
  struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
  struct task_struct *task = t->task;
  t->task = nullptr;
  if (task) wake_up_process(task);
  return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task) {
  sl->timer.function = hrtimer_wakeup;
  sl->task = task;
}

// Sleeps interruptibly until the sleeper's timer fires; true when it did, false on a signal.
static bool do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode) {
  hrtimer_init_sleeper(t, current);
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_expires(&t->timer, mode);
    // A sleeping task counts as frozen: a suspend does not wait for it, and it freezes on its
    // way out.
    if (t->task) freezable_schedule();
    hrtimer_cancel(&t->timer);
    mode = HRTIMER_MODE_ABS;
  } while (t->task && !signal_pending_state(TASK_INTERRUPTIBLE, current));
  __set_current_state(TASK_RUNNING);
  return t->task == nullptr;
}

// Writes the time left to user memory: 0 when none is left (the sleep is over), 1 when some is,
// -EFAULT when the copy fails.
static int update_rmtp(struct hrtimer *timer, struct timespec *rmtp) {
  ktime_t rem = hrtimer_get_remaining(timer);
  if (rem <= 0) return 0;
  struct timespec64 ts64 = ns_to_timespec64(rem);
  struct timespec ts;
  ts.tv_sec = (decltype(ts.tv_sec))ts64.tv_sec;
  ts.tv_nsec = ts64.tv_nsec;
  if (copy_to_user(rmtp, &ts, sizeof(ts))) return -EFAULT;
  return 1;
}

long hrtimer_nanosleep_restart(struct restart_block *restart) {
  struct hrtimer_sleeper t;
  hrtimer_init_on_stack(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
  hrtimer_set_expires(&t.timer, restart->nanosleep.expires);
  if (do_nanosleep(&t, HRTIMER_MODE_ABS)) return 0;
  if (restart->nanosleep.rmtp) {
    int ret = update_rmtp(&t.timer, restart->nanosleep.rmtp);
    if (ret <= 0) return ret;
  }
  return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, enum hrtimer_mode mode, int clockid) {
  // VX_STANDIN(kernel/sched): the task's timer slack and its policy arrive with the task
  // records; until then every task sleeps with the default slack of 50,000 ns.
  u64 slack = 50000;
  struct hrtimer_sleeper t;
  hrtimer_init_on_stack(&t.timer, clockid, mode);
  struct timespec64 ts = {rqtp->tv_sec, rqtp->tv_nsec};
  hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ns(&ts), slack);
  if (do_nanosleep(&t, mode)) return 0;
  // An absolute sleep is simply restarted with the same end.
  if (mode == HRTIMER_MODE_ABS) return -ERESTARTNOHAND;
  if (rmtp) {
    int ret = update_rmtp(&t.timer, rmtp);
    if (ret <= 0) return ret;
  }
  struct restart_block *restart = current_restart_block();
  restart->fn = hrtimer_nanosleep_restart;
  restart->nanosleep.clockid = t.timer.base->clockid;
  restart->nanosleep.rmtp = rmtp;
  restart->nanosleep.expires = hrtimer_get_expires(&t.timer);
  return -ERESTART_RESTARTBLOCK;
}

extern "C" long SyS_nanosleep(struct timespec *rqtp, struct timespec *rmtp) {
  struct timespec tu;
  if (copy_from_user(&tu, rqtp, sizeof(tu))) return -EFAULT;
  if (tu.tv_sec < 0 || (unsigned long)tu.tv_nsec >= (unsigned long)NSEC_PER_SEC) return -EINVAL;
  return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, int clock) {
  if (!expires) {
    schedule();
    return -EINTR;
  }
  // Zero means "do not sleep": a poll that only looks.
  if (!*expires) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  struct hrtimer_sleeper t;
  hrtimer_init_on_stack(&t.timer, clock, mode);
  hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
  hrtimer_init_sleeper(&t, current);
  hrtimer_start_expires(&t.timer, mode);
  if (t.task) schedule();
  hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode) {
  return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode) {
  return schedule_hrtimeout_range_clock(expires, 0, mode, CLOCK_MONOTONIC);
}
