// The coprocessor-0 Count/Compare timer of each CPU as its "MIPS" clock-event device.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/tlmd-timer.h>
#include <asm/traps.h>
#include <vorex/clockchips.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/percpu.h>
#include <vorex/smp.h>
#include <vorex/timekeeping.h>

#include <asm/time.h>

// Per CPU, indexed by CPU number as the tick's devices are.
struct clock_event_device mips_clockevent_device[NR_CPUS];
int cp0_timer_irq_installed;

static int null_perf_irq() { return 0; }
int (*perf_irq)() = null_perf_irq;

int get_c0_compare_int() { return MIPS_CPU_IRQ_BASE + cp0_compare_irq; }

int mips_next_event(unsigned long delta, struct clock_event_device *) {
  u32 cnt = read_c0_count();
  cnt += tlmd_fixup_ticks((u32)delta);
  write_c0_compare(cnt);
  return (s32)(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
}

static void mips_event_handler(struct clock_event_device *) {}

irqreturn_t c0_compare_interrupt(int, void *) {
  // Release 6 marks a timer interrupt in Cause.TI; this core is treated as release 1, where
  // only the shared performance-counter hook can claim the line first.
  bool r2 = cpu_has_mips_r6;
  if (cp0_perfcount_irq < 0 && perf_irq() && !r2) return IRQ_HANDLED;
  if (r2 && !(read_c0_cause() & (1u << 30))) return IRQ_NONE;
  write_c0_compare(read_c0_compare());
  struct clock_event_device *cd = &mips_clockevent_device[smp_processor_id()];
  cd->event_handler(cd);
  return IRQ_HANDLED;
}

struct irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = IRQF_PERCPU | IRQF_TIMER | IRQF_SHARED,
    .name = "timer",
};

static bool c0_compare_pending() { return read_c0_cause() & (1u << (8 + cp0_compare_irq_shift)); }

// Whether the timer interrupt can be raised and cleared: clear whatever is pending, program a
// compare just ahead of Count, see it fire, and see the acknowledging write clear it.
int c0_compare_int_usable() {
  u32 cnt;
  if (c0_compare_pending()) {
    cnt = read_c0_count();
    write_c0_compare(cnt);
    while (read_c0_count() < cnt + 50 && c0_compare_pending()) {
    }
    if (c0_compare_pending()) return 0;
  }
  u32 delta = 16, t = 0;
  for (int i = 0; i < 19; i++) {
    t = read_c0_count() + delta;
    write_c0_compare(t);
    if ((s32)(read_c0_count() - t) < 0) break;
    delta <<= 1;
  }
  while ((s32)(read_c0_count() - t) <= 0) {
  }
  while (read_c0_count() < t + 50 && !c0_compare_pending()) {
  }
  if (!c0_compare_pending()) return 0;
  cnt = read_c0_count();
  write_c0_compare(cnt);
  while (read_c0_count() < cnt + 50 && c0_compare_pending()) {
  }
  return !c0_compare_pending();
}

// The shortest delay that can be programmed reliably, measured on the calling CPU.
static u32 calculate_min_delta() {
  u32 samples[5][5];
  for (int p = 0; p < 5; p++)
    for (int i = 0; i < 5; i++) {
      u32 s = read_c0_count();
      write_c0_compare(s);
      samples[p][i] = read_c0_count() - s;
    }
  return r4k_min_delta_from(samples);
}

int r4k_clockevent_init() {
  unsigned int cpu = smp_processor_id();
  if (!(cpu_data[cpu].option_bits & CPU_OPT_COUNTER) || !mips_hpt_frequency) return -ENXIO;
  if (!c0_compare_int_usable()) return -ENXIO;

  int irq = get_c0_compare_int();
  struct clock_event_device *cd = &mips_clockevent_device[cpu];
  cd->name = "MIPS";
  cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
  cd->rating = 300;
  cd->irq = irq;
  cd->cpumask = cpumask_of(cpu);
  cd->set_next_event = mips_next_event;
  cd->event_handler = mips_event_handler;
  u32 min_delta = calculate_min_delta();
  clockevents_config_and_register(cd, mips_hpt_frequency, min_delta, 0x7fffffff);

  if (cp0_timer_irq_installed) return 0;
  cp0_timer_irq_installed = 1;
  setup_irq(irq, &c0_compare_irqaction);
  return 0;
}

void __init time_init() {
  plat_time_init();
  (void)r4k_clockevent_init();
}
