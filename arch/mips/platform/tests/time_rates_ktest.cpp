// Long runs of the time keeping on the board, each in a boot of its own: the rates over 10 s of
// virtual time, and the 32-bit jiffies wrap 300 s after boot (the boot needs --max-time 330).
// The CPU idles in WAIT between ticks, so virtual time passes at little cost.
#include <asm/idle.h>
#include <asm/time.h>
#include <asm/tlmd-timer.h>
#include <vorex/cpumask.h>
#include <vorex/irqdesc.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/printk.h>
#include <vorex/sched_clock.h>
#include <vorex/timekeeping.h>

namespace {

// The model's own clock: the 27 MHz wake-up timer, in ticks since it started.
s64 model_ticks() {
  struct wktmr_time t;
  wktmr_read(&t);
  return (s64)t.sec * WKTMR_FREQ + t.pre;
}

constexpr unsigned kTimerIrq = MIPS_CPU_IRQ_BASE + 7;

}  // namespace

KTEST_ALONE(time_rates, ten_seconds_on_the_model) {
  unsigned int ticks0[2] = {kstat_irqs_cpu(kTimerIrq, 0), kstat_irqs_cpu(kTimerIrq, 1)};
  u64 j0 = get_jiffies_64();
  ktime_t k0 = ktime_get();
  s64 m0 = model_ticks();
  s64 until = m0 + 10ll * WKTMR_FREQ;
  // Let woken workers run: with a reschedule pending every wait would end at once.
  while (model_ticks() < until) {
    (void)_cond_resched();
    cpu_wait();
  }
  s64 m1 = model_ticks();
  ktime_t k1 = ktime_get();
  u64 j1 = get_jiffies_64();
  s64 model_ns = (m1 - m0) * 1000 / 27;
  // The waits end at the first interrupt past the mark: at most a tick late.
  KEXPECT_TRUE(model_ns >= 10000000000ll && model_ns < 10002000000ll);
  s64 jiffies_run = (s64)(j1 - j0);
  s64 want_jiffies = model_ns / 1000000;
  KEXPECT_TRUE(jiffies_run >= want_jiffies - 1 && jiffies_run <= want_jiffies + 1);
  s64 drift = (k1 - k0) - model_ns;
  KEXPECT_TRUE(drift > -1000000 && drift < 1000000);  // within 1 ms of the model's clock
  pr_info("time_rates: %lld ns of model time: %lld jiffies, ticks %u/%u, ktime off by %lld ns\n",
          model_ns, jiffies_run, kstat_irqs_cpu(kTimerIrq, 0) - ticks0[0],
          kstat_irqs_cpu(kTimerIrq, 1) - ticks0[1], drift);
  for (int cpu = 0; cpu < 2; cpu++) {
    if (!cpu_online(cpu)) continue;
    s64 n = (s64)(kstat_irqs_cpu(kTimerIrq, cpu) - ticks0[cpu]);
    KEXPECT_TRUE(n >= 9990 && n <= 10010);
  }
}

// Across the wrap of the 32-bit jiffies, 300 s after boot, monotonic time and the scheduler
// clock move on one tick at a time: never back, never a jump.
KTEST_ALONE(time_wrap, jiffies_wrap_without_a_jump) {
  u32 start = (u32)get_jiffies_64();
  KASSERT_TRUE(start > 0x80000000u);  // before the wrap
  ktime_t last_k = ktime_get();
  u64 last_s = sched_clock();
  s64 worst_k = 0, worst_s = 0;
  int backwards = 0;
  bool wrapped = false;
  for (u64 i = 0; i < 2000000 && !(wrapped && (u32)get_jiffies_64() > 1000); i++) {
    (void)_cond_resched();  // with a reschedule pending every wait would end at once
    cpu_wait();
    ktime_t k = ktime_get();
    u64 s = sched_clock();
    if (k < last_k || s < last_s) backwards++;
    if (k - last_k > worst_k) worst_k = k - last_k;
    if ((s64)(s - last_s) > worst_s) worst_s = (s64)(s - last_s);
    last_k = k;
    last_s = s;
    if ((u32)get_jiffies_64() < start) wrapped = true;
  }
  KEXPECT_TRUE(wrapped);
  KEXPECT_EQ(0, backwards);
  // Steps are a tick or two (an interrupt of the other kind can wake the wait in between).
  KEXPECT_TRUE(worst_k <= 3000000);
  KEXPECT_TRUE(worst_s <= 3000000);
}
