// Timer descriptors. The expiry callbacks run in hard-interrupt context and only count and
// wake; a periodic timer is re-armed by the read (or gettime) that sees its expiry, so that a
// tiny period cannot flood the CPU with timer interrupts nobody reads.
//
// Timers armed absolute on the real-time clocks with cancel-on-set sit on `cancel_list`, which
// the clock code walks under RCU after every change of the wall clock; contexts are therefore
// freed after a grace period.
#include <vorex/timerfd.h>

#include <vorex/alarmtimer.h>
#include <vorex/anon_inodes.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/hrtimer.h>
#include <vorex/list.h>
#include <vorex/poll.h>
#include <vorex/posix-timers.h>
#include <vorex/rculist.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

static_assert(TFD_TIMER_ABSTIME == 1 && TFD_TIMER_CANCEL_ON_SET == 2);
static_assert(CLOCK_REALTIME == 0 && CLOCK_MONOTONIC == 1 && CLOCK_BOOTTIME == 7 && CLOCK_REALTIME_ALARM == 8 &&
              CLOCK_BOOTTIME_ALARM == 9);
static_assert(sizeof(struct itimerspec) == 16);

namespace {

// The remembered offset once the wall clock was set under a cancel-on-set timer.
constexpr ktime_t TIMERFD_CLOCK_WAS_SET = KTIME_MAX;

struct timerfd_ctx {
  union {
    struct hrtimer tmr;
    struct alarm alarm;
  } t;
  ktime_t tintv;  // the period, 0 for a one-shot timer
  ktime_t moffs VX_GUARDED_BY(wqh.lock);  // monotonic-to-real offset when last looked at
  wait_queue_head_t wqh;
  u64 ticks VX_GUARDED_BY(wqh.lock);  // expirations not read yet
  int clockid;
  u16 expired VX_GUARDED_BY(wqh.lock);  // fired and not re-armed since
  u16 settime_flags;
  struct rcu_head rcu;
  struct hlist_node clist;  // on cancel_list while might_cancel
  bool might_cancel;        // changed under cancel_lock
};

// Changed under cancel_lock, walked under RCU (so not annotated as guarded).
DEFINE_SPINLOCK(cancel_lock);
struct hlist_head cancel_list;

bool isalarm(const struct timerfd_ctx *ctx) {
  return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

void timerfd_triggered(struct timerfd_ctx *ctx) {
  spin_guard_irqsave guard(&ctx->wqh.lock);
  ctx->expired = 1;
  ctx->ticks++;
  __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
}

enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr) {
  timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
  return HRTIMER_NORESTART;
}

enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t) {
  timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
  return ALARMTIMER_NORESTART;
}

ktime_t timerfd_offset_now() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

// A cancel-on-set timer whose clock was set: true once, with the offset remembered again.
bool timerfd_canceled(struct timerfd_ctx *ctx) VX_REQUIRES(ctx->wqh.lock) {
  if (!ctx->might_cancel || ctx->moffs != TIMERFD_CLOCK_WAS_SET) return false;
  ctx->moffs = timerfd_offset_now();
  return true;
}

void timerfd_remove_cancel(struct timerfd_ctx *ctx) {
  spin_guard guard(&cancel_lock);
  if (ctx->might_cancel) {
    ctx->might_cancel = false;
    hlist_del_rcu(&ctx->clist);
  }
}

void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags) {
  bool real = ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM;
  if (!real || (flags & TFD_SETTIME_FLAGS) != TFD_SETTIME_FLAGS) {
    timerfd_remove_cancel(ctx);
    return;
  }
  spin_guard guard(&cancel_lock);
  if (!ctx->might_cancel) {
    ctx->might_cancel = true;
    hlist_add_head_rcu(&ctx->clist, &cancel_list);
  }
}

ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx) VX_REQUIRES(ctx->wqh.lock) {
  ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_get_remaining(&ctx->t.tmr);
  return remaining < 0 ? 0 : remaining;
}

// An expired periodic timer is moved past now by whole periods and armed again; the ticks gain
// the periods that passed unseen (the expiry itself counted one).
void timerfd_rearm_locked(struct timerfd_ctx *ctx) VX_REQUIRES(ctx->wqh.lock) {
  if (!ctx->expired || !ctx->tintv) return;
  u64 periods;
  if (isalarm(ctx)) {
    periods = alarm_forward_now(&ctx->t.alarm, ctx->tintv);
    alarm_restart(&ctx->t.alarm);
  } else {
    periods = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
    hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
  }
  ctx->ticks += periods - 1;
  ctx->expired = 0;
}

void timerfd_value_locked(struct timerfd_ctx *ctx, struct itimerspec *t) VX_REQUIRES(ctx->wqh.lock) {
  t->it_value = ns_to_timespec(timerfd_get_remaining(ctx));
  t->it_interval = ns_to_timespec(ctx->tintv);
}

// Arms the stopped timer with a new setting: 0, or -ECANCELED when the wall clock was set under
// a cancel-on-set timer (it is armed all the same).
int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec *ktmr) VX_REQUIRES(ctx->wqh.lock) {
  enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  ktime_t texp = timespec_to_ns(&ktmr->it_value);
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->tintv = timespec_to_ns(&ktmr->it_interval);
  if (isalarm(ctx)) {
    alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
               timerfd_alarmproc);
  } else {
    hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
    hrtimer_set_expires(&ctx->t.tmr, texp);
    ctx->t.tmr.function = timerfd_tmrproc;
  }
  if (texp != 0) {
    if (isalarm(ctx)) {
      if (flags & TFD_TIMER_ABSTIME)
        alarm_start(&ctx->t.alarm, texp);
      else
        alarm_start_relative(&ctx->t.alarm, texp);
    } else {
      hrtimer_start(&ctx->t.tmr, texp, htmode);
    }
    if (timerfd_canceled(ctx)) return -ECANCELED;
  }
  ctx->settime_flags = (u16)(flags & TFD_SETTIME_FLAGS);
  return 0;
}

void timerfd_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct timerfd_ctx, rcu)); }

int timerfd_release(struct inode *, struct file *file) {
  auto *ctx = (struct timerfd_ctx *)file->private_data;
  timerfd_remove_cancel(ctx);
  if (isalarm(ctx)) {
    while (alarm_try_to_cancel(&ctx->t.alarm) < 0) barrier();
  } else {
    hrtimer_cancel(&ctx->t.tmr);
  }
  // timerfd_clock_was_set may still stand on it.
  call_rcu(&ctx->rcu, timerfd_free_rcu);
  return 0;
}

unsigned int timerfd_poll(struct file *file, poll_table *wait) {
  auto *ctx = (struct timerfd_ctx *)file->private_data;
  poll_wait(file, &ctx->wqh, wait);
  spin_guard_irqsave guard(&ctx->wqh.lock);
  return ctx->ticks ? POLLIN : 0;
}

ssize_t timerfd_read(struct file *file, char *buf, size_t count, loff_t *) {
  auto *ctx = (struct timerfd_ctx *)file->private_data;
  if (count < sizeof(u64)) return -EINVAL;
  // The ticks are cleared before they are stored: make sure the store can land first.
  if (!access_ok(buf, sizeof(u64)) || clear_user(buf, sizeof(u64))) return -EFAULT;

  u64 ticks = 0;
  ssize_t res = 0;
  spin_lock_irq(&ctx->wqh.lock);
  if (!ctx->ticks) {
    if (file->f_flags & O_NONBLOCK) {
      res = -EAGAIN;
    } else {
      wait_queue_entry_t wait;
      init_waitqueue_entry(&wait, current);
      __add_wait_queue(&ctx->wqh, &wait);
      for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ctx->ticks) break;
        if (signal_pending(current)) {
          res = -ERESTARTSYS;
          break;
        }
        spin_unlock_irq(&ctx->wqh.lock);
        schedule();
        spin_lock_irq(&ctx->wqh.lock);
      }
      __remove_wait_queue(&ctx->wqh, &wait);
      __set_current_state(TASK_RUNNING);
    }
  }
  // The clock was set under a cancel-on-set timer: report it once; the timer stays armed.
  if (timerfd_canceled(ctx)) {
    ctx->ticks = 0;
    ctx->expired = 0;
    res = -ECANCELED;
  }
  if (ctx->ticks) {
    timerfd_rearm_locked(ctx);
    ticks = ctx->ticks;
    ctx->expired = 0;
    ctx->ticks = 0;
  }
  spin_unlock_irq(&ctx->wqh.lock);
  if (!ticks) return res;

  long ignored;
  fault_point("timerfd.store", buf, &ignored);
  if (copy_to_user(buf, &ticks, sizeof(ticks))) {
    // The page went away between the check and the store: the expirations stay to be read.
    spin_guard_irq guard(&ctx->wqh.lock);
    ctx->ticks += ticks;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
    return -EFAULT;
  }
  return sizeof(ticks);
}

void timerfd_show(struct seq_file *m, struct file *file) {
  auto *ctx = (struct timerfd_ctx *)file->private_data;
  struct itimerspec t;
  u64 ticks;
  {
    spin_guard_irq guard(&ctx->wqh.lock);
    timerfd_value_locked(ctx, &t);
    ticks = ctx->ticks;
  }
  seq_printf(m,
             "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
             ctx->clockid, (unsigned long long)ticks, (unsigned int)ctx->settime_flags,
             (unsigned long long)t.it_value.tv_sec, (unsigned long long)t.it_value.tv_nsec,
             (unsigned long long)t.it_interval.tv_sec, (unsigned long long)t.it_interval.tv_nsec);
}

constinit const struct file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

// The timer behind a descriptor (fdput f afterwards): -EBADF, or -EINVAL for another file.
int timerfd_fget(int fd, struct fd *f) {
  *f = fdget((unsigned int)fd);
  if (!f->file) return -EBADF;
  if (f->file->f_op != &timerfd_fops) {
    fdput(*f);
    return -EINVAL;
  }
  return 0;
}

bool timerfd_valid_setting(const struct itimerspec *t) {
  return timespec_valid(&t->it_value) && timespec_valid(&t->it_interval);
}

}  // namespace

void timerfd_clock_was_set() {
  ktime_t moffs = timerfd_offset_now();
  rcu_read_lock();
  // Released timers leave the list with their forward link intact and are freed only after a
  // grace period, so the walk may stand on one while it goes.
  for (struct hlist_node *n = READ_ONCE(cancel_list.first); n; n = READ_ONCE(n->next)) {
    struct timerfd_ctx *ctx = hlist_entry(n, struct timerfd_ctx, clist);
    if (!READ_ONCE(ctx->might_cancel)) continue;
    spin_guard_irqsave guard(&ctx->wqh.lock);
    if (ctx->moffs != moffs) {
      ctx->moffs = TIMERFD_CLOCK_WAS_SET;
      ctx->ticks++;
      __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
    }
  }
  rcu_read_unlock();
}

extern "C" long sys_timerfd_create(int clockid, int flags) {
  if ((flags & ~TFD_CREATE_FLAGS) || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME &&
                                      clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME &&
                                      clockid != CLOCK_BOOTTIME_ALARM))
    return -EINVAL;
  // Asked for every clock, so that the use is recorded, but required only for the alarms.
  bool may_wake = capable(CAP_WAKE_ALARM);
  if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !may_wake) return -EPERM;

  auto *ctx = (struct timerfd_ctx *)kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL);
  if (!ctx) return -ENOMEM;
  init_waitqueue_head(&ctx->wqh);
  ctx->clockid = clockid;
  if (isalarm(ctx))
    alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME, timerfd_alarmproc);
  else
    hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
  {
    spin_guard_irq guard(&ctx->wqh.lock);
    ctx->moffs = timerfd_offset_now();
  }
  int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_CREATE_FLAGS));
  if (ufd < 0) kfree(ctx);
  return ufd;
}

extern "C" long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr) {
  struct itimerspec new_setting, old_setting;
  if (copy_from_user(&new_setting, utmr, sizeof(new_setting))) return -EFAULT;
  if ((flags & ~TFD_SETTIME_FLAGS) || !timerfd_valid_setting(&new_setting)) return -EINVAL;
  struct fd f;
  int ret = timerfd_fget(ufd, &f);
  if (ret) return ret;
  auto *ctx = (struct timerfd_ctx *)f.file->private_data;
  if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
    fdput(f);
    return -EPERM;
  }

  timerfd_setup_cancel(ctx, flags);
  // Stop the timer; its callback may be running on the other CPU and needs the lock to finish.
  for (;;) {
    spin_lock_irq(&ctx->wqh.lock);
    int stopped = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
    if (stopped >= 0) break;
    spin_unlock_irq(&ctx->wqh.lock);
    barrier();
  }
  // An expired periodic timer reports the time to its next period as the old value.
  if (ctx->expired && ctx->tintv) {
    if (isalarm(ctx))
      alarm_forward_now(&ctx->t.alarm, ctx->tintv);
    else
      hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
  }
  timerfd_value_locked(ctx, &old_setting);
  ret = timerfd_setup(ctx, flags, &new_setting);
  spin_unlock_irq(&ctx->wqh.lock);
  fdput(f);
  // The new setting holds even when the old one cannot be stored.
  if (!ret && otmr && copy_to_user(otmr, &old_setting, sizeof(old_setting))) return -EFAULT;
  return ret;
}

extern "C" long sys_timerfd_gettime(int ufd, struct itimerspec *otmr) {
  struct fd f;
  int ret = timerfd_fget(ufd, &f);
  if (ret) return ret;
  auto *ctx = (struct timerfd_ctx *)f.file->private_data;
  struct itimerspec value;
  {
    spin_guard_irq guard(&ctx->wqh.lock);
    timerfd_rearm_locked(ctx);
    timerfd_value_locked(ctx, &value);
  }
  fdput(f);
  return copy_to_user(otmr, &value, sizeof(value)) ? -EFAULT : 0;
}
