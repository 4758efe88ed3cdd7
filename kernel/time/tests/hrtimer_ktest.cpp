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

