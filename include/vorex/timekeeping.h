// Timekeeping: the clocks and the architecture's timer set-up.
#pragma once

#include <vorex/types.h>

void timekeeping_init();
// The architecture's clock set-up, and its optional late part run after interrupts are on.
void time_init();
extern void (*late_time_init)();
// Reads the monotonic clock in nanoseconds.
s64 ktime_get();
