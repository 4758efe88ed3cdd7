// Alarm timers: timers on the real-time or boot-time clock that could wake the system from
// suspend. Without a real-time-clock device they run exactly like high-resolution timers.
#pragma once

#include <vorex/hrtimer.h>
#include <vorex/timerqueue.h>
#include <vorex/types.h>

enum alarmtimer_type { ALARM_REALTIME = 0, ALARM_BOOTTIME = 1, ALARM_NUMTYPE };
enum alarmtimer_restart { ALARMTIMER_NORESTART = 0, ALARMTIMER_RESTART = 1 };

struct alarm {
  struct timerqueue_node node;  // node.expires: the absolute time on the alarm's clock
  struct hrtimer timer;
  enum alarmtimer_restart (*function)(struct alarm *alarm, ktime_t now);
  enum alarmtimer_type type;
  int state;  // bit 0: queued on its base
  void *data;
};

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
// Arms the alarm at an absolute time on its clock, or `delay` from now.
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t delay);
// Arms it again at node.expires (after alarm_forward_now moved it).
void alarm_restart(struct alarm *alarm);
// 1 when it was armed and is now cancelled, 0 when it was not armed, -1 while its callback runs.
int alarm_try_to_cancel(struct alarm *alarm);
// Moves node.expires past now by whole intervals; the number of intervals added.
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
// node.expires minus the clock's time now (negative once past).
ktime_t alarm_expires_remaining(const struct alarm *alarm);
