// High-resolution timers.
#pragma once

struct clock_event_device;

void hrtimers_init();
// The tick device's handler in high-resolution mode.
void hrtimer_interrupt(struct clock_event_device *dev);
// The clock was set: timers on the real and TAI clocks re-evaluate (now, or from a work item).
void clock_was_set();
void clock_was_set_delayed();
