// The SoC's time sources: the always-on 27 MHz wake-up timer as the "wktmr" clock source and
// the persistent clock, and the calibration of the CPU's Count rate against it at boot.
#include <asm/time.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd-timer.h>
#include <asm/mipsregs.h>
#include <vorex/clocksource.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/spinlock.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>

u32 mips_hpt_frequency;
u32 tlmd_cpu_khz;
u32 tlmd_adj_cpu_khz;
u32 fixup_ticks_ratio;

static DEFINE_SPINLOCK(wktmr_lock);

// Works before time_init: the chip set-up uses it to see the timer run.
void wktmr_read(struct wktmr_time *t) { wktmr_read_with(tlmd_reg_read, t); }

u32 wktmr_elapsed(struct wktmr_time *start) {
  struct wktmr_time now;
  wktmr_read(&now);
  return wktmr_ticks_between(start, &now);
}

static u64 wktmr_cs_read(struct clocksource *) {
  struct wktmr_time t;
  {
    spin_guard_irqsave guard(&wktmr_lock);
    wktmr_read(&t);
  }
  return (u64)t.sec * WKTMR_FREQ + t.pre;
}

static struct clocksource clocksource_wktmr = {
    .read = wktmr_cs_read,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "wktmr",
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// Seconds since the counter was cleared at boot. The nanoseconds use 37 ns per tick, as the
// platform always has (not 1e9 / 27e6).
void read_persistent_clock(struct timespec *ts) {
  struct wktmr_time t;
  wktmr_read(&t);
  ts->tv_sec = t.sec;
  ts->tv_nsec = t.pre * 37;
}

// The wake-up timer is not a calendar clock: nothing can be written back, and callers are told
// so (the NTP writer then waits its usual interval before asking again).
int rtc_mips_set_time(unsigned long) { return -ENODEV; }
int rtc_mips_set_mmss(unsigned long nowtime) { return rtc_mips_set_time(nowtime); }
int update_persistent_clock(struct timespec now) { return rtc_mips_set_mmss(now.tv_sec); }

u32 tlmd_fixup_ticks(u32 delay) {
  if (!tlmd_adj_cpu_khz) tlmd_adj_cpu_khz = tlmd_cpu_khz;
  return fixup_ticks_with(delay, fixup_ticks_ratio);
}

// Counts Count ticks over 20 ms of the wake-up timer (540,000 ticks at 27 MHz).
void __init plat_time_init() {
  printk(KERN_INFO "Measuring MIPS counter frequency...\n");
  struct wktmr_time start;
  wktmr_read(&start);
  write_c0_count(0);
  while (wktmr_elapsed(&start) < 540000) {
  }
  u32 c = read_c0_count();
  struct hpt_figures f = hpt_figures_from(c);
  mips_hpt_frequency = f.hpt_hz;
  tlmd_cpu_khz = f.cpu_khz;
  printk(KERN_INFO "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
         (unsigned long)f.cpu_mhz, f.cnt_mhz, f.cnt_khz_frac);
  clocksource_wktmr.rating = 250;
  clocksource_register_hz(&clocksource_wktmr, WKTMR_FREQ);
}
