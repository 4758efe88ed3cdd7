// The tick: one clock-event device per CPU drives the 1000 Hz heartbeat.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/time64.h>

struct clock_event_device;
struct hrtimer;

enum tick_device_mode { TICKDEV_MODE_PERIODIC = 0, TICKDEV_MODE_ONESHOT = 1 };

struct tick_device {
  struct clock_event_device *evtdev;
  enum tick_device_mode mode;
};

#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

extern int tick_do_timer_cpu;
extern ktime_t tick_period;
extern ktime_t tick_next_period;
extern int sched_skew_tick;

void tick_init();
// Called on interrupt entry on an idle CPU: catches the tick count up.
void tick_irq_enter();
struct tick_device *tick_get_device(int cpu);

void tick_check_new_device(struct clock_event_device *dev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(struct clock_event_device *newdev,
                        void (*handler)(struct clock_event_device *), ktime_t nextevt);
void tick_resume_oneshot();
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres();
bool tick_oneshot_mode_active();
bool tick_is_oneshot_available();
void tick_clock_notify();
// Whether the high-resolution layer should switch this CPU now (after a clock notification).
bool tick_check_oneshot_change(int allow_nohz);
// The tick as a per-CPU hrtimer once the CPU runs in high-resolution mode, and its end when the
// CPU dies.
void tick_setup_sched_timer();
void tick_cancel_sched_timer(int cpu);
void tick_oneshot_notify();
void tick_handover_do_timer();
void tick_shutdown(unsigned int cpu);
void tick_suspend_local();
void tick_resume_local();
void tick_suspend();
void tick_resume();
void tick_freeze();
void tick_unfreeze();
int tick_broadcast_oneshot_control(int state);

// Per-tick duties of this CPU; `user_tick` is whether the interrupted context was user mode.
void update_process_times(int user_tick);
