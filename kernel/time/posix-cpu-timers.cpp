// CPU-time clocks and the timers and sleeps on them.
//
// Three kinds of CPU time: prof (user + system ticks), virt (user ticks), both in jiffies from
// the tick's accounting, and sched (the scheduler's run time in ns). A timer waits on a list of
// its thread (per-thread clocks) or of its process, sorted by expiry; each owner caches its
// earliest expiries so the tick can tell in a few compares that nothing is due. The process
// totals are only kept (by the scheduler and the tick, into the signal record's atomics) while a
// process timer or limit needs them (`cputimer_running`).
//
// Lock order: the timer's it_lock, then the owning task's siglock.
#include <vorex/posix-timers.h>

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/itimer.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/random.h>
#include <vorex/rcupdate.h>
#include <vorex/resource.h>
#include <vorex/restart_block.h>
#include <vorex/sched.h>
#include <vorex/sched/cputime.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

static_assert(SIGXCPU == 30 && SIGKILL == 9);
static_assert(SIGEV_SIGNAL == 0 && SIGEV_NONE == 1 && SIGEV_THREAD == 2 && SIGEV_THREAD_ID == 4 && TIMER_ABSTIME == 1);

// timer_set and timer_del: the timer is on a firing list, drop the locks and call again.
#define TIMER_RETRY 1
// Ticks of one list that may fire at once; the rest wait for later ticks.
#define MAX_FIRE_PER_LIST 19
// it_requeue_pending's low bit: a signal is queued and will re-arm the timer.
#define REQUEUE_PENDING 1
// The largest overrun count a timer reports.
#define DELAYTIMER_MAX 0x7FFFFFFF

// Until the boot sets it from the jiffy length, the same value.
u32 onecputick = TICK_NSEC;

static bool same_thread_group(const struct task_struct *p, const struct task_struct *q) { return p->signal == q->signal; }
static bool has_group_leader_pid(struct task_struct *p) { return task_pid(p) == p->signal->leader_pid; }

// ---- Samples ----

static u64 timespec_to_sample(clockid_t which_clock, const struct timespec64 *tp) {
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) return (u64)tp->tv_sec * NSEC_PER_SEC + (u64)tp->tv_nsec;
  return timespec64_to_jiffies(tp);
}

static struct timespec64 sample_to_timespec(clockid_t which_clock, u64 expires) {
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) return ns_to_timespec64((s64)expires);
  struct timespec64 tp;
  jiffies_to_timespec64((unsigned long)expires, &tp);
  return tp;
}

static u64 sample_of(clockid_t which_clock, const struct task_cputime *t) {
  switch (CPUCLOCK_WHICH(which_clock)) {
  case CPUCLOCK_PROF: return t->utime + t->stime;
  case CPUCLOCK_VIRT: return t->utime;
  default: return t->sum_exec_runtime;
  }
}

// One thread's sample; -EINVAL for the invalid kind 3.
static int cpu_clock_sample(clockid_t which_clock, struct task_struct *p, u64 *sample) {
  if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX) return -EINVAL;
  struct task_cputime t = {p->utime, p->stime, 0};
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) t.sum_exec_runtime = task_sched_runtime(p);
  *sample = sample_of(which_clock, &t);
  return 0;
}

// The process's sample for reading a clock: a fresh sum over its threads.
static int cpu_clock_sample_group(clockid_t which_clock, struct task_struct *p, u64 *sample) {
  if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX) return -EINVAL;
  struct task_cputime t;
  thread_group_cputime(p, &t);
  *sample = sample_of(which_clock, &t);
  return 0;
}

// Raises an atomic total to `sum` unless it is already there: the totals never go back.
static void raise_total(atomic64_t *total, u64 sum) {
  for (;;) {
    s64 curr = atomic64_read(total);
    if ((u64)curr >= sum) return;
    if (atomic64_cmpxchg(total, curr, (s64)sum) == curr) return;
  }
}

void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times) {
  struct signal_struct *sig = tsk->signal;
  if (!READ_ONCE(sig->cputimer_running)) {
    // The totals start from a full sum; from here on the scheduler and the tick add to them.
    // A stale total left from an earlier run is raised, never lowered.
    struct task_cputime sum;
    thread_group_cputime(tsk, &sum);
    raise_total(&sig->cputimer_utime, sum.utime);
    raise_total(&sig->cputimer_stime, sum.stime);
    raise_total(&sig->cputimer_sum_exec_runtime, sum.sum_exec_runtime);
    WRITE_ONCE(sig->cputimer_running, 1);
  }
  times->utime = (u64)atomic64_read(&sig->cputimer_utime);
  times->stime = (u64)atomic64_read(&sig->cputimer_stime);
  times->sum_exec_runtime = (u64)atomic64_read(&sig->cputimer_sum_exec_runtime);
}

static u64 cpu_timer_sample_group(clockid_t which_clock, struct task_struct *p) {
  struct task_cputime t;
  thread_group_cputimer(p, &t);
  return sample_of(which_clock, &t);
}

// The expiry caches, indexed by clock kind. The thread's task_cputime holds virt in utime, prof
// in stime, sched in sum_exec_runtime.
static u64 *thread_expiry(struct task_struct *p, int which) {
  if (which == CPUCLOCK_PROF) return &p->cputime_expires.stime;
  if (which == CPUCLOCK_VIRT) return &p->cputime_expires.utime;
  return &p->cputime_expires.sum_exec_runtime;
}

static u64 *process_expiry(struct signal_struct *sig, int which) {
  if (which == CPUCLOCK_PROF) return &sig->prof_exp;
  if (which == CPUCLOCK_VIRT) return &sig->virt_exp;
  return &sig->sched_exp;
}

// Whether `expires` (0: none) is later than `new_exp`, so new_exp must replace it.
static bool expires_gt(u64 expires, u64 new_exp) { return expires == 0 || expires > new_exp; }

// ---- Clock ids ----

// Whether the clock id names a live target the caller may look at.
static int check_clock(const clockid_t which_clock) {
  const pid_t pid = CPUCLOCK_PID(which_clock);
  if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX) return -EINVAL;
  if (pid == 0) return 0;
  int error = 0;
  rcu_read_lock();
  struct task_struct *p = find_task_by_vpid(pid);
  if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) : has_group_leader_pid(p))) error = -EINVAL;
  rcu_read_unlock();
  return error;
}

static int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp) {
  int error = check_clock(which_clock);
  if (!error) {
    tp->tv_sec = 0;
    tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : (NSEC_PER_SEC + HZ - 1) / HZ;
  }
  return error;
}

static int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec64 *) {
  int error = check_clock(which_clock);
  return error ? error : -EPERM;
}

static int posix_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp) {
  const pid_t pid = CPUCLOCK_PID(which_clock);
  int err = -EINVAL;
  u64 rtn = 0;
  if (pid == 0) {
    err = CPUCLOCK_PERTHREAD(which_clock) ? cpu_clock_sample(which_clock, current, &rtn)
                                          : cpu_clock_sample_group(which_clock, current, &rtn);
  } else {
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p && p->sighand) {
      if (CPUCLOCK_PERTHREAD(which_clock)) {
        if (same_thread_group(p, current)) err = cpu_clock_sample(which_clock, p, &rtn);
      } else if (p == current || thread_group_leader(p)) {
        err = cpu_clock_sample_group(which_clock, p, &rtn);
      }
    }
    rcu_read_unlock();
  }
  if (err) return err;
  *tp = sample_to_timespec(which_clock, rtn);
  return 0;
}

// ---- Timers ----

static int posix_cpu_timer_create(struct k_itimer *new_timer) {
  const pid_t pid = CPUCLOCK_PID(new_timer->it_clock);
  if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX) return -EINVAL;
  INIT_LIST_HEAD(&new_timer->it.cpu.entry);
  new_timer->it.cpu.expires = 0;
  new_timer->it.cpu.incr = 0;
  new_timer->it.cpu.firing = 0;

  rcu_read_lock();
  struct task_struct *p;
  if (CPUCLOCK_PERTHREAD(new_timer->it_clock)) {
    if (pid == 0) {
      p = current;
    } else {
      p = find_task_by_vpid(pid);
      if (p && !same_thread_group(p, current)) p = nullptr;
    }
  } else {
    if (pid == 0) {
      p = current->group_leader;
    } else {
      p = find_task_by_vpid(pid);
      if (p && !has_group_leader_pid(p)) p = nullptr;
    }
  }
  new_timer->it.cpu.task = p;
  if (p) get_task_struct(p);
  rcu_read_unlock();
  return p ? 0 : -EINVAL;
}

// Adds `n` skipped periods to the overrun count, which stops at DELAYTIMER_MAX rather than wrap
// into negative counts.
static void add_overrun(struct k_itimer *timer, u64 n) {
  s64 v = (s64)timer->it_overrun + (s64)(n > DELAYTIMER_MAX ? DELAYTIMER_MAX : n);
  timer->it_overrun = v > DELAYTIMER_MAX ? DELAYTIMER_MAX : (int)v;
}

// Moves a periodic timer's expiry past `now` by whole intervals, counting the skipped ones as
// overruns. The interval is doubled up to the gap first so that a long gap costs a few steps.
static void bump_cpu_timer(struct k_itimer *timer, u64 now) {
  struct cpu_timer_list *ct = &timer->it.cpu;
  if (ct->incr == 0 || now < ct->expires) return;
  u64 incr = ct->incr;
  u64 delta = now + incr - ct->expires;
  int i;
  for (i = 0; incr < delta - incr; i++) incr <<= 1;
  for (; i >= 0; incr >>= 1, i--) {
    if (delta < incr) continue;
    ct->expires += incr;
    add_overrun(timer, i >= 63 ? ~0ull : 1ull << i);
    delta -= incr;
  }
}

// Links the timer into its owner's list in expiry order (after equal ones) and lowers the owner's
// cache when it became the first. Siglock held.
static void arm_timer(struct k_itimer *timer) {
  struct task_struct *p = timer->it.cpu.task;
  struct cpu_timer_list *const nt = &timer->it.cpu;
  int which = CPUCLOCK_WHICH(timer->it_clock);
  bool thread = CPUCLOCK_PERTHREAD(timer->it_clock);
  struct list_head *head = thread ? &p->cpu_timers[which] : &p->signal->cpu_timers[which];
  struct list_head *listpos = head;
  struct cpu_timer_list *next;
  list_for_each_entry(next, head, entry) {
    if (nt->expires < next->expires) break;
    listpos = &next->entry;
  }
  list_add(&nt->entry, listpos);
  if (listpos != head) return;
  u64 *cache = thread ? thread_expiry(p, which) : process_expiry(p->signal, which);
  if (expires_gt(*cache, nt->expires)) *cache = nt->expires;
}

// Delivers an expiry: a sleeper is woken, a one-shot timer sends its signal and disarms, a
// periodic one sends with the next requeue number (re-arming at once if the signal is ignored,
// since no delivery will). The timer's it_lock is held.
static void cpu_timer_fire(struct k_itimer *timer) {
  if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    timer->it.cpu.expires = 0;
  } else if (!timer->sigq) {
    struct task_struct *sleeper = pid_task(timer->it_pid, PIDTYPE_PID);
    if (sleeper) wake_up_process(sleeper);
    timer->it.cpu.expires = 0;
  } else if (timer->it.cpu.incr == 0) {
    posix_timer_event(timer, 0);
    timer->it.cpu.expires = 0;
  } else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
    posix_cpu_timer_schedule(timer);
  }
}

static int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec64 *new_setting,
                               struct itimerspec64 *old_setting) {
  struct task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return -EINVAL;
  u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);

  // The siglock keeps the task's (or process's) lists; a reaped task has no lists to join.
  unsigned long flags;
  if (!__lock_task_sighand(p, &flags)) return -ESRCH;

  u64 old_incr = timer->it.cpu.incr;
  u64 old_expires = timer->it.cpu.expires;
  int ret = 0;
  if (timer->it.cpu.firing) {
    // The tick holds it on its firing list: that firing is dropped (-1), the caller retries.
    timer->it.cpu.firing = -1;
    ret = TIMER_RETRY;
  } else {
    list_del_init(&timer->it.cpu.entry);
  }

  u64 val;
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) cpu_clock_sample(timer->it_clock, p, &val);
  else val = cpu_timer_sample_group(timer->it_clock, p);

  if (old_setting) {
    if (old_expires == 0) {
      old_setting->it_value = {0, 0};
    } else {
      bump_cpu_timer(timer, val);
      if (val < timer->it.cpu.expires) old_setting->it_value = sample_to_timespec(timer->it_clock, timer->it.cpu.expires - val);
      else old_setting->it_value = {0, 1};
    }
  }

  if (ret) {
    unlock_task_sighand(p, &flags);
    if (old_setting) old_setting->it_interval = sample_to_timespec(timer->it_clock, old_incr);
    return ret;
  }

  if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME)) new_expires += val;
  timer->it.cpu.expires = new_expires;
  if (new_expires != 0 && val < new_expires) arm_timer(timer);
  unlock_task_sighand(p, &flags);

  timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
  // A signal still queued from the old setting must not re-arm the new one.
  timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
  timer->it_overrun_last = 0;
  timer->it_overrun = -1;
  // Already reached: fire now, whether or not the target ever runs again.
  if (new_expires != 0 && !(val < new_expires)) cpu_timer_fire(timer);

  if (old_setting) old_setting->it_interval = sample_to_timespec(timer->it_clock, old_incr);
  return 0;
}

static int posix_cpu_timer_del(struct k_itimer *timer) {
  struct task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return -EINVAL;
  int ret = 0;
  unsigned long flags;
  if (!__lock_task_sighand(p, &flags)) {
    // Reaped: the exit unlinked every timer of the task.
    WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
  } else {
    if (timer->it.cpu.firing) ret = TIMER_RETRY;
    else list_del_init(&timer->it.cpu.entry);
    unlock_task_sighand(p, &flags);
  }
  if (!ret) put_task_struct(p);
  return ret;
}

static void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec64 *itp) {
  struct task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return;
  itp->it_interval = sample_to_timespec(timer->it_clock, timer->it.cpu.incr);
  if (timer->it.cpu.expires == 0) {
    itp->it_value = {0, 0};
    return;
  }
  u64 now;
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
    cpu_clock_sample(timer->it_clock, p, &now);
  } else {
    unsigned long flags;
    if (!__lock_task_sighand(p, &flags)) {
      // The process is gone and can no longer be sampled: the timer is spent.
      timer->it.cpu.expires = 0;
      itp->it_value = {0, 0};
      return;
    }
    now = cpu_timer_sample_group(timer->it_clock, p);
    unlock_task_sighand(p, &flags);
  }
  // Reading never forwards the timer; a due one that has not fired yet reads 1 ns.
  if (now < timer->it.cpu.expires) itp->it_value = sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now);
  else itp->it_value = {0, 1};
}

void posix_cpu_timer_schedule(struct k_itimer *timer) {
  struct task_struct *p = timer->it.cpu.task;
  unsigned long flags;
  if (WARN_ON_ONCE(!p)) goto out;
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
    u64 now;
    cpu_clock_sample(timer->it_clock, p, &now);
    bump_cpu_timer(timer, now);
    // An exiting thread's timers are never checked again.
    if (p->exit_state) goto out;
    if (!__lock_task_sighand(p, &flags)) goto out;
  } else {
    if (!__lock_task_sighand(p, &flags)) {
      timer->it.cpu.expires = 0;
      goto out;
    }
    if (p->exit_state && thread_group_empty(p)) {
      unlock_task_sighand(p, &flags);
      goto out;
    }
    bump_cpu_timer(timer, cpu_timer_sample_group(timer->it_clock, p));
  }
  arm_timer(timer);
  unlock_task_sighand(p, &flags);
out:
  timer->it_overrun_last = timer->it_overrun;
  timer->it_overrun = -1;
  ++timer->it_requeue_pending;
}

// ---- The tick ----

// Moves the due timers at the head of one list to `firing` (at most MAX_FIRE_PER_LIST); the
// expiry of the first one left, or 0.
static u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr) {
  int maxfire = MAX_FIRE_PER_LIST;
  while (!list_empty(timers)) {
    struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
    if (!maxfire-- || curr < t->expires) return t->expires;
    t->firing = 1;
    list_move_tail(&t->entry, firing);
  }
  return 0;
}

static bool task_cputime_zero(const struct task_cputime *c) { return !c->utime && !c->stime && !c->sum_exec_runtime; }

// Whether `sample` reached any non-zero entry of the cache `exp`.
static bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime *exp) {
  if (exp->utime && sample->utime >= exp->utime) return true;
  if (exp->stime && sample->utime + sample->stime >= exp->stime) return true;
  if (exp->sum_exec_runtime && sample->sum_exec_runtime >= exp->sum_exec_runtime) return true;
  return false;
}

static void check_thread_timers(struct task_struct *tsk, struct list_head *firing) {
  if (task_cputime_zero(&tsk->cputime_expires)) return;
  *thread_expiry(tsk, CPUCLOCK_PROF) = check_timers_list(&tsk->cpu_timers[CPUCLOCK_PROF], firing, tsk->utime + tsk->stime);
  *thread_expiry(tsk, CPUCLOCK_VIRT) = check_timers_list(&tsk->cpu_timers[CPUCLOCK_VIRT], firing, tsk->utime);
  *thread_expiry(tsk, CPUCLOCK_SCHED) = check_timers_list(&tsk->cpu_timers[CPUCLOCK_SCHED], firing, tsk->se.sum_exec_runtime);

  // The real-time watchdog: ticks run without sleeping against RLIMIT_RTTIME (microseconds).
  struct rlimit *rt = &tsk->signal->rlim[RLIMIT_RTTIME];
  unsigned long soft = READ_ONCE(rt->rlim_cur);
  if (soft == RLIM_INFINITY) return;
  unsigned long hard = READ_ONCE(rt->rlim_max);
  const unsigned long usec_per_tick = USEC_PER_SEC / HZ;
  if (hard != RLIM_INFINITY && tsk->rt.timeout > DIV_ROUND_UP(hard, usec_per_tick)) {
    __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
    return;
  }
  if (tsk->rt.timeout > DIV_ROUND_UP(soft, usec_per_tick)) {
    // A second more before the next warning.
    if (soft < hard) rt->rlim_cur = soft + USEC_PER_SEC;
    printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, task_pid_nr(tsk));
    __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
  }
}

static void check_process_timers(struct task_struct *tsk, struct list_head *firing) {
  struct signal_struct *const sig = tsk->signal;
  if (!READ_ONCE(sig->cputimer_running)) return;
  // Other CPUs' fast paths skip the process while this tick works on it.
  WRITE_ONCE(sig->cputimer_checking_timer, 1);

  struct task_cputime cputime;
  thread_group_cputimer(tsk, &cputime);
  u64 utime = cputime.utime;
  u64 ptime = utime + cputime.stime;
  u64 sum_sched_runtime = cputime.sum_exec_runtime;

  u64 prof_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_PROF], firing, ptime);
  u64 virt_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_VIRT], firing, utime);
  u64 sched_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_SCHED], firing, sum_sched_runtime);

  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

  // RLIMIT_CPU in seconds of prof time: SIGXCPU at the soft limit and each second after it,
  // SIGKILL at the hard one.
  unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
  if (soft != RLIM_INFINITY) {
    u64 psecs = ptime / HZ;
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
    if (psecs >= hard) {
      __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
      WRITE_ONCE(sig->cputimer_checking_timer, 0);
      return;
    }
    if (psecs >= soft) {
      __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
      if (soft < hard) {
        soft++;
        sig->rlim[RLIMIT_CPU].rlim_cur = soft;
      }
    }
    u64 x = (u64)soft * HZ;
    if (!prof_expires || x < prof_expires) prof_expires = x;
  }

  sig->prof_exp = prof_expires;
  sig->virt_exp = virt_expires;
  sig->sched_exp = sched_expires;
  // Nothing left to wait for: stop keeping the totals.
  if (!prof_expires && !virt_expires && !sched_expires) WRITE_ONCE(sig->cputimer_running, 0);
  WRITE_ONCE(sig->cputimer_checking_timer, 0);
}

// Whether anything of tsk or its process may be due, without a lock: this runs on every tick.
static bool fastpath_timer_check(struct task_struct *tsk) {
  if (!task_cputime_zero(&tsk->cputime_expires)) {
    struct task_cputime task_sample = {tsk->utime, tsk->stime, tsk->se.sum_exec_runtime};
    if (task_cputime_expired(&task_sample, &tsk->cputime_expires)) return true;
  }
  struct signal_struct *sig = tsk->signal;
  // While another tick checks the process, its result is not stored yet; that tick handles it.
  if (READ_ONCE(sig->cputimer_running) && !READ_ONCE(sig->cputimer_checking_timer)) {
    struct task_cputime group_sample = {(u64)atomic64_read(&sig->cputimer_utime), (u64)atomic64_read(&sig->cputimer_stime),
                                        (u64)atomic64_read(&sig->cputimer_sum_exec_runtime)};
    struct task_cputime exp = {READ_ONCE(sig->virt_exp), READ_ONCE(sig->prof_exp), READ_ONCE(sig->sched_exp)};
    if (task_cputime_expired(&group_sample, &exp)) return true;
  }
  return false;
}

void run_posix_cpu_timers(struct task_struct *tsk) {
  WARN_ON_ONCE(!irqs_disabled());
  if (!tsk->signal || !fastpath_timer_check(tsk)) return;

  LIST_HEAD(firing);
  unsigned long flags;
  if (!__lock_task_sighand(tsk, &flags)) return;
  check_thread_timers(tsk, &firing);
  check_process_timers(tsk, &firing);
  unlock_task_sighand(tsk, &flags);

  // Each timer fires under its own lock, with the siglock dropped: a timer_settime or
  // timer_delete that met it on this list is waiting for `firing` to clear, and one that re-set
  // it meanwhile marked it -1, which drops this firing.
  struct cpu_timer_list *ct, *next;
  list_for_each_entry_safe(ct, next, &firing, entry) {
    struct k_itimer *timer = container_of(ct, struct k_itimer, it.cpu);
    spin_lock(&timer->it_lock);
    list_del_init(&ct->entry);
    int cpu_firing = ct->firing;
    ct->firing = 0;
    if (cpu_firing >= 0) cpu_timer_fire(timer);
    spin_unlock(&timer->it_lock);
  }
}

// ---- Limits and interval timers from outside ----

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval) {
  if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED)) return;
  u64 now = cpu_timer_sample_group((clockid_t)clock_idx, tsk);
  if (oldval) {
    // The old expiry is handed back relative; one already reached reads as one jiffy.
    if (*oldval) *oldval = *oldval <= now ? 1 : *oldval - now;
    if (!*newval) return;
    *newval += now;
  }
  // A zero value arms nothing; it must not clear the cache either.
  if (!*newval) return;
  u64 *cache = process_expiry(tsk->signal, (int)clock_idx);
  if (expires_gt(*cache, *newval)) *cache = *newval;
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new) {
  // An absolute CPU time in jiffies; a limit of 0 s is due at the first tick of CPU time.
  u64 j = (u64)rlim_new * HZ;
  if (!j) j = 1;
  spin_lock_irq(&task->sighand->siglock);
  set_process_cpu_timer(task, CPUCLOCK_PROF, &j, nullptr);
  spin_unlock_irq(&task->sighand->siglock);
}

// ---- Exit ----

static void cleanup_timers(struct list_head *head) {
  for (int i = 0; i < 3; i++) {
    struct cpu_timer_list *t, *n;
    list_for_each_entry_safe(t, n, &head[i], entry) list_del_init(&t->entry);
  }
}

void posix_cpu_timers_exit(struct task_struct *tsk) {
  add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(unsigned long long));
  cleanup_timers(tsk->cpu_timers);
}

void posix_cpu_timers_exit_group(struct task_struct *tsk) { cleanup_timers(tsk->signal->cpu_timers); }

// ---- Sleeping on a CPU clock ----

static int copy_rem_to_user(struct timespec *rmtp, const struct timespec64 *rem) {
  struct timespec ts = {(s32)rem->tv_sec, rem->tv_nsec};
  return copy_to_user(rmtp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

// Sleeps on a timer of the clock without a signal entry, which wakes the sleeper. On an
// interruption *rqtp becomes the absolute expiry and it->it_value the time that was left.
static int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec64 *rqtp, struct itimerspec64 *it) {
  struct k_itimer timer;
  memset(&timer, 0, sizeof(timer));
  spin_lock_init(&timer.it_lock);
  timer.it_clock = which_clock;
  timer.it_overrun = -1;
  int error = posix_cpu_timer_create(&timer);
  // The sleeper is this task; it outlives the timer.
  timer.it_pid = task_pid(current);
  if (error) return -EINVAL;

  memset(it, 0, sizeof(*it));
  it->it_value = *rqtp;
  spin_lock_irq(&timer.it_lock);
  error = posix_cpu_timer_set(&timer, flags, it, nullptr);
  if (error) {
    spin_unlock_irq(&timer.it_lock);
    posix_cpu_timer_del(&timer);
    return error;
  }
  while (!signal_pending(current)) {
    if (timer.it.cpu.expires == 0) {
      // Fired, and so off every list: the delete cannot meet it firing.
      posix_cpu_timer_del(&timer);
      spin_unlock_irq(&timer.it_lock);
      return 0;
    }
    // Set under it_lock, which the firing takes before waking us: no wake-up is lost.
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&timer.it_lock);
    schedule();
    spin_lock_irq(&timer.it_lock);
  }

  // A signal: remember the absolute end, disarm while reading what was left.
  *rqtp = sample_to_timespec(which_clock, timer.it.cpu.expires);
  struct itimerspec64 zero_it = {};
  error = posix_cpu_timer_set(&timer, 0, &zero_it, it);
  if (!error) error = posix_cpu_timer_del(&timer);
  spin_unlock_irq(&timer.it_lock);
  while (error == TIMER_RETRY) {
    spin_lock_irq(&timer.it_lock);
    error = posix_cpu_timer_del(&timer);
    spin_unlock_irq(&timer.it_lock);
  }
  // Nothing left: it fired as the signal came.
  if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0) return 0;
  return -ERESTART_RESTARTBLOCK;
}

static long posix_cpu_nsleep_restart(struct restart_block *restart_block);

static int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec64 *rqtp, struct timespec *rmtp) {
  // A thread asleep uses no CPU time: sleeping on its own clock would never end.
  if (CPUCLOCK_PERTHREAD(which_clock) &&
      (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
    return -EINVAL;
  struct itimerspec64 it;
  int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
  if (error == -ERESTART_RESTARTBLOCK) {
    if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
    if (rmtp && copy_rem_to_user(rmtp, &it.it_value)) return -EFAULT;
    struct restart_block *restart_block = current_restart_block();
    restart_block->fn = posix_cpu_nsleep_restart;
    restart_block->nanosleep.clockid = which_clock;
    restart_block->nanosleep.rmtp = rmtp;
    restart_block->nanosleep.expires = timespec64_to_ns(rqtp);
  }
  return error;
}

static long posix_cpu_nsleep_restart(struct restart_block *restart_block) {
  clockid_t which_clock = restart_block->nanosleep.clockid;
  struct timespec64 t = ns_to_timespec64(restart_block->nanosleep.expires);
  struct itimerspec64 it;
  int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
  if (error == -ERESTART_RESTARTBLOCK) {
    struct timespec *rmtp = restart_block->nanosleep.rmtp;
    if (rmtp && copy_rem_to_user(rmtp, &it.it_value)) return -EFAULT;
    restart_block->nanosleep.expires = timespec64_to_ns(&t);
  }
  return error;
}

// ---- The fixed ids 2 (process) and 3 (thread) ----

#define PROCESS_CLOCK MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED)

static int process_cpu_clock_getres(const clockid_t, struct timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
static int process_cpu_clock_get(const clockid_t, struct timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
static int process_cpu_timer_create(struct k_itimer *timer) {
  timer->it_clock = PROCESS_CLOCK;
  return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(const clockid_t, int flags, struct timespec64 *rqtp, struct timespec *rmtp) {
  return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
// A restart record names the encoded clock, never id 2.
static long process_cpu_nsleep_restart(struct restart_block *) { return -EINVAL; }
static int thread_cpu_clock_getres(const clockid_t, struct timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
static int thread_cpu_clock_get(const clockid_t, struct timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
static int thread_cpu_timer_create(struct k_itimer *timer) {
  timer->it_clock = THREAD_CLOCK;
  return posix_cpu_timer_create(timer);
}

constinit const struct k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

constinit const struct k_clock clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_get = process_cpu_clock_get,
    .timer_create = process_cpu_timer_create,
    .nsleep = process_cpu_nsleep,
    .nsleep_restart = process_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

constinit const struct k_clock clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_get = thread_cpu_clock_get,
    .timer_create = thread_cpu_timer_create,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

static int init_posix_cpu_timers() {
  posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &clock_process);
  posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &clock_thread);
  struct timespec64 ts;
  jiffies_to_timespec64(1, &ts);
  onecputick = (u32)ts.tv_nsec;
  WARN_ON(ts.tv_sec != 0);
  return 0;
}
device_initcall(init_posix_cpu_timers);
