// The scheduler clock: cheap nanoseconds since boot, from any context.
#pragma once

#include <vorex/types.h>

void sched_clock_postinit();
void sched_clock_init();
u64 sched_clock();
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
int sched_clock_suspend();
void sched_clock_resume();
