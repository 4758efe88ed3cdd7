// Delay-loop calibration: the number of __delay iterations that take one tick, measured on each
// CPU against the running tick unless preset with "lpj=".
#include <asm/delay.h>
#include <vorex/delay.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/kstrtox.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/smp.h>

unsigned long loops_per_jiffy = 4096;
unsigned long preset_lpj;
// Per CPU, 0 until that CPU is calibrated.
static unsigned long cpu_loops_per_jiffy[NR_CPUS];
static bool printed;

static int __init lpj_setup(char *str) {
  preset_lpj = simple_strtoul(str, nullptr, 0);
  return 1;
}
__setup("lpj=", lpj_setup);

// Platform hooks: nothing is known in advance on this platform, nothing to do afterwards.
__weak unsigned long calibrate_delay_is_known() { return 0; }
__weak void calibration_delay_done() {}

static unsigned long wait_tick_edge() {
  unsigned long t = jiffies;
  while (t == jiffies) {
  }
  return jiffies;
}

#define LPS_PREC 8

// Grows the estimate in widening bands until one run of __delay spans a tick, then refines
// it bit by bit, each trial timed from a fresh tick edge.
static unsigned long calibrate_delay_converge() {
  unsigned long lpj = 1u << 12, lpj_base, chop_limit, ticks, loopadd, loopadd_base;
  int trials = 0, band = 0, trial_in_band = 0;

  ticks = wait_tick_edge();
  do {
    if (++trial_in_band == (1 << band)) {
      ++band;
      trial_in_band = 0;
    }
    __delay(lpj * band);
    trials += band;
  } while (ticks == jiffies);
  trials -= band;
  loopadd_base = lpj * band;
  lpj_base = lpj * trials;

recalibrate:
  lpj = lpj_base;
  loopadd = loopadd_base;
  chop_limit = lpj >> LPS_PREC;
  while (loopadd > chop_limit) {
    lpj += loopadd;
    ticks = wait_tick_edge();
    __delay(lpj);
    if (jiffies != ticks) lpj -= loopadd;
    loopadd >>= 1;
  }
  // Every step kept: the first estimate was far too low; start again from here with wider steps.
  if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
    lpj_base = lpj;
    loopadd_base <<= 2;
    goto recalibrate;
  }
  return lpj;
}

void calibrate_delay() {
  unsigned long lpj;
  int cpu = smp_processor_id();

  if (cpu_loops_per_jiffy[cpu]) {
    lpj = cpu_loops_per_jiffy[cpu];
    if (!printed) printk(KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (preset_lpj) {
    lpj = preset_lpj;
    if (!printed) printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
  } else if ((lpj = calibrate_delay_is_known())) {
  } else {
    if (!printed) printk(KERN_INFO "Calibrating delay loop... ");
    lpj = calibrate_delay_converge();
  }
  cpu_loops_per_jiffy[cpu] = lpj;
  if (!printed)
    printk(KERN_CONT "%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
  loops_per_jiffy = lpj;
  printed = true;
  calibration_delay_done();
}
