// The scheduler clock: cheap nanoseconds since boot, from any context.
#pragma once

#include <vorex/types.h>

void sched_clock_postinit();
void sched_clock_init();
u64 sched_clock();
// Per-CPU scheduler clock: 0 until sched_clock_init, then sched_clock on every CPU.
extern int sched_clock_running;
u64 sched_clock_cpu(int cpu);
u64 running_clock();
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
int sched_clock_suspend();
void sched_clock_resume();
