// Busy-wait delays: a calibrated spin loop that never sleeps. Meant for waits below a
// millisecond; longer waits belong to the scheduler.
#pragma once

#include <vorex/types.h>

// Spins loops + 1 passes of the delay loop (two instructions per pass).
void __delay(unsigned long loops);
// Spins for about us microseconds (ns nanoseconds) at the running CPU's calibrated speed.
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);

#define udelay(us) __udelay(us)
#define ndelay(ns) __ndelay(ns)
#define mdelay(ms)                                   \
  do {                                               \
    for (unsigned long __ms = (ms); __ms; __ms--) __udelay(1000); \
  } while (0)

// The delay-loop value (loops per jiffy) of a CPU, set by calibration at boot and rescaled
// when the CPU clock divider changes.
unsigned long cpu_udelay_val(int cpu);
void set_cpu_udelay_val(int cpu, unsigned long lpj);
