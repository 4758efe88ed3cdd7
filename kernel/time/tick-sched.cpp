// The emulated tick: in high-resolution mode the tick device fires for the earliest hrtimer, and
// the tick itself is an hrtimer per CPU that runs the tick duties once per period.
#include <vorex/cpumask.h>
#include <vorex/hrtimer.h>
#include <vorex/irq.h>
#include <vorex/jiffies.h>
#include <vorex/percpu.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>

#include <asm/ptrace.h>

#include "tick-internal.h"

struct tick_sched {
  struct hrtimer sched_timer;
  unsigned long check_clocks;
  int nohz_mode;
  int tick_stopped;
  bool timer_initialised;
};

static struct tick_sched tick_cpu_sched[NR_CPUS];
// The monotonic time of the last jiffies update by the emulated tick (under jiffies_lock).
static ktime_t last_jiffies_update;

static void tick_do_update_jiffies64(ktime_t now) {
  // Checked first without the lock: most CPUs and most calls have nothing to do.
  if (now - READ_ONCE(last_jiffies_update) < tick_period) return;
  write_seqlock(&jiffies_lock);
  ktime_t delta = now - last_jiffies_update;
  if (delta >= tick_period) {
    delta -= tick_period;
    last_jiffies_update += tick_period;
    unsigned long ticks = 0;
    if (delta >= tick_period) {
      ticks = (unsigned long)(delta / tick_period);
      last_jiffies_update += (ktime_t)ticks * tick_period;
    }
    do_timer(ticks + 1);
    tick_next_period = last_jiffies_update + tick_period;
    write_sequnlock(&jiffies_lock);
    update_wall_time();
    return;
  }
  write_sequnlock(&jiffies_lock);
}

static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer) {
  struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
  ktime_t now = ktime_get();
  if (tick_do_timer_cpu == smp_processor_id()) tick_do_update_jiffies64(now);
  struct pt_regs *regs = get_irq_regs();
  // A tick run without an interrupted frame counts as a kernel-mode tick, as the periodic tick
  // does: it must still run its per-tick duties (timers, RCU, the scheduler).
  update_process_times(regs ? user_mode(regs) : 0);
  if (ts->tick_stopped) return HRTIMER_NORESTART;
  hrtimer_forward(timer, now, tick_period);
  return HRTIMER_RESTART;
}

void tick_setup_sched_timer() {
  struct tick_sched *ts = &tick_cpu_sched[smp_processor_id()];
  ktime_t now = ktime_get();
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_sched_timer;
  ts->timer_initialised = true;
  write_seqlock(&jiffies_lock);
  if (last_jiffies_update == 0) last_jiffies_update = tick_next_period;
  ktime_t expires = last_jiffies_update;
  write_sequnlock(&jiffies_lock);
  hrtimer_set_expires(&ts->sched_timer, expires);
  if (sched_skew_tick) {
    u64 offset = (u64)(tick_period >> 1) / NR_CPUS;
    hrtimer_set_expires(&ts->sched_timer, expires + (ktime_t)(offset * (u64)smp_processor_id()));
  }
  hrtimer_forward(&ts->sched_timer, now, tick_period);
  hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
}

void tick_cancel_sched_timer(int cpu) {
  struct tick_sched *ts = &tick_cpu_sched[cpu];
  if (ts->timer_initialised) hrtimer_cancel(&ts->sched_timer);
  __builtin_memset(ts, 0, sizeof(*ts));
}
