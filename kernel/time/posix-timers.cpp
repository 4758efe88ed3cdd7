// POSIX clocks and per-process timers: the clock table the clock_* and timer_* calls dispatch
// through, and the timers of the hrtimer clocks.
//
// A timer notifies by queueing one preallocated signal. A periodic timer whose signal is still
// queued does not fire again: it is re-armed when the signal is taken (do_schedule_next_timer),
// and the expiries it skipped become the signal's overrun count. it_requeue_pending tells a
// delivery that belongs to the current arming (it equals the siginfo's private word, and is odd)
// from a stale one; every re-arm and every timer_settime moves it on.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/time.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>
#include <vorex/uaccess.h>

static_assert(CLOCK_REALTIME == 0 && CLOCK_MONOTONIC == 1 && CLOCK_MONOTONIC_RAW == 4 &&
              CLOCK_REALTIME_COARSE == 5 && CLOCK_MONOTONIC_COARSE == 6 && CLOCK_BOOTTIME == 7 &&
              CLOCK_TAI == 11);
static_assert(SIGALRM == 14 && (SI_TIMER & 0xffff) == (-3 & 0xffff));

#define TIMER_RETRY 1
#define REQUEUE_PENDING 1

static struct kmem_cache *posix_timers_cache;
static struct k_clock posix_clocks[MAX_CLOCKS];

// ---- The timer id hash ----

// 512 chains keyed by (signal record, id); changed under hash_lock, read under RCU.
#define POSIX_TIMERS_HASH_BITS 9
#define POSIX_TIMERS_HASH_MUL 0x61C88647u
static struct list_head posix_timers_hashtable[1 << POSIX_TIMERS_HASH_BITS];
static_assert(ARRAY_SIZE(posix_timers_hashtable) == 512 && 32 - POSIX_TIMERS_HASH_BITS == 23);
static DEFINE_SPINLOCK(hash_lock);

static unsigned int hash(struct signal_struct *sig, unsigned int nr) {
  return ((u32)(unsigned long)sig ^ nr) * POSIX_TIMERS_HASH_MUL >> (32 - POSIX_TIMERS_HASH_BITS);
}

// Adds at the head of a chain so that a reader under RCU sees either the old head or a fully
// linked entry.
static void hash_add_rcu(struct list_head *n, struct list_head *head) {
  n->next = head->next;
  n->prev = head;
  smp_wmb();
  WRITE_ONCE(head->next, n);
  n->next->prev = n;
}

// Unlinks but keeps n->next, so that a reader standing on n still finds the rest of the chain.
static void hash_del_rcu(struct list_head *n) {
  n->next->prev = n->prev;
  WRITE_ONCE(n->prev->next, n->next);
  n->prev = nullptr;
}

static struct k_itimer *posix_timer_find(struct list_head *head, struct signal_struct *sig, int id) {
  for (struct list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
    struct k_itimer *timer = list_entry(p, struct k_itimer, t_hash);
    if (READ_ONCE(timer->it_signal) == sig && timer->it_id == id) return timer;
  }
  return nullptr;
}

// Takes the first free id from the process's next-id value on and hashes the timer under it;
// -EAGAIN when every id is taken.
static int posix_timer_add(struct k_itimer *timer) {
  struct signal_struct *sig = current->signal;
  unsigned long flags;
  spin_lock_irqsave(&hash_lock, flags);
  int first_free_id = sig->posix_timer_id;
  do {
    int id = sig->posix_timer_id;
    struct list_head *head = &posix_timers_hashtable[hash(sig, (unsigned int)id)];
    sig->posix_timer_id = (id + 1) & 0x7FFFFFFF;
    // The new timer is not the process's yet (it_signal is null): compare against the caller's.
    bool taken = false;
    for (struct list_head *p = head->next; p != head; p = p->next) {
      struct k_itimer *t = list_entry(p, struct k_itimer, t_hash);
      if (t->it_signal == sig && t->it_id == id) taken = true;
    }
    if (!taken) {
      hash_add_rcu(&timer->t_hash, head);
      spin_unlock_irqrestore(&hash_lock, flags);
      return id;
    }
  } while (sig->posix_timer_id != first_free_id);
  spin_unlock_irqrestore(&hash_lock, flags);
  return -EAGAIN;
}

// Looks up the caller's timer `id` and locks it (interrupts saved); null when there is none or
// it is being deleted.
static struct k_itimer *lock_timer(int id, unsigned long *flags) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (id < 0) return nullptr;
  struct signal_struct *sig = current->signal;
  rcu_read_lock();
  struct k_itimer *timr = posix_timer_find(&posix_timers_hashtable[hash(sig, (unsigned int)id)], sig, id);
  if (timr) {
    spin_lock_irqsave(&timr->it_lock, *flags);
    if (timr->it_signal != sig) {
      spin_unlock_irqrestore(&timr->it_lock, *flags);
      timr = nullptr;
    }
  }
  rcu_read_unlock();
  return timr;
}

static void unlock_timer(struct k_itimer *timr, unsigned long flags) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock_irqrestore(&timr->it_lock, flags);
}

// ---- Overruns ----

// Adds expiries to an overrun count, saturating at DELAYTIMER_MAX: a fast timer whose signal
// stays blocked for seconds would otherwise wrap to a negative count.
static int overrun_add(int count, u64 more) {
  // count is -1 or more: the sum cannot overflow 64 bits once `more` is held below 2^62.
  if (more > (1ull << 62)) more = 1ull << 62;
  s64 sum = (s64)count + (s64)more;
  return sum > DELAYTIMER_MAX ? DELAYTIMER_MAX : (int)sum;
}

// ---- Allocation and release ----

static struct k_itimer *alloc_posix_timer() {
  struct k_itimer *tmr = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
  if (!tmr) return nullptr;
  tmr->sigq = sigqueue_alloc();
  if (!tmr->sigq) {
    kmem_cache_free(posix_timers_cache, tmr);
    return nullptr;
  }
  memset(&tmr->sigq->info, 0, sizeof(tmr->sigq->info));
  return tmr;
}

static void k_itimer_rcu_free(struct rcu_head *head) {
  struct k_itimer *tmr = container_of(head, struct k_itimer, it.rcu);
  kmem_cache_free(posix_timers_cache, tmr);
}

// Unhashes (when hashed), drops the pid and the signal entry, and frees the timer after a grace
// period, since lookups walk the chains under RCU.
static void release_posix_timer(struct k_itimer *tmr, bool hashed) {
  if (hashed) {
    unsigned long flags;
    spin_lock_irqsave(&hash_lock, flags);
    hash_del_rcu(&tmr->t_hash);
    spin_unlock_irqrestore(&hash_lock, flags);
  }
  put_pid(tmr->it_pid);
  sigqueue_free(tmr->sigq);
  call_rcu_sched(&tmr->it.rcu, k_itimer_rcu_free);
}

// ---- The clock table ----

static const struct k_clock *clockid_to_kclock(const clockid_t id) {
  if (id < 0) return (id & CPUCLOCK_CLOCK_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
  if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres) return nullptr;
  return &posix_clocks[id];
}

void posix_timers_register_clock(const clockid_t clock_id, const struct k_clock *new_clock) {
  if ((unsigned int)clock_id >= MAX_CLOCKS) {
    printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
    return;
  }
  if (!new_clock->clock_get) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
    return;
  }
  if (!new_clock->clock_getres) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
    return;
  }
  posix_clocks[clock_id] = *new_clock;
}

static int posix_get_hrtimer_res(const clockid_t, struct timespec64 *tp) {
  tp->tv_sec = 0;
  tp->tv_nsec = hrtimer_resolution;
  return 0;
}

static int posix_get_coarse_res(const clockid_t, struct timespec64 *tp) {
  tp->tv_sec = 0;
  tp->tv_nsec = KTIME_LOW_RES;
  return 0;
}

static int posix_clock_realtime_get(clockid_t, struct timespec64 *tp) {
  getnstimeofday64(tp);
  return 0;
}

static int posix_clock_realtime_set(const clockid_t, const struct timespec64 *tp) {
  if (tp->tv_sec < 0 || (unsigned long)tp->tv_nsec >= (unsigned long)NSEC_PER_SEC) return -EINVAL;
  return do_sys_settimeofday64(tp, nullptr);
}

static int posix_clock_realtime_adj(const clockid_t, struct timex *t) { return do_adjtimex(t); }

static int posix_ktime_get_ts(clockid_t, struct timespec64 *tp) {
  ktime_get_ts64(tp);
  return 0;
}

static int posix_get_monotonic_raw(clockid_t, struct timespec64 *tp) {
  getrawmonotonic64(tp);
  return 0;
}

static int posix_get_realtime_coarse(clockid_t, struct timespec64 *tp) {
  *tp = current_kernel_time64();
  return 0;
}

static int posix_get_monotonic_coarse(clockid_t, struct timespec64 *tp) {
  *tp = get_monotonic_coarse64();
  return 0;
}

static int posix_get_boottime(const clockid_t, struct timespec64 *tp) {
  *tp = ns_to_timespec64(ktime_get_boottime());
  return 0;
}

static int posix_get_tai(clockid_t, struct timespec64 *tp) {
  *tp = ns_to_timespec64(ktime_get_clocktai());
  return 0;
}

// ---- Timers on the hrtimer clocks ----

static int common_timer_create(struct k_itimer *new_timer) {
  hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
  return 0;
}

static int common_nsleep(const clockid_t which_clock, int flags, struct timespec64 *tsave, struct timespec *rmtp) {
  struct timespec ts = timespec64_to_timespec(*tsave);
  return (int)hrtimer_nanosleep(&ts, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                which_clock);
}

static bool notify_none(const struct k_itimer *timr) { return (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

int posix_timer_event(struct k_itimer *timr, int si_private) {
  // The private word is what the delivery compares with it_requeue_pending.
  timr->sigq->info._sifields._timer._sys_private = si_private;
  bool shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
  int ret = -1;
  rcu_read_lock();
  struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
  if (task) ret = send_sigqueue(timr->sigq, task, shared);
  rcu_read_unlock();
  // Positive: the signal is ignored and was not queued.
  return ret > 0;
}

// The expiry callback, in hard-interrupt context.
static enum hrtimer_restart posix_timer_fn(struct hrtimer *timer) {
  struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
  enum hrtimer_restart ret = HRTIMER_NORESTART;
  unsigned long flags;
  spin_lock_irqsave(&timr->it_lock, flags);
  int si_private = 0;
  if (timr->it.real.interval != 0) si_private = ++timr->it_requeue_pending;
  if (posix_timer_event(timr, si_private) && timr->it.real.interval != 0) {
    // Ignored: no delivery will re-arm it, so it keeps running here and counts its expiries;
    // a very short interval is held to one expiry per millisecond so it cannot flood the CPU.
    ktime_t now = hrtimer_cb_get_time(timer);
    if (timr->it.real.interval < KTIME_LOW_RES) now = ktime_add_safe(now, KTIME_LOW_RES);
    timr->it_overrun = overrun_add(timr->it_overrun, hrtimer_forward(timer, now, timr->it.real.interval));
    ret = HRTIMER_RESTART;
    ++timr->it_requeue_pending;
  }
  spin_unlock_irqrestore(&timr->it_lock, flags);
  return ret;
}

static void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting) {
  struct hrtimer *timer = &timr->it.real.timer;
  memset(cur_setting, 0, sizeof(*cur_setting));
  ktime_t iv = timr->it.real.interval;
  if (iv) {
    cur_setting->it_interval = ns_to_timespec64(iv);
  } else if (!hrtimer_active(timer) && !notify_none(timr)) {
    return;  // a fired one-shot
  }
  ktime_t now = timer->base->get_time();
  // A periodic timer waiting for its delivery (or never started, kind none) is moved past now.
  if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || notify_none(timr)))
    timr->it_overrun = overrun_add(timr->it_overrun, hrtimer_forward(timer, now, iv));
  ktime_t remaining = hrtimer_get_expires(timer) - now;
  if (remaining <= 0) {
    // Expired but its signal is not taken yet: still pending.
    if (!notify_none(timr)) cur_setting->it_value.tv_nsec = 1;
  } else {
    cur_setting->it_value = ns_to_timespec64(remaining);
  }
}

static int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
                            struct itimerspec64 *old_setting) {
  struct hrtimer *timer = &timr->it.real.timer;
  if (old_setting) common_timer_get(timr, old_setting);
  timr->it.real.interval = 0;
  if (hrtimer_try_to_cancel(timer) < 0) return TIMER_RETRY;
  // A delivery still queued from the earlier arming must not re-arm this one.
  timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
  timr->it_overrun_last = 0;
  if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) return 0;
  enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  hrtimer_init(timer, timr->it_clock, mode);
  timer->function = posix_timer_fn;
  hrtimer_set_expires(timer, timespec64_to_ns(&new_setting->it_value));
  timr->it.real.interval = timespec64_to_ns(&new_setting->it_interval);
  if (notify_none(timr)) {
    // Never started: timer_gettime computes from the absolute expiry.
    if (mode == HRTIMER_MODE_REL) hrtimer_set_expires(timer, ktime_add_safe(hrtimer_get_expires(timer), timer->base->get_time()));
    return 0;
  }
  hrtimer_start_expires(timer, mode);
  return 0;
}

static int common_timer_del(struct k_itimer *timer) {
  timer->it.real.interval = 0;
  if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0) return TIMER_RETRY;
  return 0;
}

// Re-arms a periodic hrtimer timer as its signal is taken. Timer locked.
static void schedule_next_timer(struct k_itimer *timr) {
  struct hrtimer *timer = &timr->it.real.timer;
  if (timr->it.real.interval == 0) return;
  timr->it_overrun = overrun_add(timr->it_overrun,
                                 hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval));
  timr->it_overrun_last = timr->it_overrun;
  timr->it_overrun = -1;
  ++timr->it_requeue_pending;
  hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

void do_schedule_next_timer(struct siginfo *info) {
  unsigned long flags;
  struct k_itimer *timr = lock_timer(info->_sifields._timer._tid, &flags);
  if (!timr) return;
  if (timr->it_requeue_pending == info->_sifields._timer._sys_private) {
    if (timr->it_clock < 0)
      posix_cpu_timer_schedule(timr);
    else
      schedule_next_timer(timr);
    info->_sifields._timer._overrun = overrun_add(info->_sifields._timer._overrun, (u64)timr->it_overrun_last);
  }
  unlock_timer(timr, flags);
}

// ---- Start-up ----

static int init_posix_timers() {
  static const struct k_clock clock_realtime = {
      .clock_getres = posix_get_hrtimer_res,
      .clock_set = posix_clock_realtime_set,
      .clock_get = posix_clock_realtime_get,
      .clock_adj = posix_clock_realtime_adj,
      .timer_create = common_timer_create,
      .nsleep = common_nsleep,
      .nsleep_restart = hrtimer_nanosleep_restart,
      .timer_set = common_timer_set,
      .timer_del = common_timer_del,
      .timer_get = common_timer_get,
  };
  static const struct k_clock clock_monotonic = {
      .clock_getres = posix_get_hrtimer_res,
      .clock_get = posix_ktime_get_ts,
      .timer_create = common_timer_create,
      .nsleep = common_nsleep,
      .nsleep_restart = hrtimer_nanosleep_restart,
      .timer_set = common_timer_set,
      .timer_del = common_timer_del,
      .timer_get = common_timer_get,
  };
  static const struct k_clock clock_monotonic_raw = {
      .clock_getres = posix_get_hrtimer_res,
      .clock_get = posix_get_monotonic_raw,
  };
  static const struct k_clock clock_realtime_coarse = {
      .clock_getres = posix_get_coarse_res,
      .clock_get = posix_get_realtime_coarse,
  };
  static const struct k_clock clock_monotonic_coarse = {
      .clock_getres = posix_get_coarse_res,
      .clock_get = posix_get_monotonic_coarse,
  };
  static const struct k_clock clock_tai = {
      .clock_getres = posix_get_hrtimer_res,
      .clock_get = posix_get_tai,
      .timer_create = common_timer_create,
      .nsleep = common_nsleep,
      .nsleep_restart = hrtimer_nanosleep_restart,
      .timer_set = common_timer_set,
      .timer_del = common_timer_del,
      .timer_get = common_timer_get,
  };
  static const struct k_clock clock_boottime = {
      .clock_getres = posix_get_hrtimer_res,
      .clock_get = posix_get_boottime,
      .timer_create = common_timer_create,
      .nsleep = common_nsleep,
      .nsleep_restart = hrtimer_nanosleep_restart,
      .timer_set = common_timer_set,
      .timer_del = common_timer_del,
      .timer_get = common_timer_get,
  };
  posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
  posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
  posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
  posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
  posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
  posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
  posix_timers_register_clock(CLOCK_TAI, &clock_tai);

  for (auto &head : posix_timers_hashtable) INIT_LIST_HEAD(&head);
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(init_posix_timers);

// ---- Timer system calls ----

// The event's target: the thread-group leader, or with SIGEV_THREAD_ID a thread of the caller's
// own process that asked for a plain signal; the signal must be 1-128 unless nothing is sent.
// Null when the event is invalid. RCU read side held.
static struct pid *good_sigevent(const struct sigevent *event) {
  struct task_struct *rtn = current->group_leader;
  if (event->sigev_notify & SIGEV_THREAD_ID) {
    rtn = find_task_by_vpid(event->sigev_notify_thread_id);
    if (!rtn || rtn->signal != current->signal || (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
      return nullptr;
  }
  if ((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE && (unsigned int)(event->sigev_signo - 1) >= _NSIG)
    return nullptr;
  return task_pid(rtn);
}

extern "C" long sys_timer_create(clockid_t which_clock, struct sigevent *timer_event_spec, int *created_timer_id) {
  const struct k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->timer_create) return -EOPNOTSUPP;
  struct k_itimer *new_timer = alloc_posix_timer();
  if (!new_timer) return -EAGAIN;
  spin_lock_init(&new_timer->it_lock);
  int new_timer_id = posix_timer_add(new_timer);
  if (new_timer_id < 0) {
    release_posix_timer(new_timer, false);
    return new_timer_id;
  }
  new_timer->it_id = new_timer_id;
  new_timer->it_clock = which_clock;
  new_timer->it_overrun = -1;

  int error = 0;
  struct sigevent event;
  if (timer_event_spec) {
    if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
      error = -EFAULT;
      goto out;
    }
    rcu_read_lock();
    new_timer->it_pid = get_pid(good_sigevent(&event));
    rcu_read_unlock();
    if (!new_timer->it_pid) {
      error = -EINVAL;
      goto out;
    }
  } else {
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value = new_timer->it_id;
    new_timer->it_pid = get_pid(task_pid(current->group_leader));
  }
  new_timer->it_sigev_notify = event.sigev_notify;
  new_timer->sigq->info.si_signo = event.sigev_signo;
  new_timer->sigq->info._sifields._timer._sigval = event.sigev_value;
  new_timer->sigq->info._sifields._timer._tid = new_timer->it_id;
  new_timer->sigq->info.si_code = SI_TIMER;

  if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
    error = -EFAULT;
    goto out;
  }
  error = kc->timer_create(new_timer);
  if (error) goto out;

  spin_lock_irq(&current->sighand->siglock);
  WRITE_ONCE(new_timer->it_signal, current->signal);
  list_add(&new_timer->list, &current->signal->posix_timers);
  spin_unlock_irq(&current->sighand->siglock);
  return 0;
out:
  release_posix_timer(new_timer, true);
  return error;
}

static bool itimerspec_valid(const struct itimerspec64 *s) {
  auto ok = [](const struct timespec64 &t) { return t.tv_sec >= 0 && (unsigned long)t.tv_nsec < (unsigned long)NSEC_PER_SEC; };
  return ok(s->it_interval) && ok(s->it_value);
}

static struct itimerspec64 itimerspec_to_64(const struct itimerspec &s) {
  return {timespec_to_timespec64(s.it_interval), timespec_to_timespec64(s.it_value)};
}

static struct itimerspec itimerspec_from_64(const struct itimerspec64 &s) {
  return {timespec64_to_timespec(s.it_interval), timespec64_to_timespec(s.it_value)};
}

extern "C" long sys_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting,
                                  struct itimerspec *old_setting) {
  if (!new_setting) return -EINVAL;
  struct itimerspec new_spec;
  if (copy_from_user(&new_spec, new_setting, sizeof(new_spec))) return -EFAULT;
  struct itimerspec64 new64 = itimerspec_to_64(new_spec), old64;
  if (!itimerspec_valid(&new64)) return -EINVAL;
  struct itimerspec64 *rtn = old_setting ? &old64 : nullptr;
  int error;
  for (;;) {
    unsigned long flag;
    struct k_itimer *timr = lock_timer(timer_id, &flag);
    if (!timr) return -EINVAL;
    const struct k_clock *kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_set))
      error = -EINVAL;
    else
      error = kc->timer_set(timr, flags, &new64, rtn);
    unlock_timer(timr, flag);
    if (error != TIMER_RETRY) break;
    // The callback runs on another CPU: let it finish, then try again (the old value was read).
    rtn = nullptr;
  }
  if (error == 0 && old_setting) {
    struct itimerspec old_spec = itimerspec_from_64(old64);
    if (copy_to_user(old_setting, &old_spec, sizeof(old_spec))) return -EFAULT;
  }
  return error;
}

extern "C" long sys_timer_gettime(int timer_id, struct itimerspec *setting) {
  unsigned long flags;
  struct k_itimer *timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  struct itimerspec64 cur64;
  int ret = 0;
  const struct k_clock *kc = clockid_to_kclock(timr->it_clock);
  if (WARN_ON_ONCE(!kc || !kc->timer_get))
    ret = -EINVAL;
  else
    kc->timer_get(timr, &cur64);
  unlock_timer(timr, flags);
  if (ret) return ret;
  struct itimerspec cur = itimerspec_from_64(cur64);
  if (copy_to_user(setting, &cur, sizeof(cur))) return -EFAULT;
  return 0;
}

extern "C" long sys_timer_getoverrun(int timer_id) {
  unsigned long flags;
  struct k_itimer *timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  int overrun = timr->it_overrun_last;
  unlock_timer(timr, flags);
  return overrun;
}

static int timer_delete_hook(struct k_itimer *timer) {
  const struct k_clock *kc = clockid_to_kclock(timer->it_clock);
  if (WARN_ON_ONCE(!kc || !kc->timer_del)) return 0;
  return kc->timer_del(timer);
}

extern "C" long sys_timer_delete(int timer_id) {
  unsigned long flags;
  struct k_itimer *timer;
  for (;;) {
    timer = lock_timer(timer_id, &flags);
    if (!timer) return -EINVAL;
    if (timer_delete_hook(timer) != TIMER_RETRY) break;
    unlock_timer(timer, flags);
  }
  spin_lock(&current->sighand->siglock);
  list_del(&timer->list);
  spin_unlock(&current->sighand->siglock);
  // Lookups fail from here on; the record stays readable to them until the grace period ends.
  WRITE_ONCE(timer->it_signal, nullptr);
  unlock_timer(timer, flags);
  release_posix_timer(timer, true);
  return 0;
}

// Deletes one timer of an exiting (or exec'ing) process: no other thread can look it up.
static void itimer_delete(struct k_itimer *timer) {
  unsigned long flags;
  for (;;) {
    spin_lock_irqsave(&timer->it_lock, flags);
    if (timer_delete_hook(timer) != TIMER_RETRY) break;
    spin_unlock_irqrestore(&timer->it_lock, flags);
  }
  list_del(&timer->list);
  WRITE_ONCE(timer->it_signal, nullptr);
  spin_unlock_irqrestore(&timer->it_lock, flags);
  release_posix_timer(timer, true);
}

void exit_itimers(struct signal_struct *sig) {
  while (!list_empty(&sig->posix_timers)) itimer_delete(list_first_entry(&sig->posix_timers, struct k_itimer, list));
}

// ---- Clock system calls ----

extern "C" long sys_clock_settime(clockid_t which_clock, const struct timespec *tp) {
  const struct k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc || !kc->clock_set) return -EINVAL;
  struct timespec ts;
  if (copy_from_user(&ts, tp, sizeof(ts))) return -EFAULT;
  struct timespec64 t = timespec_to_timespec64(ts);
  return kc->clock_set(which_clock, &t);
}

extern "C" long sys_clock_gettime(clockid_t which_clock, struct timespec *tp) {
  const struct k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  struct timespec64 t;
  int error = kc->clock_get(which_clock, &t);
  if (error) return error;
  struct timespec ts = timespec64_to_timespec(t);
  if (copy_to_user(tp, &ts, sizeof(ts))) return -EFAULT;
  return 0;
}

extern "C" long sys_clock_adjtime(clockid_t which_clock, struct timex *utx) {
  const struct k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->clock_adj) return -EOPNOTSUPP;
  struct timex ktx;
  if (copy_from_user(&ktx, utx, sizeof(ktx))) return -EFAULT;
  int err = kc->clock_adj(which_clock, &ktx);
  if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx))) return -EFAULT;
  return err;
}

extern "C" long sys_clock_getres(clockid_t which_clock, struct timespec *tp) {
  const struct k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  struct timespec64 t;
  int error = kc->clock_getres(which_clock, &t);
  if (error) return error;
  struct timespec ts = timespec64_to_timespec(t);
  if (tp && copy_to_user(tp, &ts, sizeof(ts))) return -EFAULT;
  return 0;
}

extern "C" long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec *rqtp,
                                    struct timespec *rmtp) {
  const struct k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->nsleep) return -EOPNOTSUPP;
  struct timespec t;
  if (copy_from_user(&t, rqtp, sizeof(t))) return -EFAULT;
  if (!timespec_valid(&t)) return -EINVAL;
  struct timespec64 t64 = timespec_to_timespec64(t);
  return kc->nsleep(which_clock, flags, &t64, rmtp);
}
