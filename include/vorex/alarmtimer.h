// Alarm timers: timers on the real-time or boot-time clock that could wake the system from
// suspend. Without a real-time-clock device they run exactly like high-resolution timers.
#pragma once

#include <vorex/hrtimer.h>
#include <vorex/timerqueue.h>
#include <vorex/types.h>

enum alarmtimer_type { ALARM_REALTIME = 0, ALARM_BOOTTIME = 1, ALARM_NUMTYPE };
enum alarmtimer_restart { ALARMTIMER_NORESTART = 0, ALARMTIMER_RESTART = 1 };

#define ALARMTIMER_STATE_INACTIVE 0x00
#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
  struct timerqueue_node node;  // node.expires: the absolute time on the alarm's clock
  struct hrtimer timer;
  enum alarmtimer_restart (*function)(struct alarm *alarm, ktime_t now);
  enum alarmtimer_type type;
  int state;  // ALARMTIMER_STATE_ENQUEUED while queued on its base
  void *data;
};
static_assert(__builtin_offsetof(struct alarm, node) == 0 &&
              __builtin_offsetof(struct alarm, timer) > __builtin_offsetof(struct alarm, node) &&
              __builtin_offsetof(struct alarm, function) > __builtin_offsetof(struct alarm, timer) &&
              __builtin_offsetof(struct alarm, type) > __builtin_offsetof(struct alarm, function) &&
              __builtin_offsetof(struct alarm, state) > __builtin_offsetof(struct alarm, type) &&
              __builtin_offsetof(struct alarm, data) > __builtin_offsetof(struct alarm, state));

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
// Arms the alarm at an absolute time on its clock, or `delay` from now.
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t delay);
// Arms it again at node.expires (after alarm_forward moved it).
void alarm_restart(struct alarm *alarm);
// 1 when it was armed and is now cancelled, 0 when it was not armed, -1 while its callback runs.
int alarm_try_to_cancel(struct alarm *alarm);
// Cancels, waiting out a callback running on another CPU. Never from the alarm's own callback,
// nor holding a lock that callback takes.
int alarm_cancel(struct alarm *alarm);
// Moves node.expires past `now` by whole intervals; the number of intervals added (0 when it
// was still ahead). Unlike hrtimer_forward the interval is taken as it is.
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
// node.expires minus the clock's time now (negative once past).
ktime_t alarm_expires_remaining(const struct alarm *alarm);

// The real-time-clock device that could wake the system: none on this board.
struct rtc_device;
struct rtc_device *alarmtimer_get_rtcdev();
