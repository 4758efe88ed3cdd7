// Sleeps on the board: interrupted nanosleeps, the sleep call's limits, timed sleeps measured with
// the model's 27 MHz wake-up timer, and the high-resolution mode both CPUs run in after boot.
#include <asm/tlmd-timer.h>
#include <asm/thread_info.h>
#include <vorex/clocksource.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/tasklet_hrtimer.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait);

namespace {

s64 model_ns() {
  struct wktmr_time t;
  wktmr_read(&t);
  return ((s64)t.sec * WKTMR_FREQ + t.pre) * 1000 / 27;
}

// A signal pending for the running task, for the length of a scope.
struct pending_signal {
  pending_signal() { current_thread_info()->flags |= 1u << TIF_SIGPENDING; }
  ~pending_signal() { current_thread_info()->flags &= ~(1u << TIF_SIGPENDING); }
};

}  // namespace

// Interrupted by a signal: an absolute sleep asks for a plain restart and writes nothing; a
// relative one writes the time left and leaves a restart block that sleeps on to the same end.
KTEST_LATE(nanosleep, interrupted_sleeps) {
  struct timespec left = {77, 77};
  struct restart_block *rb = current_restart_block();
  {
    pending_signal sig;
    ktime_t end = ktime_get() + NSEC_PER_SEC;
    struct timespec abs = {(long)(end / NSEC_PER_SEC), (long)(end % NSEC_PER_SEC)};
    KEXPECT_EQ(-ERESTARTNOHAND, hrtimer_nanosleep(&abs, &left, HRTIMER_MODE_ABS, CLOCK_MONOTONIC));
    KEXPECT_EQ(77l, (long)left.tv_sec);
    KEXPECT_EQ(77l, (long)left.tv_nsec);

    struct timespec rel = {1, 0};
    ktime_t before = ktime_get();
    KEXPECT_EQ(-ERESTART_RESTARTBLOCK, hrtimer_nanosleep(&rel, &left, HRTIMER_MODE_REL, CLOCK_MONOTONIC));
    s64 left_ns = (s64)left.tv_sec * NSEC_PER_SEC + left.tv_nsec;
    // Counted to the end of the slack (50 us) after the requested second.
    KEXPECT_TRUE(left_ns > 900 * NSEC_PER_MSEC && left_ns <= NSEC_PER_SEC + 50 * NSEC_PER_USEC);
    KEXPECT_TRUE(rb->fn == hrtimer_nanosleep_restart);
    KEXPECT_TRUE(rb->nanosleep.rmtp == &left);
    KEXPECT_EQ(CLOCK_MONOTONIC, rb->nanosleep.clockid);
    s64 end_off = rb->nanosleep.expires - before;
    KEXPECT_TRUE(end_off >= NSEC_PER_SEC && end_off < NSEC_PER_SEC + NSEC_PER_MSEC);
  }
  // Without the signal the restart sleeps to the recorded end and reports success.
  rb->nanosleep.expires = ktime_get() + NSEC_PER_MSEC;
  KEXPECT_EQ(0l, rb->fn(rb));
}

// The call's limits on the nanosecond field; a full 999,999,999 ns is slept.
KTEST_LATE(nanosleep, nanosecond_limits) {
  struct timespec ts = {0, 1000000000};
  KEXPECT_EQ(-EINVAL, SyS_nanosleep(&ts, nullptr));
  ts = {-1, 0};
  KEXPECT_EQ(-EINVAL, SyS_nanosleep(&ts, nullptr));
  ts = {0, 999999999};
  s64 t0 = model_ns();
  KEXPECT_EQ(0l, SyS_nanosleep(&ts, nullptr));
  s64 slept = model_ns() - t0;
  KEXPECT_TRUE(slept >= 999999999 && slept < 999999999 + 2 * NSEC_PER_MSEC);
}

// msleep(10) ends at the first tick after 10 whole jiffies, 11 to 12 ms later (plus the wake-up
// after that tick); usleep_range(100, 200) within its range plus the wake-up.
KTEST_LATE(sleep_timing, msleep_and_usleep_range) {
  for (int i = 0; i < 3; i++) {
    s64 t0 = model_ns();
    msleep(10);
    s64 took = model_ns() - t0;
    if (took < 11 * NSEC_PER_MSEC || took > 12 * NSEC_PER_MSEC + 100 * NSEC_PER_USEC)
      ktest_fail(ctx, __FILE__, __LINE__, "msleep(10) in ns", took, 11 * NSEC_PER_MSEC, true);
  }
  for (int i = 0; i < 3; i++) {
    s64 t0 = model_ns();
    usleep_range(100, 200);
    s64 took = model_ns() - t0;
    if (took < 100 * NSEC_PER_USEC || took > 250 * NSEC_PER_USEC)
      ktest_fail(ctx, __FILE__, __LINE__, "usleep_range(100, 200) in ns", took, 100 * NSEC_PER_USEC, true);
  }
}

namespace {
volatile int hres_on[2];
void note_hres(void *) { hres_on[smp_processor_id()] = hrtimer_hres_active(); }
}  // namespace

// After boot both CPUs run in high-resolution mode on the "wktmr" clock source.
KTEST_LATE(sleep_timing, both_cpus_in_high_resolution_mode) {
  KEXPECT_EQ(1u, hrtimer_resolution);
  note_hres(nullptr);
  KEXPECT_EQ(0, smp_call_function_single(1, note_hres, nullptr, 1));
  KEXPECT_EQ(1, hres_on[0]);
  KEXPECT_EQ(1, hres_on[1]);
  char buf[64] = {};
  KEXPECT_EQ(7, (int)available_clocksource_show(buf));
  KEXPECT_EQ(0, strcmp(buf, "wktmr \n"));
}

// "highres=0" keeps the periodic tick and the jiffy resolution (run by its boot case).
KTEST_ALONE(sleep_timing_periodic, highres_off_keeps_the_tick) {
  KEXPECT_TRUE(!hrtimer_hres_active());
  KEXPECT_EQ((unsigned int)NSEC_PER_MSEC, hrtimer_resolution);
  s64 t0 = model_ns();
  msleep(10);
  s64 took = model_ns() - t0;
  // 11 jiffies from a point within a jiffy, plus the wake-up's latency after the tick.
  KEXPECT_TRUE(took >= 10 * NSEC_PER_MSEC && took <= 12 * NSEC_PER_MSEC + NSEC_PER_MSEC / 2);
}

namespace {

struct tasklet_hrtimer tt;
volatile int tt_calls, tt_in_softirq, tt_in_hardirq;
ktime_t tt_first;

enum hrtimer_restart tt_function(struct hrtimer *t) {
  tt_calls = tt_calls + 1;
  tt_in_softirq = tt_in_softirq + (in_serving_softirq() ? 1 : 0);
  tt_in_hardirq = tt_in_hardirq + (in_irq() ? 1 : 0);
  if (tt_calls == 1) {
    tt_first = ktime_get();
    hrtimer_forward(t, tt_first, 2 * NSEC_PER_MSEC);
    return HRTIMER_RESTART;
  }
  return HRTIMER_NORESTART;
}

}  // namespace

// The callback runs in softirq context, not in the hard interrupt; a restart answer runs it once
// more at the forwarded expiry, and then it stays stopped.
KTEST_LATE(tasklet_hrtimer, callback_in_softirq_with_restart) {
  tt_calls = 0;
  tt_in_softirq = 0;
  tt_in_hardirq = 0;
  tasklet_hrtimer_init(&tt, tt_function, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  tasklet_hrtimer_start(&tt, NSEC_PER_MSEC, HRTIMER_MODE_REL);
  msleep(20);
  KEXPECT_EQ(2, tt_calls);
  KEXPECT_EQ(2, tt_in_softirq);
  KEXPECT_EQ(0, tt_in_hardirq);
  KEXPECT_TRUE(!hrtimer_active(&tt.timer));
  tasklet_hrtimer_start(&tt, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
  tasklet_hrtimer_cancel(&tt);
  msleep(60);
  KEXPECT_EQ(2, tt_calls);  // cancelled before it fired
}
