// Stand-ins for NTP, POSIX CPU-time timers and timekeeping across suspend, which are not built
// yet. Each goes when its real definition lands.
#include <vorex/alarmtimer.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/rcupdate.h>
#include <vorex/signal.h>
#include <vorex/standin.h>
#include <vorex/timekeeping.h>
#include <vorex/time.h>
#include <vorex/timer.h>

#include <vorex/timekeeper_internal.h>


// NTP not built: the tick lasts exactly 1,000,000 ns, no leap second is pending.
VX_STANDIN(kernel/time) u64 ntp_tick_length() { return (u64)TICK_NSEC << 32; }
VX_STANDIN(kernel/time) int second_overflow(s64) { return 0; }
VX_STANDIN(kernel/time) ktime_t ntp_get_next_leap() { return KTIME_MAX; }
VX_STANDIN(kernel/time) void ntp_init() {}
VX_STANDIN(kernel/time) void ntp_clear() {}

// No system suspend yet.
VX_STANDIN(kernel/time) int timekeeping_suspend() { return 0; }
VX_STANDIN(kernel/time) void timekeeping_resume() {}

// Alarm timers not built: an alarm is an absolute hrtimer on the real-time or boot-time base,
// without the per-clock queue of alarms. Nothing can wake the system from suspend here, so user
// space sees what the real alarm timers give.
namespace {

ktime_t standin_alarm_now(const struct alarm *alarm) {
  return alarm->type == ALARM_REALTIME ? ktime_get_real() : ktime_get_boottime();
}

enum hrtimer_restart standin_alarm_fired(struct hrtimer *timer) {
  struct alarm *alarm = container_of(timer, struct alarm, timer);
  if (!alarm->function || alarm->function(alarm, standin_alarm_now(alarm)) == ALARMTIMER_NORESTART)
    return HRTIMER_NORESTART;
  // The callback may have moved the expiry forward.
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  return HRTIMER_RESTART;
}

}  // namespace

VX_STANDIN(kernel/time) void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                                         enum alarmtimer_restart (*function)(struct alarm *, ktime_t)) {
  alarm->node.expires = 0;
  hrtimer_init(&alarm->timer, type == ALARM_REALTIME ? CLOCK_REALTIME : CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
  alarm->timer.function = standin_alarm_fired;
  alarm->function = function;
  alarm->type = type;
  alarm->state = 0;
}

VX_STANDIN(kernel/time) void alarm_start(struct alarm *alarm, ktime_t start) {
  alarm->node.expires = start;
  hrtimer_start(&alarm->timer, start, HRTIMER_MODE_ABS);
}

VX_STANDIN(kernel/time) void alarm_start_relative(struct alarm *alarm, ktime_t delay) {
  alarm_start(alarm, ktime_add_safe(delay, standin_alarm_now(alarm)));
}

VX_STANDIN(kernel/time) void alarm_restart(struct alarm *alarm) {
  hrtimer_set_expires(&alarm->timer, alarm->node.expires);
  hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
}

VX_STANDIN(kernel/time) int alarm_try_to_cancel(struct alarm *alarm) { return hrtimer_try_to_cancel(&alarm->timer); }

VX_STANDIN(kernel/time) u64 alarm_forward_now(struct alarm *alarm, ktime_t interval) {
  ktime_t now = standin_alarm_now(alarm);
  ktime_t delta = now - alarm->node.expires;
  if (delta < 0) return 0;
  if (delta >= interval && interval > 0) {
    s64 overruns = delta / interval;
    alarm->node.expires += interval * overruns;
    if (alarm->node.expires > now) return (u64)overruns;
    alarm->node.expires += interval;
    return (u64)overruns + 1;
  }
  alarm->node.expires += interval;
  return 1;
}

VX_STANDIN(kernel/time) ktime_t alarm_expires_remaining(const struct alarm *alarm) {
  return alarm->node.expires - standin_alarm_now(alarm);
}

VX_STANDIN_SETUP(kernel/time, "ntp_tick_adj=", standin_ntp_tick_adj);
