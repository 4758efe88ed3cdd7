// The scheduler clock per CPU. Both hardware threads share one counter, so every CPU reads the
// same clock; it reads 0 until the boot has started it.
#include <vorex/sched_clock.h>

#include "sched.h"

int sched_clock_running;

void sched_clock_init() { sched_clock_running = 1; }

u64 sched_clock_cpu(int) {
  if (!sched_clock_running) return 0;
  return sched_clock();
}

u64 running_clock() { return sched_clock(); }
