// Alarm timers in the running kernel: an alarm fires once on its clock, a restarting one follows
// the expiry its callback moved, forwarding counts whole intervals, and a cancel waits out a
// callback running on the other CPU.
#include <vorex/alarmtimer.h>
#include <vorex/compiler.h>
#include <vorex/cpu.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/smp.h>
#include <vorex/timekeeping.h>

#include "wait_until.h"

namespace {

constexpr ktime_t kMs = NSEC_PER_MSEC;

volatile int fired;
ktime_t fired_at[4];

enum alarmtimer_restart count_fn(struct alarm *, ktime_t now) {
  if (fired < 4) fired_at[fired] = now;
  fired = fired + 1;
  return ALARMTIMER_NORESTART;
}

// Restarts once, 5 ms after its first expiry.
enum alarmtimer_restart forward_once_fn(struct alarm *alarm, ktime_t now) {
  if (fired < 4) fired_at[fired] = now;
  fired = fired + 1;
  if (fired > 1) return ALARMTIMER_NORESTART;
  alarm_forward(alarm, now, 5 * kMs);
  return ALARMTIMER_RESTART;
}

}  // namespace

KTEST_LATE(alarm, fires_once_on_the_real_time_clock) {
  struct alarm a;
  alarm_init(&a, ALARM_REALTIME, count_fn);
  fired = 0;
  ktime_t start = ktime_get_real();
  alarm_start_relative(&a, 10 * kMs);
  KEXPECT_TRUE(a.node.expires >= start + 10 * kMs && a.node.expires < start + 11 * kMs);
  KEXPECT_TRUE(a.state & ALARMTIMER_STATE_ENQUEUED);
  KEXPECT_WITHIN(100, fired == 1);
  KEXPECT_TRUE(fired_at[0] >= start + 10 * kMs);
  KEXPECT_TRUE(!(a.state & ALARMTIMER_STATE_ENQUEUED));
  KEXPECT_TRUE(alarm_expires_remaining(&a) < 0);
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(1, fired);
  // Nothing left to cancel.
  KEXPECT_EQ(0, alarm_try_to_cancel(&a));
}

KTEST_LATE(alarm, restart_follows_the_forwarded_expiry) {
  struct alarm a;
  alarm_init(&a, ALARM_BOOTTIME, forward_once_fn);
  fired = 0;
  ktime_t first = ktime_get_boottime() + 3 * kMs;
  alarm_start(&a, first);
  KEXPECT_WITHIN(100, fired == 2);
  // The second run is at least one interval after the first expiry, and the alarm is done.
  KEXPECT_TRUE(fired_at[1] >= first + 5 * kMs);
  KEXPECT_TRUE(fired_at[1] - fired_at[0] >= 4 * kMs);
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(2, fired);
  KEXPECT_TRUE(!(a.state & ALARMTIMER_STATE_ENQUEUED));
}

KTEST_LATE(alarm, cancel_before_expiry) {
  struct alarm a;
  alarm_init(&a, ALARM_REALTIME, count_fn);
  fired = 0;
  alarm_start_relative(&a, 50 * kMs);
  KEXPECT_TRUE(alarm_expires_remaining(&a) > 40 * kMs);
  KEXPECT_EQ(1, alarm_cancel(&a));
  KEXPECT_TRUE(!(a.state & ALARMTIMER_STATE_ENQUEUED));
  schedule_timeout_uninterruptible(70);
  KEXPECT_EQ(0, fired);
  // Restarting it arms it at the kept expiry, already past: it fires at once.
  alarm_restart(&a);
  KEXPECT_WITHIN(20, fired == 1);
}

KTEST(alarm, forward_counts_whole_intervals) {
  struct alarm a;
  alarm_init(&a, ALARM_REALTIME, count_fn);
  struct {
    ktime_t expires, now, interval;
    u64 overruns;
    ktime_t new_expires;
  } cases[] = {
      {1000 * kMs, 1010 * kMs, 4 * kMs, 3, 1012 * kMs},  // 2.5 intervals late
      {1000 * kMs, 1008 * kMs, 4 * kMs, 3, 1012 * kMs},  // exactly on an interval: one more
      {1000 * kMs, 1001 * kMs, 4 * kMs, 1, 1004 * kMs},  // under one interval
      {1000 * kMs, 999 * kMs, 4 * kMs, 0, 1000 * kMs},   // not yet due
      {1000 * kMs, 1000 * kMs, 3, 1, 1000 * kMs + 3},    // no rounding to the resolution
  };
  for (const auto &c : cases) {
    a.node.expires = c.expires;
    KEXPECT_EQ(c.overruns, alarm_forward(&a, c.now, c.interval));
    KEXPECT_EQ(c.new_expires, a.node.expires);
  }
  KEXPECT_TRUE(alarmtimer_get_rtcdev() == nullptr);
}

namespace {

struct alarm spinner;
volatile int spinner_running, spinner_done;

enum alarmtimer_restart spin_fn(struct alarm *, ktime_t) {
  spinner_running = 1;
  ktime_t end = ktime_get() + 20 * kMs;
  while (ktime_get() < end) barrier();
  spinner_done = 1;
  return ALARMTIMER_NORESTART;
}

void start_spinner(void *) { alarm_start_relative(&spinner, 2 * kMs); }

}  // namespace

// The callback runs on one CPU while the other cancels: the cancel returns only after it
// finished.
KTEST_LATE(alarm, cancel_waits_for_a_running_callback) {
  if (!cpu_online(1)) return;
  alarm_init(&spinner, ALARM_BOOTTIME, spin_fn);
  spinner_running = 0;
  spinner_done = 0;
  preempt_disable();
  int other = 1 - smp_processor_id();
  int started = smp_call_function_single(other, start_spinner, nullptr, 1);
  ktime_t limit = ktime_get() + 100 * kMs;
  while (started == 0 && !spinner_running && ktime_get() < limit) barrier();
  int running = spinner_running;
  int try_result = alarm_try_to_cancel(&spinner);
  int cancel_result = alarm_cancel(&spinner);
  int done = spinner_done;
  preempt_enable();
  KASSERT_EQ(0, started);
  KASSERT_EQ(1, running);
  KEXPECT_EQ(-1, try_result);
  KEXPECT_EQ(0, cancel_result);
  KEXPECT_EQ(1, done);
}
