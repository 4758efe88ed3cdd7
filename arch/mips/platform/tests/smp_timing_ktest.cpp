// Delays and clocks against the model's own clocks, cross-calls in bulk between the two CPUs, and
// the SMP operations slot. The model's clocks: CP0 Count (half the CPU clock) and the 27 MHz
// wake-up timer, which the delay loop and the calibration never touch.
#include <asm/delay.h>
#include <asm/idle.h>
#include <asm/mipsregs.h>
#include <asm/smp.h>
#include <asm/smp-ops.h>
#include <asm/tlmd-timer.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/timer.h>


namespace {

s64 model_ticks() {
  struct wktmr_time t;
  wktmr_read(&t);
  return (s64)t.sec * WKTMR_FREQ + t.pre;
}

}  // namespace

// udelay(1000) after calibration spans 1 ms of virtual time within 5 %: 50,000 Count steps at the
// default clock, measured with interrupts off so that no handler stretches it.
KTEST_LATE(delay, udelay_1000_is_one_millisecond) {
  unsigned long flags;
  local_irq_save(flags);
  u32 c0 = read_c0_count();
  s64 m0 = model_ticks();
  udelay(1000);
  s64 m1 = model_ticks();
  u32 c1 = read_c0_count();
  local_irq_restore(flags);
  u64 want = mips_hpt_frequency / 1000;
  u64 got = c1 - c0;
  KEXPECT_TRUE(got * 100 >= want * 95 && got * 100 <= want * 105);
  // The wake-up timer agrees: 27,000 ticks.
  KEXPECT_TRUE((m1 - m0) * 100 >= 27000 * 95 && (m1 - m0) * 100 <= 27000 * 105);
  pr_info("delay: udelay(1000) took %llu counts (%lld wake-up timer ticks)\n", got, m1 - m0);
}

// The counter frequency the boot measured matches the model within 0.1 %: Count steps over one
// second of the wake-up timer, and the CPU clock in kHz is twice it.
KTEST_LATE(delay, counter_frequency_matches_the_model) {
  s64 m0 = model_ticks();
  u32 c0 = read_c0_count();
  while (model_ticks() < m0 + WKTMR_FREQ) cpu_wait();
  s64 m1 = model_ticks();
  u32 c1 = read_c0_count();
  u64 rate = (u64)(c1 - c0) * WKTMR_FREQ / (u64)(m1 - m0);
  u64 hpt = mips_hpt_frequency;
  KEXPECT_TRUE(rate * 1000 >= hpt * 999 && rate * 1000 <= hpt * 1001);
  KEXPECT_EQ(hpt / 500, (u64)tlmd_cpu_khz);
  pr_info("delay: counter %llu Hz measured, %llu Hz recorded\n", rate, hpt);
}

namespace {

volatile int calls_seen[2];
void count_call(void *) { calls_seen[smp_processor_id()] = calls_seen[smp_processor_id()] + 1; }

constexpr int kRoundTrips = 10000;

struct caller {
  int target;
  int failures;
  struct completion done;
};

// Moves the running thread to `cpu`: the mask changes now and the wake-up after a one-jiffy sleep
// queues it there.
void move_to(int cpu) {
  (void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
  while (smp_processor_id() != cpu) schedule_timeout_uninterruptible(1);
}

int call_from_cpu1(void *arg) {
  auto *c = static_cast<caller *>(arg);
  move_to(1);
  for (int i = 0; i < kRoundTrips; i++)
    if (smp_call_function_single(c->target, count_call, nullptr, 1) != 0) c->failures++;
  complete(&c->done);
  ktest_park();
}

}  // namespace

// 10,000 waited cross-calls from CPU 0 to CPU 1, then 10,000 from a thread on CPU 1 to CPU 0.
KTEST_LATE(platform_smp, round_trips_each_way) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_EQ(0, smp_processor_id());
  calls_seen[0] = 0;
  calls_seen[1] = 0;
  int failures = 0;
  for (int i = 0; i < kRoundTrips; i++)
    if (smp_call_function_single(1, count_call, nullptr, 1) != 0) failures++;
  KEXPECT_EQ(0, failures);
  KEXPECT_EQ(kRoundTrips, calls_seen[1]);
  KEXPECT_EQ(0, calls_seen[0]);

  static caller c;
  c.target = 0;
  c.failures = 0;
  init_completion(&c.done);
  KASSERT_TRUE(kernel_thread(call_from_cpu1, &c, 0) > 0);
  wait_for_completion(&c.done);
  KEXPECT_EQ(0, c.failures);
  KEXPECT_EQ(kRoundTrips, calls_seen[0]);
  KEXPECT_EQ(kRoundTrips, calls_seen[1]);
}

// A second registration of SMP operations warns ("Overriding previously set SMP ops", checked by
// its boot case) and keeps the second table.
KTEST_ALONE(platform_smp_ops, second_registration_wins) {
  const struct plat_smp_ops *saved = mp_ops;
  static const struct plat_smp_ops other = *saved;
  register_smp_ops(&other);
  KEXPECT_TRUE(mp_ops == &other);
  register_smp_ops(saved);
  KEXPECT_TRUE(mp_ops == saved);
}

// Ten seconds asleep with both CPUs idle: its boot case reads the model's instruction count
// (--stats), which must be a small fraction of what ten seconds at the CPU clock would execute.
KTEST_ALONE(idle_cost, ten_seconds_asleep) { msleep(10000); }
