// CPU-time timers, limits and interval timers, each case in a subject process of its own. The
// tick check is driven by hand with interrupts off, so that the CPU time it sees is exactly what
// the case sets (the real tick cannot run in between), and seconds of CPU time cost nothing.
#include <asm/mipsregs.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/itimer.h>
#include <vorex/ktest.h>
#include <vorex/posix-timers.h>
#include <vorex/restart_block.h>
#include <asm/thread_info.h>
#include <vorex/printk.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched/cputime.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "log_scan.h"
#include "cpu_thread.h"
#include "subject.h"
#include "user_mode.h"

using ktest_subject::run_in_subject;

namespace {

// A handler address: the signal is then neither ignored nor fatal and stays pending to be seen.
void (*const kHandler)(int) = (void (*)(int))0x00400000;

bool group_pending(int sig) { return sigismember(&current->signal->shared_pending.signal, sig); }

// Forgets every pending signal and a group exit that SIGKILL started. Interrupts are off.
void flush_pending_irqsoff() {
  spin_lock(&current->sighand->siglock);
  flush_sigqueue(&current->pending);
  flush_sigqueue(&current->signal->shared_pending);
  current->signal->flags &= ~SIGNAL_GROUP_EXIT;
  recalc_sigpending();
  spin_unlock(&current->sighand->siglock);
}

void flush_pending() {
  unsigned long flags;
  local_irq_save(flags);
  flush_pending_irqsoff();
  local_irq_restore(flags);
}

// A timer of the caller's own CPU clock `clock`, without a signal (it only disarms on firing).
int make_timer(struct k_itimer *t, clockid_t clock) {
  memset(t, 0, sizeof(*t));
  spin_lock_init(&t->it_lock);
  t->it_clock = clock;
  t->it_overrun = -1;
  t->it_sigev_notify = SIGEV_NONE;
  return clock_posix_cpu.timer_create(t);
}

int set_timer(struct k_itimer *t, int flags, u64 value, u64 interval) {
  struct itimerspec64 its = {ns_to_timespec64((s64)interval), ns_to_timespec64((s64)value)};
  if (CPUCLOCK_WHICH(t->it_clock) != CPUCLOCK_SCHED) {
    // Jiffy clocks: the values are in jiffies.
    its.it_value = timespec64{(s64)(value / HZ), (long)(value % HZ) * TICK_NSEC};
    its.it_interval = timespec64{(s64)(interval / HZ), (long)(interval % HZ) * TICK_NSEC};
  }
  spin_lock_irq(&t->it_lock);
  int r = clock_posix_cpu.timer_set(t, flags, &its, nullptr);
  spin_unlock_irq(&t->it_lock);
  return r;
}

void del_timer(struct k_itimer *t) {
  spin_lock_irq(&t->it_lock);
  clock_posix_cpu.timer_del(t);
  spin_unlock_irq(&t->it_lock);
}

// One tick check of the caller with `extra_stime` jiffies of system time added for its length.
void tick_with(u64 extra_stime) {
  unsigned long flags;
  local_irq_save(flags);
  current->stime += extra_stime;
  run_posix_cpu_timers(current);
  current->stime -= extra_stime;
  local_irq_restore(flags);
}

}  // namespace

// Twenty timers due in the same tick on one list: nineteen fire, the twentieth on the next tick,
// and the thread's expiry cache follows the head of the list.
KTEST_LATE(cpu_timers, twenty_due_in_one_tick) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    static struct k_itimer timers[20];
    const clockid_t clock = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF);
    // Far enough ahead that the real ticks of the case never reach them.
    for (auto &t : timers) {
      KASSERT_EQ(0, make_timer(&t, clock));
      KASSERT_EQ(0, set_timer(&t, 0, 10000, 0));
    }
    u64 first = timers[0].it.cpu.expires;
    KEXPECT_EQ(first, current->cputime_expires.stime);
    tick_with(20000);
    int fired = 0;
    for (auto &t : timers) fired += t.it.cpu.expires == 0;
    KEXPECT_EQ(19, fired);
    KEXPECT_EQ(timers[19].it.cpu.expires, current->cputime_expires.stime);
    tick_with(20000);
    fired = 0;
    for (auto &t : timers) fired += t.it.cpu.expires == 0;
    KEXPECT_EQ(20, fired);
    KEXPECT_EQ(0ull, current->cputime_expires.stime);
    for (auto &t : timers) del_timer(&t);
  });
}

// Forwarding a periodic timer counts the skipped periods as overruns; a gap of billions of
// periods stops at 0x7FFFFFFF instead of wrapping negative.
KTEST_LATE(cpu_timers, overrun_counts_and_saturates) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    static const struct {
      u64 incr, gap;  // ns: interval, and how far past the expiry the clock is
      int overrun;
    } cases[] = {
        {1000000, 9500000, 9},         // expiries at +1..+9 ms skipped
        {1000000, 500000, 0},          // due, nothing skipped
        {1, 3000000000ull, 0x7FFFFFFF},  // a 1 ns interval left for 3 s
    };
    for (const auto &c : cases) {
      struct k_itimer t;
      KASSERT_EQ(0, make_timer(&t, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)));
      KASSERT_EQ(0, set_timer(&t, 0, 1000000000, c.incr));
      unsigned long flags;
      local_irq_save(flags);
      spin_lock(&t.it_lock);
      // As the tick's firing leaves it: off the list, no overrun counted yet.
      spin_lock(&current->sighand->siglock);
      list_del_init(&t.it.cpu.entry);
      spin_unlock(&current->sighand->siglock);
      u64 add = t.it.cpu.expires - task_sched_runtime(current) + c.gap;
      current->se.sum_exec_runtime += add;
      posix_cpu_timer_schedule(&t);
      current->se.sum_exec_runtime -= add;
      spin_unlock(&t.it_lock);
      local_irq_restore(flags);
      KEXPECT_EQ(c.overrun, t.it_overrun_last);
      KEXPECT_EQ(-1, t.it_overrun);
      del_timer(&t);
    }
  });
}

// A timer the tick holds on its firing list: delete and set ask the caller to retry, and a set
// marks the pending firing as dropped; once the firing is over both go through.
KTEST_LATE(cpu_timers, firing_collisions) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    struct k_itimer t;
    KASSERT_EQ(0, make_timer(&t, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)));
    KASSERT_EQ(0, set_timer(&t, 0, NSEC_PER_SEC, 0));
    spin_lock_irq(&current->sighand->siglock);
    list_del_init(&t.it.cpu.entry);  // as the tick moves it to its private list
    t.it.cpu.firing = 1;
    spin_unlock_irq(&current->sighand->siglock);
    spin_lock_irq(&t.it_lock);
    KEXPECT_EQ(1, clock_posix_cpu.timer_del(&t));
    spin_unlock_irq(&t.it_lock);
    KEXPECT_EQ(1, set_timer(&t, 0, 2 * NSEC_PER_SEC, 0));
    KEXPECT_EQ(-1, t.it.cpu.firing);
    KEXPECT_TRUE(list_empty(&t.it.cpu.entry));  // the retried set links it, not this one
    t.it.cpu.firing = 0;
    KEXPECT_EQ(0, set_timer(&t, 0, 2 * NSEC_PER_SEC, 0));
    KEXPECT_TRUE(!list_empty(&t.it.cpu.entry));
    del_timer(&t);
    KEXPECT_TRUE(list_empty(&t.it.cpu.entry));
  });
}

namespace {
int spin_until_stopped(void *) {
  while (!kthread_should_stop()) barrier();
  return 0;
}
}  // namespace

// Timers on the process clock of a thread spinning on the other CPU, deleted as its tick fires
// them: every delete completes (retrying while the tick holds the timer) and leaves it unlinked.
KTEST_LATE(cpu_timers, delete_racing_the_tick) {
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), spin_until_stopped, nullptr, "cputimer-race");
  KASSERT_TRUE(!IS_ERR(k));
  const clockid_t clock = MAKE_PROCESS_CPUCLOCK(task_pid_vnr(k), CPUCLOCK_SCHED);
  int fired = 0, retries = 0;
  for (int i = 0; i < 300; i++) {
    struct k_itimer t;
    if (make_timer(&t, clock) != 0) break;
    KEXPECT_EQ(0, set_timer(&t, 0, 300000 + (u64)(i % 7) * 100000, 0));
    // Into the next tick, where the other CPU's check may be firing it right now.
    unsigned long j = jiffies;
    while (jiffies == j) barrier();
    for (;;) {
      spin_lock_irq(&t.it_lock);
      int r = clock_posix_cpu.timer_del(&t);
      spin_unlock_irq(&t.it_lock);
      if (r != 1) break;
      retries++;
    }
    fired += t.it.cpu.expires == 0;
    KEXPECT_TRUE(list_empty(&t.it.cpu.entry));
  }
  kthread_stop(k);
  KEXPECT_TRUE(fired > 0);
  printk("cpu_timers: %d of 300 fired before the delete, %d retries\n", fired, retries);
}

// RLIMIT_CPU 1 s soft, 3 s hard: SIGXCPU at 1 s and at 2 s of CPU time, SIGKILL at 3 s.
KTEST_LATE(cpu_timers, rlimit_cpu) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    kernel_sigaction(SIGXCPU, kHandler);
    struct signal_struct *sig = current->signal;
    sig->rlim[RLIMIT_CPU] = {1, 3};
    update_rlimit_cpu(current, 1);
    KEXPECT_TRUE(sig->cputimer_running);
    KEXPECT_EQ(1000ull, sig->prof_exp);
    static const struct {
      s64 prof;  // jiffies of CPU time
      bool xcpu, kill;
      unsigned long soft_after;
    } steps[] = {{999, false, false, 1}, {1000, true, false, 2}, {1999, false, false, 2},
                 {2000, true, false, 3}, {3000, false, true, 3}};
    for (const auto &s : steps) {
      // The real tick adds to the totals too: look before it can run again.
      unsigned long flags;
      local_irq_save(flags);
      atomic64_set(&sig->cputimer_utime, 0);
      atomic64_set(&sig->cputimer_stime, s.prof);
      run_posix_cpu_timers(current);
      bool xcpu = group_pending(SIGXCPU), kill = sigismember(&current->pending.signal, SIGKILL);
      unsigned long soft = sig->rlim[RLIMIT_CPU].rlim_cur;
      flush_pending_irqsoff();
      local_irq_restore(flags);
      KEXPECT_EQ(s.xcpu, xcpu);
      KEXPECT_EQ(s.kill, kill);
      KEXPECT_EQ(s.soft_after, soft);
    }
    sig->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
  });
}

// A tick check after `ticks` ticks of real-time running, as the scheduler's watchdog leaves the
// thread: the run-time expiry set to the run time reached. Interrupts are off.
static void rt_overrun(unsigned long ticks) {
  u64 saved = current->se.sum_exec_runtime;
  current->se.sum_exec_runtime = saved + 1;
  current->cputime_expires.sum_exec_runtime = saved + 1;
  current->rt.timeout = ticks;
  run_posix_cpu_timers(current);
  current->rt.timeout = 0;
  current->se.sum_exec_runtime = saved;
}

// The real-time watchdog: beyond the soft RLIMIT_RTTIME, SIGXCPU and the line naming the task,
// the soft limit a second higher; beyond the hard one, SIGKILL.
KTEST_LATE(cpu_timers, rt_watchdog) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    kernel_sigaction(SIGXCPU, kHandler);
    struct rlimit *rt = &current->signal->rlim[RLIMIT_RTTIME];
    *rt = {100000, 300000};
    char want[64];
    snprintf(want, sizeof(want), "RT Watchdog Timeout: %s[%d]", current->comm, task_pid_nr(current));
    u64 from = log_seq_now();
    unsigned long flags;
    local_irq_save(flags);
    rt_overrun(101);
    local_irq_restore(flags);
    KEXPECT_TRUE(group_pending(SIGXCPU));
    KEXPECT_EQ(1100000ul, rt->rlim_cur);
    KEXPECT_EQ(1, log_count(from, want));
    flush_pending();

    local_irq_save(flags);
    rt_overrun(301);
    local_irq_restore(flags);
    KEXPECT_TRUE(sigismember(&current->pending.signal, SIGKILL));
    flush_pending();
    *rt = {RLIM_INFINITY, RLIM_INFINITY};
  });
}

// ITIMER_PROF of 1,500 us over 3 s of CPU time: 2000 signals, the period alternating 2 and 1
// jiffies; a value of 0 disarms and reads back as zeros.
KTEST_LATE(cpu_timers, itimer_prof_average_period) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    kernel_sigaction(SIGPROF, kHandler);
    struct itimerval it = {{0, 1500}, {0, 1500}};
    KEXPECT_EQ(0, do_setitimer(ITIMER_PROF, &it, nullptr));
    struct signal_struct *sig = current->signal;
    int signals = 0;
    unsigned long flags;
    local_irq_save(flags);
    s64 base = atomic64_read(&sig->cputimer_stime);
    for (int j = 1; j <= 3000; j++) {
      atomic64_set(&sig->cputimer_stime, base + j);
      run_posix_cpu_timers(current);
      if (group_pending(SIGPROF)) {
        signals++;
        flush_pending_irqsoff();
      }
    }
    local_irq_restore(flags);
    KEXPECT_TRUE(signals >= 1998 && signals <= 2002);
    if (signals < 1998 || signals > 2002) printk(KERN_INFO "cpu_timers: %d SIGPROF in 3000 jiffies\n", signals);
    flush_pending();

    struct itimerval off = {{5, 0}, {0, 0}}, old, now;
    KEXPECT_EQ(0, do_setitimer(ITIMER_PROF, &off, &old));
    KEXPECT_EQ(2000l, (long)old.it_interval.tv_usec);  // the interval as armed: 2 jiffies
    KEXPECT_EQ(0, do_getitimer(ITIMER_PROF, &now));
    KEXPECT_EQ(0, now.it_value.tv_sec | (s32)now.it_value.tv_usec);
  });
}

// ITIMER_VIRTUAL of 50 ms counts user time only: 200 jiffies of system time leave it quiet, 51 of
// user time fire it once (50 rounded up, plus the jiffy already begun).
KTEST_LATE(cpu_timers, itimer_virtual_counts_user_time) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    kernel_sigaction(SIGVTALRM, kHandler);
    struct itimerval it = {{0, 0}, {0, 50000}};
    KEXPECT_EQ(0, do_setitimer(ITIMER_VIRTUAL, &it, nullptr));
    struct signal_struct *sig = current->signal;
    int at_system = 0, at_user = 0;
    unsigned long flags;
    local_irq_save(flags);
    s64 ut = atomic64_read(&sig->cputimer_utime), st = atomic64_read(&sig->cputimer_stime);
    for (int j = 1; j <= 200; j++) {
      atomic64_set(&sig->cputimer_stime, st + j);
      run_posix_cpu_timers(current);
      if (group_pending(SIGVTALRM) && !at_system) at_system = j;
    }
    for (int j = 1; j <= 60; j++) {
      atomic64_set(&sig->cputimer_utime, ut + j);
      run_posix_cpu_timers(current);
      if (group_pending(SIGVTALRM) && !at_user) at_user = j;
    }
    flush_pending_irqsoff();
    local_irq_restore(flags);
    KEXPECT_EQ(0, at_system);
    KEXPECT_EQ(51, at_user);
    struct itimerval now;
    KEXPECT_EQ(0, do_getitimer(ITIMER_VIRTUAL, &now));
    KEXPECT_EQ(0, now.it_value.tv_sec | (s32)now.it_value.tv_usec);  // one-shot: spent
  });
}

// The system calls' checks: a bad which or timeval is EINVAL, a null address EFAULT, a null new
// value disarms and is reported once.
KTEST_LATE(itimer, call_errors) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    struct itimerval v = {{0, 0}, {1, 0}}, bad_usec = {{0, 0}, {0, 1000000}}, bad_sec = {{-1, 0}, {0, 0}};
    KEXPECT_EQ(-EINVAL, sys_setitimer(3, &v, nullptr));
    KEXPECT_EQ(-EINVAL, sys_getitimer(3, &v));
    KEXPECT_EQ(-EFAULT, sys_getitimer(ITIMER_REAL, nullptr));
    KEXPECT_EQ(-EINVAL, sys_setitimer(ITIMER_REAL, &bad_usec, nullptr));
    KEXPECT_EQ(-EINVAL, sys_setitimer(ITIMER_VIRTUAL, &bad_sec, nullptr));

    // Value 0 with an interval: disarmed, interval cleared.
    struct itimerval zero_value = {{5, 0}, {0, 0}}, got = {{7, 7}, {7, 7}};
    KEXPECT_EQ(0l, sys_setitimer(ITIMER_REAL, &v, nullptr));
    KEXPECT_EQ(0l, sys_setitimer(ITIMER_REAL, &zero_value, nullptr));
    KEXPECT_EQ(0l, sys_getitimer(ITIMER_REAL, &got));
    KEXPECT_EQ(0, got.it_value.tv_sec | (s32)got.it_value.tv_usec | got.it_interval.tv_sec | (s32)got.it_interval.tv_usec);

    u64 from = log_seq_now();
    KEXPECT_EQ(0l, sys_setitimer(ITIMER_REAL, &v, nullptr));
    KEXPECT_EQ(0l, sys_setitimer(ITIMER_REAL, nullptr, &got));
    KEXPECT_TRUE(got.it_value.tv_sec == 1 || got.it_value.tv_sec == 0);
    KEXPECT_TRUE(!hrtimer_active(&current->signal->real_timer));
    KEXPECT_EQ(0l, sys_setitimer(ITIMER_REAL, nullptr, nullptr));
    char want[96];
    snprintf(want, sizeof(want), "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed",
             current->comm);
    // Once per boot, with the caller's name (nothing else in the test image calls it so).
    KEXPECT_EQ(1, log_count(from, want));
  });
}

// alarm(3), then alarm(0) later: the seconds left, rounded to the nearest, never 0 while the
// alarm was pending.
KTEST_LATE(itimer, alarm_rounding) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    kernel_sigaction(SIGALRM, kHandler);
    static const struct {
      unsigned int after_ms, left;
    } cases[] = {{600, 2}, {400, 3}, {2700, 1}};
    for (const auto &c : cases) {
      KEXPECT_EQ(0l, sys_alarm(3));
      msleep(c.after_ms);
      KEXPECT_EQ((long)c.left, sys_alarm(0));
    }
    KEXPECT_TRUE(!group_pending(SIGALRM));
  });
}

// ITIMER_REAL every 20 ms, re-armed as each SIGALRM is taken: 10 in 200 ms.
KTEST_LATE(itimer, real_periodic) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    kernel_sigaction(SIGALRM, kHandler);
    struct itimerval it = {{0, 20000}, {0, 20000}};
    unsigned long start = jiffies;
    KEXPECT_EQ(0, do_setitimer(ITIMER_REAL, &it, nullptr));
    int taken = 0;
    kernel_sigset_t none;
    memset(&none, 0, sizeof(none));
    while (time_before(jiffies, start + 200)) {
      schedule_timeout_interruptible(1);
      struct siginfo info;
      spin_lock_irq(&current->sighand->siglock);
      int signr = dequeue_signal(current, &none, &info);
      spin_unlock_irq(&current->sighand->siglock);
      taken += signr == SIGALRM;
    }
    struct itimerval off = {};
    KEXPECT_EQ(0, do_setitimer(ITIMER_REAL, &off, nullptr));
    KEXPECT_TRUE(taken >= 9 && taken <= 10);
    if (taken < 9 || taken > 10) printk(KERN_INFO "itimer: %d SIGALRM in 200 ms\n", taken);
  });
}

// The three rows of the o32 table, from user mode: alarm(0) with nothing pending is 0, and
// getitimer and setitimer of which 3 fail with EINVAL (v0 22, a3 set).
USER_SNIPPET(itimersnip, rows,
             "\tli $2, 4027\n\tmove $4, $0\n\tsyscall\n\tmove $16, $2\n"
             "\tli $2, 4105\n\tli $4, 3\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tsyscall\n\tmove $17, $2\n\tmove $18, $7\n"
             "\tli $2, 4104\n\tli $4, 3\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tmove $6, $0\n\tsyscall\n\tmove $19, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(itimer, table_rows_from_user_mode) {
  ktest_user::user_program p = rows.program();
  p.real_syscalls = true;
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[16]);
  KEXPECT_EQ((u32)EINVAL, r.regs[17]);
  KEXPECT_EQ(1u, r.regs[18]);
  KEXPECT_EQ((u32)EINVAL, r.regs[19]);
}

namespace {

// Keeps the CPU busy until `ms` of the caller's run time have passed.
void spin_run_time(u64 ms) {
  u64 start = task_sched_runtime(current);
  while (task_sched_runtime(current) - start < ms * NSEC_PER_MSEC) barrier();
}

s64 clock_ns(const struct k_clock *kc, clockid_t id) {
  struct timespec64 ts = {};
  if (kc->clock_get(id, &ts)) return -1;
  return timespec64_to_ns(&ts);
}

int spinner_ms;
int spinner(void *) {
  spin_run_time((u64)spinner_ms);
  return 0;
}

}  // namespace

// The id checks of every CPU clock: resolution by kind, no setting, no sleep on the caller's own
// thread clock, and targets that are not there or not the caller's.
KTEST_LATE(cpu_timers, clock_ids) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    static const struct {
      clockid_t id;
      long res;       // ns, or the error
      int set, sleep;
    } cases[] = {
        {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), 1, -EPERM, 1},
        {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 1000000, -EPERM, 1},
        {MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_VIRT), 1000000, -EPERM, -EINVAL},
        {MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 1, -EPERM, -EINVAL},
        {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_MAX), -EINVAL, -EINVAL, 1},
        {MAKE_PROCESS_CPUCLOCK(0x7FFFFFF, CPUCLOCK_SCHED), -EINVAL, -EINVAL, 1},  // no such pid
        {MAKE_THREAD_CPUCLOCK(1, CPUCLOCK_SCHED), -EINVAL, -EINVAL, 1},          // init's: another process
    };
    for (const auto &c : cases) {
      struct timespec64 ts = {7, 7};
      int r = clock_posix_cpu.clock_getres(c.id, &ts);
      KEXPECT_EQ(c.res, r < 0 ? (long)r : ts.tv_nsec);
      KEXPECT_EQ(c.set, clock_posix_cpu.clock_set(c.id, &ts));
      if (c.sleep < 0) {
        struct timespec64 t = {0, 1000000};
        KEXPECT_EQ(c.sleep, clock_posix_cpu.nsleep(c.id, 0, &t, nullptr));
      }
    }
    struct timespec64 ts;
    KEXPECT_EQ(0, clock_process.clock_getres(CLOCK_PROCESS_CPUTIME_ID, &ts));
    KEXPECT_EQ(1l, ts.tv_nsec);
    KEXPECT_TRUE(clock_thread.nsleep == nullptr && clock_process.nsleep != nullptr);
    struct k_itimer t;
    KEXPECT_EQ(-EINVAL, make_timer(&t, MAKE_THREAD_CPUCLOCK(1, CPUCLOCK_SCHED)));
  });
}

// On real ticks and real scheduling: both CPU clocks advance with the time spent running; timers
// on the thread and the process clocks stay quiet while the process sleeps and fire once it has
// run long enough (the process one only if the scheduler feeds the group total); a value already
// reached fires at once.
KTEST_LATE(cpu_timers, timers_while_running) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    s64 p0 = clock_ns(&clock_process, CLOCK_PROCESS_CPUTIME_ID), t0 = clock_ns(&clock_thread, CLOCK_THREAD_CPUTIME_ID);
    spin_run_time(20);
    s64 p1 = clock_ns(&clock_process, CLOCK_PROCESS_CPUTIME_ID), t1 = clock_ns(&clock_thread, CLOCK_THREAD_CPUTIME_ID);
    KEXPECT_TRUE(p1 - p0 >= 20 * NSEC_PER_MSEC && p1 - p0 < 22 * NSEC_PER_MSEC);
    KEXPECT_TRUE(t1 - t0 >= 20 * NSEC_PER_MSEC && t1 - t0 < 22 * NSEC_PER_MSEC);

    static const clockid_t clocks[] = {MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED),
                                       MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF)};
    static struct k_itimer timers[4];
    for (int i = 0; i < 4; i++) {
      KASSERT_EQ(0, make_timer(&timers[i], clocks[i]));
      u64 value = CPUCLOCK_WHICH(clocks[i]) == CPUCLOCK_SCHED ? 10 * NSEC_PER_MSEC : 10;
      KASSERT_EQ(0, set_timer(&timers[i], 0, value, 0));
    }
    msleep(30);
    for (auto &t : timers) KEXPECT_TRUE(t.it.cpu.expires != 0);
    spin_run_time(13);
    for (auto &t : timers) KEXPECT_EQ(0ull, t.it.cpu.expires);

    // Absolute, and already reached.
    KEXPECT_EQ(0, set_timer(&timers[0], TIMER_ABSTIME, 1, 0));
    KEXPECT_EQ(0ull, timers[0].it.cpu.expires);
    for (auto &t : timers) del_timer(&t);
  });
}

// A sleep on another process's CPU clock ends once that process has used the time, whatever the
// wall clock says.
KTEST_LATE(cpu_timers, sleep_on_a_child_clock) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    spinner_ms = 40;
    pid_t child = kernel_thread(spinner, nullptr, SIGCHLD);
    KASSERT_TRUE(child > 0);
    const clockid_t id = MAKE_PROCESS_CPUCLOCK(child, CPUCLOCK_SCHED);
    struct timespec64 t = {0, 20 * NSEC_PER_MSEC};
    KEXPECT_EQ(0, clock_posix_cpu.nsleep(id, 0, &t, nullptr));
    s64 used = clock_ns(&clock_posix_cpu, id);
    KEXPECT_TRUE(used >= 20 * NSEC_PER_MSEC);
    if (used < 20 * NSEC_PER_MSEC) printk(KERN_INFO "cpu_timers: woke after %lld ns of the child\n", used);
    int status = -1;
    KEXPECT_EQ((long)child, sys_wait4(child, &status, 0, nullptr));
  });
}

// A timer on a process that has been reaped: the exit unlinked it, reading finds it disarmed,
// setting fails with ESRCH and deleting is silent.
KTEST_LATE(cpu_timers, target_reaped) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    spinner_ms = 2;
    pid_t child = kernel_thread(spinner, nullptr, SIGCHLD);
    KASSERT_TRUE(child > 0);
    struct k_itimer t;
    KASSERT_EQ(0, make_timer(&t, MAKE_PROCESS_CPUCLOCK(child, CPUCLOCK_SCHED)));
    KASSERT_EQ(0, set_timer(&t, 0, NSEC_PER_SEC, 0));
    int status = -1;
    KEXPECT_EQ((long)child, sys_wait4(child, &status, 0, nullptr));
    KEXPECT_TRUE(list_empty(&t.it.cpu.entry));
    u64 from = log_seq_now();
    struct itimerspec64 cur = {{7, 7}, {7, 7}};
    spin_lock_irq(&t.it_lock);
    clock_posix_cpu.timer_get(&t, &cur);
    spin_unlock_irq(&t.it_lock);
    KEXPECT_EQ(0, (int)(cur.it_value.tv_sec | cur.it_value.tv_nsec));
    KEXPECT_EQ(-ESRCH, set_timer(&t, 0, NSEC_PER_SEC, 0));
    del_timer(&t);
    KEXPECT_EQ(0, warnings_since(from));
  });
}

// Interrupted by a signal: an absolute sleep asks for a plain restart; a relative one writes the
// time left and leaves a restart record that sleeps on to the same end of the child's CPU time.
KTEST_LATE(cpu_timers, interrupted_sleep_restarts) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    spinner_ms = 60;
    pid_t child = kernel_thread(spinner, nullptr, SIGCHLD);
    KASSERT_TRUE(child > 0);
    const clockid_t id = MAKE_PROCESS_CPUCLOCK(child, CPUCLOCK_SCHED);
    struct restart_block *rb = current_restart_block();
    rb->fn = nullptr;
    struct timespec left = {77, 77};
    current_thread_info()->flags |= 1u << TIF_SIGPENDING;
    struct timespec64 abs = {100, 0};
    KEXPECT_EQ(-ERESTARTNOHAND, clock_posix_cpu.nsleep(id, TIMER_ABSTIME, &abs, &left));
    KEXPECT_EQ(77, (int)left.tv_sec);
    KEXPECT_TRUE(rb->fn == nullptr);
    struct timespec64 rel = {0, 30 * NSEC_PER_MSEC};
    KEXPECT_EQ(-ERESTART_RESTARTBLOCK, clock_posix_cpu.nsleep(id, 0, &rel, &left));
    current_thread_info()->flags &= ~(1u << TIF_SIGPENDING);
    KEXPECT_EQ(0, (int)left.tv_sec);
    KEXPECT_TRUE(left.tv_nsec > 0 && left.tv_nsec <= 30 * NSEC_PER_MSEC);
    KASSERT_TRUE(rb->fn != nullptr);
    KEXPECT_EQ(id, rb->nanosleep.clockid);
    s64 end = rb->nanosleep.expires;
    KEXPECT_EQ(0l, rb->fn(rb));
    KEXPECT_TRUE(clock_ns(&clock_posix_cpu, id) >= end);
    int status = -1;
    KEXPECT_EQ((long)child, sys_wait4(child, &status, 0, nullptr));
  });
}

// The tick's CPU-timer check, in emulated instructions per call: nothing armed, one thread timer
// and one process timer armed but not due (the fast path), and one due on every call.
namespace {
u32 tick_check_cost() {
  const int kRuns = 1000;
  unsigned long flags;
  local_irq_save(flags);
  u32 c0 = read_c0_count();
  for (int i = 0; i < kRuns; i++) run_posix_cpu_timers(current);
  u32 insns = (read_c0_count() - c0) * 2 / kRuns;
  local_irq_restore(flags);
  return insns;
}

// The same with the thread's prof time one jiffy past the timer's expiry, re-armed each time.
u32 tick_fire_cost(struct k_itimer *t) {
  const int kRuns = 200;
  u32 total = 0;
  for (int i = 0; i < kRuns; i++) {
    set_timer(t, 0, 1, 0);
    unsigned long flags;
    local_irq_save(flags);
    current->stime += 2;
    u32 c0 = read_c0_count();
    run_posix_cpu_timers(current);
    total += (read_c0_count() - c0) * 2;
    current->stime -= 2;
    local_irq_restore(flags);
  }
  return total / kRuns;
}
}  // namespace

KTEST_ALONE(bench_cputimers, tick_check) {
  run_in_subject(ctx, [](struct ktest_ctx *ctx) {
    u32 none = tick_check_cost();
    struct k_itimer thread_timer, process_timer;
    KASSERT_EQ(0, make_timer(&thread_timer, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF)));
    KASSERT_EQ(0, set_timer(&thread_timer, 0, 100000, 0));
    u32 thread_armed = tick_check_cost();
    del_timer(&thread_timer);
    KASSERT_EQ(0, make_timer(&process_timer, MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF)));
    KASSERT_EQ(0, set_timer(&process_timer, 0, 100000, 0));
    u32 process_armed = tick_check_cost();
    del_timer(&process_timer);
    KASSERT_EQ(0, make_timer(&thread_timer, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF)));
    u32 firing = tick_fire_cost(&thread_timer);
    KEXPECT_EQ(0ull, thread_timer.it.cpu.expires);
    del_timer(&thread_timer);
    printk("ktest: bench run_posix_cpu_timers %u instructions with no CPU timer, %u with a thread timer, "
           "%u with a process timer, %u firing one\n",
           none, thread_armed, process_armed, firing);
  });
}
