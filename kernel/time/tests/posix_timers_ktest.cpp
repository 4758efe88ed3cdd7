// POSIX timers on the hrtimer clocks, each case in a fresh process whose signals stay blocked:
// the case takes the timer's signal itself, as a delivery would, and so sees its record.
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/cpumask.h>
#include <vorex/ktest.h>
#include <vorex/posix-timers.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>

#include "../../tests/support/subject.h"

using namespace ktest_subject;

namespace {

void block_all() {
  kernel_sigset_t all;
  memset(&all, 0xff, sizeof(all));
  sigprocmask(SIG_BLOCK, &all, nullptr);
}

void sleep_until(ktime_t end) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_hrtimeout(&end, HRTIMER_MODE_ABS);
}

// Takes `sig` off the caller's queues as a delivery does (re-arming its timer); 0 when none.
int take(int sig, struct siginfo *info) {
  kernel_sigset_t others;
  memset(&others, 0xff, sizeof(others));
  sigdelset(&others, sig);
  spin_lock_irq(&current->sighand->siglock);
  int got = dequeue_signal(current, &others, info);
  spin_unlock_irq(&current->sighand->siglock);
  return got;
}

struct itimerspec spec(s64 interval_ns, s64 value_ns) {
  struct itimerspec s;
  s.it_interval = ns_to_timespec(interval_ns);
  s.it_value = ns_to_timespec(value_ns);
  return s;
}

int create(clockid_t clock, int notify, int signo, int value = 0) {
  struct sigevent ev = {};
  ev.sigev_notify = notify;
  ev.sigev_signo = signo;
  ev.sigev_value = value;
  int id = -1;
  long r = sys_timer_create(clock, &ev, &id);
  return r < 0 ? (int)r : id;
}

}  // namespace

KTEST_LATE(posix_timers, create_ids_and_errors) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    int id = -1;
    KEXPECT_EQ(0l, sys_timer_create(CLOCK_MONOTONIC, nullptr, &id));
    KEXPECT_EQ(0, id);
    KEXPECT_EQ(1, create(CLOCK_REALTIME, SIGEV_SIGNAL, SIGRTMIN));
    static const struct {
      clockid_t clock;
      int notify, signo, tid;
      int err;
    } cases[] = {
        {CLOCK_MONOTONIC_RAW, SIGEV_SIGNAL, SIGALRM, 0, -EOPNOTSUPP},
        {CLOCK_REALTIME_COARSE, SIGEV_SIGNAL, SIGALRM, 0, -EOPNOTSUPP},
        {10, SIGEV_SIGNAL, SIGALRM, 0, -EINVAL},
        {16, SIGEV_SIGNAL, SIGALRM, 0, -EINVAL},
        {CLOCK_MONOTONIC, SIGEV_SIGNAL, 0, 0, -EINVAL},
        {CLOCK_MONOTONIC, SIGEV_SIGNAL, 129, 0, -EINVAL},
        {CLOCK_MONOTONIC, SIGEV_THREAD_ID, SIGALRM, 1, -EINVAL},                  // init's thread
        {CLOCK_MONOTONIC, SIGEV_THREAD_ID | SIGEV_THREAD, SIGALRM, -1, -EINVAL},  // -1: our own
        // An id is taken before the event is read: the four refusals above used ids 2-5.
        {CLOCK_MONOTONIC, SIGEV_THREAD_ID, SIGALRM, -1, 6},
        {CLOCK_MONOTONIC, SIGEV_NONE, 0, 0, 7},
        {CLOCK_BOOTTIME, SIGEV_SIGNAL, 128, 0, 8},
        {CLOCK_TAI, SIGEV_SIGNAL, 1, 0, 9},
    };
    for (auto &c : cases) {
      struct sigevent ev = {};
      ev.sigev_notify = c.notify;
      ev.sigev_signo = c.signo;
      ev.sigev_notify_thread_id = c.tid < 0 ? current->pid : c.tid;
      int got = -1;
      long r = sys_timer_create(c.clock, &ev, &got);
      KEXPECT_EQ((long)c.err, r < 0 ? r : (long)got);
    }
    KEXPECT_EQ(-EFAULT, sys_timer_create(CLOCK_MONOTONIC, (struct sigevent *)0xFFFFF000u, &id));
    // Failed creations leave no timer behind.
    int n = 0;
    struct k_itimer *t;
    list_for_each_entry(t, &current->signal->posix_timers, list) n++;
    KEXPECT_EQ(6, n);
    static const int made[] = {0, 1, 6, 7, 8, 9};
    for (int i : made) KEXPECT_EQ(0l, sys_timer_delete(i));
    KEXPECT_EQ(11, current->signal->posix_timer_id);  // the faulting event took id 10
    KEXPECT_TRUE(list_empty(&current->signal->posix_timers));
    KEXPECT_EQ(-EINVAL, sys_timer_delete(0));
    KEXPECT_EQ(-EINVAL, sys_timer_getoverrun(1));
    struct itimerspec s = spec(0, 1000);
    KEXPECT_EQ(-EINVAL, sys_timer_settime(2, 0, &s, nullptr));
    KEXPECT_EQ(-EINVAL, sys_timer_gettime(3, &s));
    KEXPECT_EQ(-EINVAL, sys_timer_delete(-1));
  });
}

// Without an event: SIGALRM carrying the timer's id, code SI_TIMER (-3 for user space). A fired
// one-shot reads zeros; an expired one-shot of kind none reads 0 without pending.
KTEST_LATE(posix_timers, default_event_and_one_shots) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    int unused = create(CLOCK_MONOTONIC, SIGEV_NONE, 0);
    KEXPECT_EQ(0, unused);
    int id = -1;
    KASSERT_TRUE(sys_timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
    KEXPECT_EQ(1, id);
    struct itimerspec s = spec(0, 5 * NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    struct itimerspec cur;
    KEXPECT_EQ(0l, sys_timer_gettime(id, &cur));
    s64 left = timespec_to_ns(&cur.it_value);
    KEXPECT_TRUE(left > 4 * NSEC_PER_MSEC && left <= 5 * NSEC_PER_MSEC);
    sleep_until(ktime_get() + 10 * NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_gettime(id, &cur));
    KEXPECT_EQ(0ll, timespec_to_ns(&cur.it_value) + timespec_to_ns(&cur.it_interval));
    struct siginfo info;
    KEXPECT_EQ(SIGALRM, take(SIGALRM, &info));
    KEXPECT_EQ(-3, (int)(short)info.si_code);
    KEXPECT_EQ(id, info._sifields._timer._sigval);
    KEXPECT_EQ(id, info._sifields._timer._tid);
    KEXPECT_EQ(0, info._sifields._timer._overrun);

    // Kind none: never sent; counts down, then reads 0 once expired.
    s = spec(0, 5 * NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_settime(unused, 0, &s, nullptr));
    KEXPECT_EQ(0l, sys_timer_gettime(unused, &cur));
    left = timespec_to_ns(&cur.it_value);
    KEXPECT_TRUE(left > 4 * NSEC_PER_MSEC && left <= 5 * NSEC_PER_MSEC);
    sleep_until(ktime_get() + 10 * NSEC_PER_MSEC);
    cur.it_value.tv_nsec = 77;
    KEXPECT_EQ(0l, sys_timer_gettime(unused, &cur));
    KEXPECT_EQ(0ll, timespec_to_ns(&cur.it_value));
    KEXPECT_EQ(0, take(SIGALRM, &info));

    // The old value comes back from a re-arm; bad values are refused.
    s = spec(0, NSEC_PER_SEC);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    struct itimerspec old;
    s = spec(0, 0);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, &old));
    left = timespec_to_ns(&old.it_value);
    KEXPECT_TRUE(left > 990 * NSEC_PER_MSEC && left <= NSEC_PER_SEC);
    s.it_value.tv_nsec = NSEC_PER_SEC;
    KEXPECT_EQ(-EINVAL, sys_timer_settime(id, 0, &s, nullptr));
    s = spec(0, 1);
    s.it_interval.tv_sec = -1;
    KEXPECT_EQ(-EINVAL, sys_timer_settime(id, 0, &s, nullptr));
    KEXPECT_EQ(-EINVAL, sys_timer_settime(id, 0, nullptr, nullptr));
    // An absolute expiry already past fires at once.
    struct timespec now;
    sys_clock_gettime(CLOCK_MONOTONIC, &now);
    s.it_interval = {0, 0};
    s.it_value = now;
    KEXPECT_EQ(0l, sys_timer_settime(id, TIMER_ABSTIME, &s, nullptr));
    sleep_until(ktime_get() + NSEC_PER_MSEC);
    KEXPECT_EQ(SIGALRM, take(SIGALRM, &info));
  });
}

// A 10 ms periodic timer: 100 deliveries in a second when each is taken; blocked for 95 ms, one
// delivery that reports the 8 expiries between 20 and 90 ms.
KTEST_LATE(posix_timers, periodic_deliveries_and_overruns) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    const int sig = SIGRTMIN;
    int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, sig, 42);
    KASSERT_TRUE(id == 0);
    struct itimerspec s = spec(10 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC);
    ktime_t t0 = ktime_get();
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    sleep_until(t0 + 95 * NSEC_PER_MSEC);
    struct siginfo info;
    KEXPECT_EQ(sig, take(sig, &info));
    KEXPECT_EQ(8, info._sifields._timer._overrun);
    KEXPECT_EQ(42, info._sifields._timer._sigval);
    KEXPECT_EQ(8l, sys_timer_getoverrun(id));
    KEXPECT_EQ(0, take(sig, &info));

    // Taken at once from now on: one delivery per period, no overruns.
    ktime_t end = ktime_get() + NSEC_PER_SEC;
    int deliveries = 0, overruns = 0;
    while (ktime_get() < end) {
      sleep_until(ktime_get() + NSEC_PER_MSEC);
      while (take(sig, &info) == sig) {
        deliveries++;
        overruns += info._sifields._timer._overrun;
      }
    }
    KEXPECT_TRUE(deliveries >= 99 && deliveries <= 101);
    KEXPECT_EQ(0, overruns);

    // timer_gettime of a periodic timer whose signal waits: the time to its next expiry.
    sleep_until(ktime_get() + 25 * NSEC_PER_MSEC);
    struct itimerspec cur;
    KEXPECT_EQ(0l, sys_timer_gettime(id, &cur));
    KEXPECT_EQ(10 * NSEC_PER_MSEC, (long)timespec_to_ns(&cur.it_interval));
    s64 left = timespec_to_ns(&cur.it_value);
    KEXPECT_TRUE(left > 0 && left <= 10 * NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_delete(id));
    // The queued signal outlives the timer, and its delivery finds nothing to re-arm.
    KEXPECT_EQ(sig, take(sig, &info));
  });
}

// Re-armed between firing and delivery: the stale delivery does not re-arm the timer.
KTEST_LATE(posix_timers, stale_delivery_does_not_rearm) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    const int sig = SIGRTMIN + 1;
    int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, sig);
    KASSERT_TRUE(id == 0);
    struct itimerspec s = spec(10 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    sleep_until(ktime_get() + 15 * NSEC_PER_MSEC);
    s = spec(0, NSEC_PER_SEC);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    struct siginfo info;
    KEXPECT_EQ(sig, take(sig, &info));
    sleep_until(ktime_get() + 30 * NSEC_PER_MSEC);
    KEXPECT_EQ(0, take(sig, &info));
    struct itimerspec cur;
    KEXPECT_EQ(0l, sys_timer_gettime(id, &cur));
    KEXPECT_EQ(0ll, timespec_to_ns(&cur.it_interval));
    s64 left = timespec_to_ns(&cur.it_value);
    KEXPECT_TRUE(left > 900 * NSEC_PER_MSEC && left < 1000 * NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_getoverrun(id));
  });
}

// A 1 ns period blocked for 2.2 s misses more than 2^31 expiries: the count stops at
// DELAYTIMER_MAX instead of wrapping negative. (2.2 s rather than 3: past 2^31 ns is enough.)
KTEST_LATE(posix_timers, overrun_saturates) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    const int sig = SIGRTMIN + 2;
    int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, sig);
    KASSERT_TRUE(id == 0);
    struct itimerspec s = spec(1, 1);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    sleep_until(ktime_get() + 2200ll * NSEC_PER_MSEC);
    struct siginfo info;
    KEXPECT_EQ(sig, take(sig, &info));
    KEXPECT_EQ(0x7FFFFFFF, info._sifields._timer._overrun);
    KEXPECT_EQ(0x7FFFFFFFl, sys_timer_getoverrun(id));
    KEXPECT_EQ(0l, sys_timer_delete(id));
  });
}

// timer_delete against expiries: each round arms a periodic timer to expire about as the delete
// arrives. Every round completes and leaves neither a timer nor a stray re-arm behind. (The
// hrtimer runs on the CPU that armed it, so this exercises the expiry path, not a second CPU.)
KTEST_LATE(posix_timers, delete_against_expiry) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    for (int round = 0; round < 1000; round++) {
      int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGRTMIN + 3);
      KASSERT_TRUE(id >= 0);
      struct itimerspec s = spec(1000, 1000 + (round % 7) * 300);
      KASSERT_TRUE(sys_timer_settime(id, 0, &s, nullptr) == 0);
      KASSERT_TRUE(sys_timer_delete(id) == 0);
    }
    KEXPECT_TRUE(list_empty(&current->signal->posix_timers));
    struct siginfo info;
    while (take(SIGRTMIN + 3, &info)) {
    }
  });
}

// SIGEV_THREAD_ID: the signal is queued for the named thread alone, not for the process.
KTEST_LATE(posix_timers, thread_directed_signal) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    const int sig = SIGRTMIN + 4;
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = sig;
    ev.sigev_notify_thread_id = current->pid;
    int id = -1;
    KASSERT_TRUE(sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    struct itimerspec s = spec(0, NSEC_PER_MSEC);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    sleep_until(ktime_get() + 3 * NSEC_PER_MSEC);
    KEXPECT_TRUE(sigismember(&current->pending.signal, sig));
    KEXPECT_TRUE(!sigismember(&current->signal->shared_pending.signal, sig));
    struct siginfo info;
    KEXPECT_EQ(sig, take(sig, &info));
    KEXPECT_EQ(id, info._sifields._timer._tid);
  });
}

// A process that exits with timers armed deletes them: their signal entries go back to the user's
// count of queued signals, and their periodic hrtimers stop.
KTEST_LATE(posix_timers, exit_deletes_timers) {
  struct user_struct *user = current->real_cred->user;
  int before = atomic_read(&user->sigpending);
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    block_all();
    for (int i = 0; i < 3; i++) {
      int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGRTMIN + 5);
      KASSERT_TRUE(id == i);
      struct itimerspec s = spec(NSEC_PER_MSEC, NSEC_PER_MSEC);
      KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    }
    sleep_until(ktime_get() + 3 * NSEC_PER_MSEC);
  });
  ktime_t end = ktime_get() + 10 * NSEC_PER_MSEC;
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_hrtimeout(&end, HRTIMER_MODE_ABS);
  KEXPECT_EQ(before, atomic_read(&user->sigpending));
}

// clock_nanosleep sleeps the asked time on each sleeping clock: relative 100 ms, and absolute
// to 50 ms ahead; a relative sleep on an unsleeping clock is refused before it starts.
KTEST_LATE(posix_timers, clock_nanosleep_lengths) {
  static const clockid_t clocks[] = {CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI, CLOCK_REALTIME};
  for (clockid_t c : clocks) {
    struct timespec rel = {0, 100000000};
    ktime_t t0 = ktime_get();
    KEXPECT_EQ(0l, sys_clock_nanosleep(c, 0, &rel, nullptr));
    s64 slept = ktime_get() - t0;
    KEXPECT_TRUE(slept >= 100 * NSEC_PER_MSEC && slept < 101 * NSEC_PER_MSEC);
    struct timespec abs;
    KEXPECT_EQ(0l, sys_clock_gettime(c, &abs));
    abs = ns_to_timespec(timespec_to_ns(&abs) + 50 * NSEC_PER_MSEC);
    t0 = ktime_get();
    KEXPECT_EQ(0l, sys_clock_nanosleep(c, TIMER_ABSTIME, &abs, nullptr));
    slept = ktime_get() - t0;
    KEXPECT_TRUE(slept >= 49 * NSEC_PER_MSEC && slept < 51 * NSEC_PER_MSEC);
  }
}

// A periodic timer whose signal is ignored keeps running without a delivery to re-arm it, but
// at most once per millisecond: a 1 us period shows expiries up to a millisecond ahead, where
// an unlimited timer would always be within its microsecond.
KTEST_LATE(posix_timers, ignored_signal_runs_once_per_ms) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    const int sig = SIGRTMIN + 6;
    block_all();
    kernel_sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    kernel_sigaction(sig, SIG_IGN);
    int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, sig);
    KASSERT_TRUE(id == 0);
    struct itimerspec s = spec(1000, 1000);
    KEXPECT_EQ(0l, sys_timer_settime(id, 0, &s, nullptr));
    s64 furthest = 0;
    for (int i = 0; i < 5; i++) {
      sleep_until(ktime_get() + 2 * NSEC_PER_MSEC + 300 * NSEC_PER_USEC);
      struct itimerspec cur;
      KEXPECT_EQ(0l, sys_timer_gettime(id, &cur));
      s64 left = timespec_to_ns(&cur.it_value);
      KEXPECT_TRUE(left > 0 && left <= NSEC_PER_MSEC + 1000);
      if (left > furthest) furthest = left;
    }
    KEXPECT_TRUE(furthest > 10 * NSEC_PER_USEC);
    struct siginfo info;
    KEXPECT_EQ(0, take(sig, &info));
    KEXPECT_EQ(0l, sys_timer_delete(id));
  });
}

namespace {

// The delete race: a second thread of the process, on the other CPU, arms each timer there, so
// its callback runs on that CPU while this one deletes it.
struct delete_race {
  int id;
  int round;          // set by the deleter: arm round `round`
  int armed;          // set by the armer: round `armed` is armed
  int stop, stopped;
  int settime_errors;
};
delete_race race;

int race_armer(void *) {
  set_cpus_allowed_ptr(current, cpumask_of(1));
  __atomic_store_n(&race.armed, -1, __ATOMIC_RELEASE);  // on its CPU: the spinning may start
  int seen = 0;
  while (!READ_ONCE(race.stop)) {
    int r = READ_ONCE(race.round);
    if (r == seen) {
      barrier();
      continue;
    }
    struct itimerspec s = spec(1000, 1000 + (r % 250) * 100);
    if (sys_timer_settime(READ_ONCE(race.id), 0, &s, nullptr) != 0) race.settime_errors++;
    seen = r;
    __atomic_store_n(&race.armed, r, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&race.stopped, 1, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

// timer_delete racing the callback on the other CPU: each round's timer expires on the armer's
// CPU about as the delete arrives, so the delete meets a running callback and retries instead
// of waiting for it under the timer's lock (which the callback needs). Every round completes.
// The expiries sweep 1-26 us after the arming in 100 ns steps, and the deleter's delay grows
// every 250 rounds, so some dozens of the 5,000 rounds meet the callback running (the board
// interleaves the CPUs in quanta of 1,000 cycles). 5,000 rounds rather than 100,000: each costs
// a few thousand emulated instructions.
KTEST_LATE(posix_timers, delete_races_callback_on_other_cpu) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    set_cpus_allowed_ptr(current, cpumask_of(0));
    block_all();
    memset(&race, 0, sizeof(race));
    KASSERT_TRUE(kernel_thread(race_armer, nullptr, CL_THREAD | CL_SHARE_SIGHAND) > 0);
    // Sleep (not spin) until the armer runs on the other CPU: the kernel does not preempt.
    while (__atomic_load_n(&race.armed, __ATOMIC_ACQUIRE) != -1) sleep_until(ktime_get() + NSEC_PER_MSEC);
    int done = 0;
    for (int r = 1; r <= 5000; r++) {
      int id = create(CLOCK_MONOTONIC, SIGEV_SIGNAL, SIGRTMIN + 7);
      if (id < 0) break;
      WRITE_ONCE(race.id, id);
      __atomic_store_n(&race.round, r, __ATOMIC_RELEASE);
      while (__atomic_load_n(&race.armed, __ATOMIC_ACQUIRE) != r) barrier();
      // Let the expiry come close: a varying spin of up to a few microseconds.
      for (int spin = (r / 250) * 25; spin > 0; spin--) barrier();
      if (sys_timer_delete(id) != 0) break;
      done = r;
    }
    WRITE_ONCE(race.stop, 1);
    while (!__atomic_load_n(&race.stopped, __ATOMIC_ACQUIRE)) barrier();
    KEXPECT_EQ(5000, done);
    KEXPECT_EQ(0, race.settime_errors);
    KEXPECT_TRUE(list_empty(&current->signal->posix_timers));
    struct siginfo info;
    while (take(SIGRTMIN + 7, &info)) {
    }
  });
}
