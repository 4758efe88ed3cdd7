// The per-process interval timers: the real-time one is an hrtimer that sends SIGALRM; the
// virtual and profiling ones count the process's CPU time and are checked from the tick by the
// CPU-timer code, which calls check_cpu_itimer.
#include <vorex/itimer.h>

#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/posix-timers.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>

static_assert(ITIMER_REAL == 0 && ITIMER_VIRTUAL == 1 && ITIMER_PROF == 2);
static_assert(SIGALRM == 14 && SIGVTALRM == 28 && SIGPROF == 29);

// Both fields of a timeval: seconds not negative, microseconds below a second (unsigned, so a
// negative count is refused too).
static bool timeval_valid(const struct timeval *tv) {
  return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < (unsigned long)USEC_PER_SEC;
}

// The real timer's time left. A timer that is still queued or running but due reads as one
// microsecond, so a pending alarm never looks disarmed.
static struct timeval itimer_get_remtime(struct hrtimer *timer) {
  ktime_t rem = hrtimer_get_remaining(timer);
  if (hrtimer_active(timer)) {
    if (rem <= 0) rem = NSEC_PER_USEC;
  } else {
    rem = 0;
  }
  return ns_to_timeval(rem);
}

// Index into the signal record's it[]: 0 profiling, 1 virtual.
static unsigned int cpu_itimer_index(int which) { return which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT; }

static void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *value) {
  struct cpu_itimer *it = &tsk->signal->it[clock_id];
  spin_lock_irq(&tsk->sighand->siglock);
  u64 cval = it->expires;
  u64 cinterval = it->incr;
  if (cval) {
    struct task_cputime cputime;
    thread_group_cputimer(tsk, &cputime);
    u64 t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
    // A timer that has passed its expiry but not yet fired reads as one jiffy.
    cval = cval > t ? cval - t : 1;
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  jiffies_to_timeval((unsigned long)cval, &value->it_value);
  jiffies_to_timeval((unsigned long)cinterval, &value->it_interval);
}

int do_getitimer(int which, struct itimerval *value) {
  struct task_struct *tsk = current;
  switch (which) {
  case ITIMER_REAL:
    spin_lock_irq(&tsk->sighand->siglock);
    value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
    value->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
    spin_unlock_irq(&tsk->sighand->siglock);
    return 0;
  case ITIMER_VIRTUAL:
  case ITIMER_PROF:
    get_cpu_itimer(tsk, cpu_itimer_index(which), value);
    return 0;
  default:
    return -EINVAL;
  }
}

extern "C" long sys_getitimer(int which, struct itimerval *value) {
  if (!value) return -EFAULT;
  struct itimerval get_buffer;
  if (do_getitimer(which, &get_buffer)) return -EINVAL;
  return copy_to_user(value, &get_buffer, sizeof(get_buffer)) ? -EFAULT : 0;
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer) {
  struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
  kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
  return HRTIMER_NORESTART;
}

static u64 timeval_to_ns(const struct timeval *tv) { return (u64)tv->tv_sec * NSEC_PER_SEC + (u64)tv->tv_usec * NSEC_PER_USEC; }

static void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerval *value,
                           struct itimerval *ovalue) {
  struct cpu_itimer *it = &tsk->signal->it[clock_id];
  u64 nval = timeval_to_jiffies(&value->it_value);
  u64 ninterval = timeval_to_jiffies(&value->it_interval);
  u32 error = cpu_itimer_excess(nval, timeval_to_ns(&value->it_value), onecputick);
  u32 incr_error = cpu_itimer_excess(ninterval, timeval_to_ns(&value->it_interval), onecputick);

  spin_lock_irq(&tsk->sighand->siglock);
  u64 oval = it->expires;
  u64 ointerval = it->incr;
  if (oval || nval) {
    // One jiffy more: the current jiffy is already partly used, and the timer must not fire
    // before the whole value has been consumed.
    if (nval > 0) nval += 1;
    set_process_cpu_timer(tsk, clock_id, &nval, &oval);
  }
  it->expires = (u32)nval;
  it->incr = (u32)ninterval;
  it->error = error;
  it->incr_error = incr_error;
  spin_unlock_irq(&tsk->sighand->siglock);

  if (ovalue) {
    jiffies_to_timeval((unsigned long)oval, &ovalue->it_value);
    jiffies_to_timeval((unsigned long)ointerval, &ovalue->it_interval);
  }
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue) {
  struct task_struct *tsk = current;
  if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval)) return -EINVAL;

  switch (which) {
  case ITIMER_REAL: {
    struct hrtimer *timer = &tsk->signal->real_timer;
    for (;;) {
      spin_lock_irq(&tsk->sighand->siglock);
      if (ovalue) {
        ovalue->it_value = itimer_get_remtime(timer);
        ovalue->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
      }
      // The callback may be running on the other CPU; waiting for it here, under the siglock it
      // may need, could deadlock, so drop the lock and look again.
      if (hrtimer_try_to_cancel(timer) >= 0) break;
      spin_unlock_irq(&tsk->sighand->siglock);
      barrier();
    }
    ktime_t expires = (ktime_t)timeval_to_ns(&value->it_value);
    if (expires != 0) {
      tsk->signal->it_real_incr = (ktime_t)timeval_to_ns(&value->it_interval);
      hrtimer_start(timer, expires, HRTIMER_MODE_REL);
    } else {
      tsk->signal->it_real_incr = 0;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    return 0;
  }
  case ITIMER_VIRTUAL:
  case ITIMER_PROF:
    set_cpu_itimer(tsk, cpu_itimer_index(which), value, ovalue);
    return 0;
  default:
    return -EINVAL;
  }
}

unsigned int alarm_setitimer(unsigned int seconds) {
  struct itimerval it_new = {}, it_old;
  if (seconds > 0x7FFFFFFFu) seconds = 0x7FFFFFFF;
  it_new.it_value.tv_sec = (s32)seconds;
  do_setitimer(ITIMER_REAL, &it_new, &it_old);
  unsigned int left = (unsigned int)it_old.it_value.tv_sec;
  // Rounded to the nearest second, and a pending alarm never reports 0 (which means "none").
  if ((!left && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000) left++;
  return left;
}

extern "C" long sys_alarm(unsigned int seconds) { return (long)alarm_setitimer(seconds); }

extern "C" long sys_setitimer(int which, struct itimerval *value, struct itimerval *ovalue) {
  struct itimerval set_buffer, get_buffer;
  if (value) {
    if (copy_from_user(&set_buffer, value, sizeof(set_buffer))) return -EFAULT;
  } else {
    // Old programs disarm with a null new value; keep that working but say it goes.
    memset(&set_buffer, 0, sizeof(set_buffer));
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
             current->comm);
    }
  }
  int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
  if (error || !ovalue) return error;
  return copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)) ? -EFAULT : 0;
}

void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo) {
  if (!it->expires) return;
  if (cur_time >= it->expires) {
    if (it->incr) cpu_itimer_reload(it, onecputick);
    else it->expires = 0;
    __group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
  }
  if (it->expires && (!*expires || it->expires < *expires)) *expires = it->expires;
}

// Forked processes set up their own real timer; the boot's record (shared by the threads that
// never forked a process of their own) gets it here.
static int init_boot_real_timer() {
  hrtimer_init(&init_signals.real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  init_signals.real_timer.function = it_real_fn;
  return 0;
}
core_initcall(init_boot_real_timer);
