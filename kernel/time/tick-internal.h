// Shared between the clock-event registry and the tick.
#pragma once

#include <vorex/spinlock.h>
#include <vorex/tick.h>

extern raw_spinlock_t clockevents_lock;
struct tick_device *per_cpu_tick_device(int cpu);
