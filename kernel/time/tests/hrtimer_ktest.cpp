// High-resolution timers in the running kernel (in high-resolution mode once the counter clock
// source and the one-shot tick device are up): forwarding, the sleep calls' edges, and a timer
// that restarts itself from its callback.
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/percpu.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>
#include <vorex/jiffies.h>
#include <vorex/cpu.h>
#include <vorex/smp.h>

#include "wait_until.h"

namespace {

enum hrtimer_restart no_restart(struct hrtimer *) { return HRTIMER_NORESTART; }

KTEST_LATE(hrtimer, forward) {
  struct hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  t.function = no_restart;
  const ktime_t interval = 5 * NSEC_PER_MSEC;
  hrtimer_set_expires(&t, 1000 * NSEC_PER_MSEC);
  // now = expires + interval: two steps, ending one interval after now.
  KEXPECT_EQ(2ull, hrtimer_forward(&t, 1000 * NSEC_PER_MSEC + interval, interval));
  KEXPECT_EQ(1000 * NSEC_PER_MSEC + 2 * interval, hrtimer_get_expires(&t));
  // Not yet due: nothing changes.
  KEXPECT_EQ(0ull, hrtimer_forward(&t, 0, interval));
  // Below the resolution the resolution is the step (1 ms in low-resolution mode).
  if (!hrtimer_hres_active()) {
    KEXPECT_EQ((unsigned int)NSEC_PER_MSEC, hrtimer_resolution);
    hrtimer_set_expires(&t, 0);
    KEXPECT_EQ(1ull, hrtimer_forward(&t, 10, 1000));
    KEXPECT_EQ((ktime_t)NSEC_PER_MSEC, hrtimer_get_expires(&t));
  }
}

KTEST_LATE(hrtimer, relative_real_time_uses_monotonic) {
  struct hrtimer t;
  hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
  KEXPECT_EQ(CLOCK_MONOTONIC, t.base->clockid);
  hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
  KEXPECT_EQ(CLOCK_REALTIME, t.base->clockid);
  hrtimer_init(&t, 5, HRTIMER_MODE_ABS);  // no base of its own: monotonic
  KEXPECT_EQ(CLOCK_MONOTONIC, t.base->clockid);
}

int restart_calls;
enum hrtimer_restart restart_self(struct hrtimer *t) {
  restart_calls++;
  // Started again from inside, then asks for a restart: it must be queued once.
  hrtimer_start(t, ktime_get() + NSEC_PER_SEC, HRTIMER_MODE_ABS);
  return HRTIMER_RESTART;
}

KTEST_LATE(hrtimer, restart_from_callback_queues_once) {
  struct hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  t.function = restart_self;
  restart_calls = 0;
  unsigned long flags;
  local_irq_save(flags);
  hrtimer_start(&t, ktime_get(), HRTIMER_MODE_ABS);
  KEXPECT_TRUE(hrtimer_active(&t));
  // The expiry the next tick would run: the tick device's interrupt in high-resolution mode,
  // the queues' run from the periodic tick otherwise.
  if (hrtimer_hres_active()) hrtimer_interrupt(tick_get_device(smp_processor_id())->evtdev);
  else hrtimer_run_queues();
  KEXPECT_EQ(1, restart_calls);
  KEXPECT_TRUE(hrtimer_is_queued(&t));
  // Queued once: one cancel takes it off, the next finds nothing.
  KEXPECT_EQ(1, hrtimer_try_to_cancel(&t));
  KEXPECT_EQ(0, hrtimer_try_to_cancel(&t));
  KEXPECT_TRUE(!hrtimer_active(&t));
  local_irq_restore(flags);
}

KTEST_LATE(hrtimer, sleep_edges) {
  ktime_t zero = 0;
  __set_current_state(TASK_INTERRUPTIBLE);
  KEXPECT_EQ(0, schedule_hrtimeout_range(&zero, 1000, HRTIMER_MODE_ABS));
}

}  // namespace

namespace {
volatile int wheel_fired;
void wheel_fn(unsigned long) { wheel_fired = 1; }
}  // namespace

// In high-resolution mode the tick comes from the tick's hrtimer, which runs the per-tick duties
// (the timer wheel among them) only with the interrupted frame at hand: a wheel timer must fire
// while its task busy-waits, and a jiffy sleep must end.
KTEST_LATE(hrtimer, tick_runs_the_timer_wheel) {
  static struct timer_list t;
  wheel_fired = 0;
  setup_timer(&t, wheel_fn, 0);
  unsigned long j0 = jiffies;
  mod_timer(&t, j0 + 5);
  while (!wheel_fired && jiffies - j0 < 100) barrier();
  del_timer_sync(&t);
  KASSERT_EQ(1, wheel_fired);  // without it the sleep below would never end
  j0 = jiffies;
  msleep(10);
  KEXPECT_TRUE(jiffies - j0 >= 10);
}


namespace {

// A timer that keeps CPU 1's interrupt behind: each run busy-waits and asks to run again at once,
// so every interrupt finds its next event already due three times over and reports a hang. It
// stops once it runs anywhere else (moved off CPU 1 when that goes down).
struct hrtimer hog;
volatile int hog_runs;
enum hrtimer_restart hog_fn(struct hrtimer *t) {
  if (smp_processor_id() != 1) return HRTIMER_NORESTART;
  hog_runs = hog_runs + 1;
  ktime_t end = ktime_get() + 100 * NSEC_PER_USEC;
  while (ktime_get() < end) barrier();
  hrtimer_set_expires(t, ktime_get());
  return HRTIMER_RESTART;
}
void start_hog(void *) {
  hrtimer_init(&hog, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
  hog.function = hog_fn;
  hrtimer_start(&hog, 0, HRTIMER_MODE_REL_PINNED);
}

struct hrtimer probe;
volatile int probe_cpu = -1;
enum hrtimer_restart probe_fn(struct hrtimer *) {
  probe_cpu = smp_processor_id();
  return HRTIMER_NORESTART;
}
void start_probe(void *) {
  hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
  probe.function = probe_fn;
  hrtimer_start(&probe, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL_PINNED);
}

}  // namespace

// CPU 1 taken down while its timer interrupt is overrun: once back, its device must be
// programmed again, for its own tick as for any timer started there.
KTEST_LATE(hrtimer, cpu_down_during_a_hang_comes_back_with_timers) {
  if (!cpu_online(1)) return;
  hog_runs = 0;
  KASSERT_EQ(0, smp_call_function_single(1, start_hog, nullptr, 1));
  // Three runs make one overrun interrupt; wait for a second one.
  KEXPECT_WITHIN(100, hog_runs >= 6);
  KASSERT_EQ(0, cpu_down(1));
  hrtimer_cancel(&hog);
  KASSERT_EQ(0, cpu_up(1));
  // Let CPU 1 settle into high-resolution mode, then start a timer there.
  schedule_timeout_uninterruptible(20);
  probe_cpu = -1;
  KASSERT_EQ(0, smp_call_function_single(1, start_probe, nullptr, 1));
  KEXPECT_WITHIN(100, probe_cpu == 1);
  hrtimer_cancel(&probe);
}
