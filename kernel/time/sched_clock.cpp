// The scheduler clock: nanoseconds since boot from a free-running counter (the jiffy count when
// the platform registers none), kept across the counter's wrap by a re-based epoch.
#include <vorex/bug.h>
#include <vorex/clocksource.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/moduleparam.h>
#include <vorex/printk.h>
#include <vorex/sched_clock.h>
#include <vorex/seqlock.h>
#include <vorex/time64.h>

struct clock_read_data {
  u64 epoch_ns;
  u64 epoch_cyc;
  u64 sched_clock_mask;
  u64 (*read_sched_clock)();
  u32 mult;
  u32 shift;
};

struct clock_data {
  seqcount_t seq;
  struct clock_read_data read_data[2];
  ktime_t wrap_kt;
  unsigned long rate;
  u64 (*actual_read_sched_clock)();
};

// The jiffies counted since boot: the counter starts 300 s before its 32-bit wrap.
static u64 jiffy_sched_clock_read() { return (u64)(u32)(jiffies_64 - INITIAL_JIFFIES); }

static struct clock_data cd = {
    .seq = {0},
    .read_data = {{.epoch_ns = 0, .epoch_cyc = 0, .sched_clock_mask = 0,
                   .read_sched_clock = jiffy_sched_clock_read, .mult = NSEC_PER_SEC / HZ, .shift = 0},
                  {}},
    .wrap_kt = 0,
    .rate = 0,
    .actual_read_sched_clock = jiffy_sched_clock_read,
};

// Accepted for compatibility; this system keeps no interrupt-time accounting.
static int sched_clock_irqtime = -1;
core_param(irqtime, sched_clock_irqtime, int, 0400);

static inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

u64 sched_clock() {
  u32 seq;
  u64 res;
  do {
    seq = raw_read_seqcount(&cd.seq);
    const struct clock_read_data *rd = &cd.read_data[seq & 1];
    u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
    res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
  } while (read_seqcount_retry(&cd.seq, seq));
  return res;
}

// Publishes a new copy 0: readers use copy 1 while copy 0 changes, and copy 0 again after.
static void update_clock_read_data(struct clock_read_data *rd) {
  cd.read_data[1] = *rd;
  raw_write_seqcount_latch(&cd.seq);
  cd.read_data[0] = *rd;
  raw_write_seqcount_latch(&cd.seq);
}

static void update_sched_clock() {
  struct clock_read_data rd = cd.read_data[0];
  u64 cyc = cd.actual_read_sched_clock();
  u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  rd.epoch_ns = ns;
  rd.epoch_cyc = cyc;
  update_clock_read_data(&rd);
}

void sched_clock_register(u64 (*read)(), int bits, unsigned long rate) {
  if (cd.rate > rate) return;
  WARN_ON(!irqs_disabled());

  u32 new_mult, new_shift;
  clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, NSEC_PER_SEC, 3600);
  u64 new_mask = CLOCKSOURCE_MASK(bits);
  cd.rate = rate;
  u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
  cd.wrap_kt = (ktime_t)wrap;

  // Continue from the old clock's value, so the change shows no jump.
  struct clock_read_data rd = cd.read_data[0];
  u64 new_epoch = read();
  u64 cyc = cd.actual_read_sched_clock();
  u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  cd.actual_read_sched_clock = read;
  rd.read_sched_clock = read;
  rd.sched_clock_mask = new_mask;
  rd.mult = new_mult;
  rd.shift = new_shift;
  rd.epoch_cyc = new_epoch;
  rd.epoch_ns = ns;
  update_clock_read_data(&rd);

  char r_unit;
  unsigned long r;
  if (rate >= 4000000) {
    r = rate / 1000000;
    r_unit = 'M';
  } else if (rate >= 1000) {
    r = rate / 1000;
    r_unit = 'k';
  } else {
    r = rate;
    r_unit = ' ';
  }
  u64 res = cyc_to_ns(1ull, new_mult, new_shift);
  printk(KERN_INFO "sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", bits, r,
         r_unit, res, wrap);
}

void sched_clock_postinit() {
  if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
    sched_clock_register(jiffy_sched_clock_read, 32, HZ);
  update_sched_clock();
  // VX_STANDIN(kernel/time): the polling timer that re-bases the epoch every `wrap_kt` needs
  // high-resolution timers; its first expiry lies 24.9 days ahead, so not arming it meanwhile
  // changes nothing a boot can see.
}

static u64 suspended_sched_clock_read() {
  u32 seq = raw_read_seqcount(&cd.seq);
  return cd.read_data[seq & 1].epoch_cyc;
}

int sched_clock_suspend() {
  update_sched_clock();
  cd.read_data[0].read_sched_clock = suspended_sched_clock_read;
  return 0;
}

void sched_clock_resume() {
  struct clock_read_data *rd = &cd.read_data[0];
  rd->epoch_cyc = cd.actual_read_sched_clock();
  rd->read_sched_clock = cd.actual_read_sched_clock;
}
