// The global load average: 1, 5 and 15 minute figures of runnable and uninterruptible tasks,
// fixed point with 11 fraction bits, recomputed every LOAD_FREQ jiffies.
#pragma once

#include <vorex/atomic.h>
#include <vorex/types.h>

#define FSHIFT 11
#define FIXED_1 (1ul << FSHIFT)
#define LOAD_FREQ (5 * 1000 + 1)
// 2048 / e^(5/60), 2048 / e^(5/300), 2048 / e^(5/900), rounded.
#define EXP_1 1884ul
#define EXP_5 2014ul
#define EXP_15 2037ul

#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern unsigned long avenrun[3];
extern atomic_t calc_load_tasks;
extern unsigned long calc_load_update;

// Each result = (average + offset) << shift.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// One exponential step of an average towards `active` (both fixed point).
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
