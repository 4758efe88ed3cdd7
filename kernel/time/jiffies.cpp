// The tick counter and the clock sources that count its ticks.
#include <vorex/clocksource.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/math64.h>
#include <vorex/string.h>
#include <vorex/time64.h>

// On the kernel image `jiffies` is this record's low word (see the linker script).
u64 jiffies_64 = INITIAL_JIFFIES;
DEFINE_SEQLOCK(jiffies_lock);

u64 get_jiffies_64() {
  u32 seq;
  u64 ret;
  do {
    seq = read_seqbegin(&jiffies_lock);
    ret = READ_ONCE(jiffies_64);
  } while (read_seqretry(&jiffies_lock, seq));
  return ret;
}

static u64 jiffies_read(struct clocksource *) { return (u64)(u32)get_jiffies_64(); }

// One tick of 1,000,000 ns, shifted left by 8 so NTP can steer in fine steps.
#define JIFFIES_SHIFT 8

struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = (u32)TICK_NSEC << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .max_cycles = 10,
    .name = "jiffies",
    .rating = 1,
};

static int init_jiffies_clocksource() { return __clocksource_register_scale(&clocksource_jiffies, 1, 0); }
core_initcall(init_jiffies_clocksource);

struct clocksource *clocksource_default_clock() { return &clocksource_jiffies; }

static struct clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second) {
  refined_jiffies = clocksource_jiffies;
  refined_jiffies.name = "refined-jiffies";
  refined_jiffies.rating++;
  // The nanoseconds one tick really lasts for a counter of this rate.
  u64 cycles_per_tick = (u64)(cycles_per_second + HZ / 2) / HZ;
  u64 shift_hz = (u64)(s64)cycles_per_second << 8;
  shift_hz += cycles_per_tick / 2;
  shift_hz = div64_u64(shift_hz, cycles_per_tick);
  u64 nsec_per_tick = (u64)NSEC_PER_SEC << 8;
  nsec_per_tick += (u32)shift_hz / 2;
  nsec_per_tick = div_u64(nsec_per_tick, (u32)shift_hz);
  refined_jiffies.mult = ((u32)nsec_per_tick) << JIFFIES_SHIFT;
  __clocksource_register_scale(&refined_jiffies, 1, 0);
  return 0;
}
