// Alarm timers: hrtimers on the real-time or boot-time clock, each also kept in its clock's
// time-ordered queue so that the earliest alarm of a clock is known when the system would go to
// sleep. The board has no real-time-clock device to wake it, so while the system runs an alarm
// behaves exactly like its hrtimer, the suspend hooks have nothing to program, and the POSIX
// clocks 8 and 9 exist but refuse every use.
#include <vorex/alarmtimer.h>
#include <vorex/compiler.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/math64.h>
#include <vorex/platform_device.h>
#include <vorex/pm_wakeup.h>
#include <vorex/posix-timers.h>
#include <vorex/spinlock.h>
#include <vorex/timekeeping.h>

struct alarm_base {
  spinlock_t lock;
  struct timerqueue_head timerqueue VX_GUARDED_BY(lock);
  ktime_t (*gettime)();
  clockid_t base_clockid;
};

static ktime_t alarm_get_real() { return ktime_get_real(); }
static ktime_t alarm_get_boottime() { return ktime_get_boottime(); }

// The clocks are fixed from the start, so an alarm may be set up before the initcall.
static struct alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {.lock = __SPIN_LOCK_UNLOCKED(alarm_bases[0].lock), .timerqueue = {}, .gettime = alarm_get_real,
     .base_clockid = CLOCK_REALTIME},
    {.lock = __SPIN_LOCK_UNLOCKED(alarm_bases[1].lock), .timerqueue = {}, .gettime = alarm_get_boottime,
     .base_clockid = CLOCK_BOOTTIME},
};

static struct wakeup_source *ws;

struct rtc_device *alarmtimer_get_rtcdev() { return nullptr; }

static void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm) VX_REQUIRES(base->lock) {
  if (alarm->state & ALARMTIMER_STATE_ENQUEUED) timerqueue_del(&base->timerqueue, &alarm->node);
  timerqueue_add(&base->timerqueue, &alarm->node);
  alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

static void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm) VX_REQUIRES(base->lock) {
  if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED)) return;
  timerqueue_del(&base->timerqueue, &alarm->node);
  alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// Runs in hard-interrupt context when the alarm's hrtimer expires.
static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer) {
  struct alarm *alarm = container_of(timer, struct alarm, timer);
  struct alarm_base *base = &alarm_bases[alarm->type];
  {
    spin_guard_irqsave guard(&base->lock);
    alarmtimer_dequeue(base, alarm);
  }
  if (!alarm->function) return HRTIMER_NORESTART;
  if (alarm->function(alarm, base->gettime()) == ALARMTIMER_NORESTART) return HRTIMER_NORESTART;

  // The callback may have moved node.expires (alarm_forward); the timer follows it.
  spin_guard_irqsave guard(&base->lock);
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  alarmtimer_enqueue(base, alarm);
  return HRTIMER_RESTART;
}

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t)) {
  timerqueue_init(&alarm->node);
  hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
  alarm->timer.function = alarmtimer_fired;
  alarm->function = function;
  alarm->type = type;
  alarm->state = ALARMTIMER_STATE_INACTIVE;
}

void alarm_start(struct alarm *alarm, ktime_t start) {
  struct alarm_base *base = &alarm_bases[alarm->type];
  spin_guard_irqsave guard(&base->lock);
  alarm->node.expires = start;
  alarmtimer_enqueue(base, alarm);
  hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
}

void alarm_start_relative(struct alarm *alarm, ktime_t delay) {
  struct alarm_base *base = &alarm_bases[alarm->type];
  alarm_start(alarm, ktime_add_safe(delay, base->gettime()));
}

void alarm_restart(struct alarm *alarm) {
  struct alarm_base *base = &alarm_bases[alarm->type];
  spin_guard_irqsave guard(&base->lock);
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
  alarmtimer_enqueue(base, alarm);
}

int alarm_try_to_cancel(struct alarm *alarm) {
  struct alarm_base *base = &alarm_bases[alarm->type];
  spin_guard_irqsave guard(&base->lock);
  int ret = hrtimer_try_to_cancel(&alarm->timer);
  if (ret >= 0) alarmtimer_dequeue(base, alarm);
  return ret;
}

int alarm_cancel(struct alarm *alarm) {
  for (;;) {
    int ret = alarm_try_to_cancel(alarm);
    if (ret >= 0) return ret;
    barrier();
  }
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval) {
  ktime_t delta = now - alarm->node.expires;
  if (delta < 0) return 0;
  if (delta >= interval) {
    s64 overrun = div64_s64(delta, interval);
    alarm->node.expires += interval * overrun;
    if (alarm->node.expires > now) return (u64)overrun;
    // The division may land exactly on now: one more interval puts the alarm ahead.
    overrun++;
    alarm->node.expires += interval;
    return (u64)overrun;
  }
  alarm->node.expires += interval;
  return 1;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval) {
  struct alarm_base *base = &alarm_bases[alarm->type];
  return alarm_forward(alarm, base->gettime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm) {
  struct alarm_base *base = &alarm_bases[alarm->type];
  return alarm->node.expires - base->gettime();
}

// ---- The POSIX clocks 8 and 9 ----

// Without a device to wake the system the alarm clocks cannot keep their promise, so they
// refuse every use. The refusal is the ordinary "not supported" code user space knows.
static int alarm_clock_getres(const clockid_t, struct timespec64 *) { return -EINVAL; }
static int alarm_clock_get(clockid_t, struct timespec64 *) { return -EINVAL; }
static int alarm_timer_create(struct k_itimer *) { return -EOPNOTSUPP; }
static int alarm_timer_set(struct k_itimer *, int, struct itimerspec64 *, struct itimerspec64 *) {
  return -EOPNOTSUPP;
}
static int alarm_timer_del(struct k_itimer *) { return -EOPNOTSUPP; }
static int alarm_timer_nsleep(const clockid_t, int, struct timespec64 *, struct timespec *) { return -EOPNOTSUPP; }

static const struct k_clock alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_get = alarm_clock_get,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .timer_set = alarm_timer_set,
    .timer_del = alarm_timer_del,
};

// ---- Start-up ----

// Nothing to program before sleep and nothing to undo after: no device can wake the system.
static int alarmtimer_suspend(struct platform_device *, int) { return 0; }
static int alarmtimer_resume(struct platform_device *) { return 0; }

static struct platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_suspend,
    .resume = alarmtimer_resume,
    .driver = {.name = "alarmtimer"},
};

static int __init alarmtimer_init() {
  posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
  posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

  int error = platform_driver_register(&alarmtimer_driver);
  if (error) return error;
  struct platform_device *pdev = platform_device_register_simple("alarmtimer", -1, nullptr, 0);
  if (IS_ERR(pdev)) {
    platform_driver_unregister(&alarmtimer_driver);
    return (int)PTR_ERR(pdev);
  }
  ws = wakeup_source_register("alarmtimer");
  return 0;
}
device_initcall(alarmtimer_init);
