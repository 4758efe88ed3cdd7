// CPU 1 taken offline into its dead wait and restarted from there, with its run queue leaving
// and rejoining the root domain.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/printk.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <asm/smp.h>

#include "kernel/sched/sched.h"

extern cpumask_t tlmips_booted_mask;

namespace {

volatile int ran_on_cpu1;
void mark(void *) { ran_on_cpu1 = smp_processor_id() == 1; }

int rq_online(struct rq *rq) {
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  int online = rq->online;
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  return online;
}

bool in_root_domain(unsigned int cpu) {
  struct rq *rq = cpu_rq(cpu);
  return rq_online(rq) && rq->rd == cpu_rq(0)->rd && cpumask_test_cpu((int)cpu, &rq->rd->online) &&
         cpumask_test_cpu((int)cpu, &rq->rd->span);
}

}  // namespace

KTEST_LATE(cpu_offline, cpu1_waits_dead_and_restarts) {
  KASSERT_TRUE(cpu_online(1));
  KEXPECT_TRUE(in_root_domain(1));
  KEXPECT_TRUE(cpumask_test_cpu(1, &tlmips_booted_mask));

  KASSERT_EQ(0, cpu_down(1));
  KEXPECT_TRUE(!cpu_online(1));
  KEXPECT_TRUE(!cpumask_test_cpu(1, &cpu_callin_map));
  // Its queue left the root domain that CPU 0 still uses.
  struct rq *rq1 = cpu_rq(1);
  KEXPECT_EQ(0, rq_online(rq1));
  KEXPECT_TRUE(!cpumask_test_cpu(1, &cpu_rq(0)->rd->online));
  KEXPECT_TRUE(cpumask_test_cpu(0, &cpu_rq(0)->rd->online));
  // The dead CPU takes no interrupts at all: no tick reaches it.
  unsigned int irqs = kstat_cpu(1).irqs_sum;
  unsigned long until = jiffies + 50;
  while (time_before(jiffies, until)) cpu_relax();
  KEXPECT_EQ(irqs, kstat_cpu(1).irqs_sum);
  // It stays a booted thread, so the way back is the restart from its dead wait.
  KEXPECT_TRUE(cpumask_test_cpu(1, &tlmips_booted_mask));

  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(cpu_active(1));
  KEXPECT_TRUE(cpumask_test_cpu(1, &cpu_callin_map));
  KEXPECT_TRUE(in_root_domain(1));
  // It ticks and runs calls again.
  until = jiffies + 50;
  while (time_before(jiffies, until)) cpu_relax();
  KEXPECT_TRUE(kstat_cpu(1).irqs_sum > irqs);
  ran_on_cpu1 = 0;
  KEXPECT_EQ(0, smp_call_function_single(1, mark, nullptr, 1));
  KEXPECT_EQ(1, ran_on_cpu1);
}

// Down and straight back up, many times, with a varying pause between: a restart request that
// follows the death report closely must still wake the thread from its dead wait. The pauses
// come from a fixed seed, so a failing cycle is reproduced by the same image.
KTEST_LATE(cpu_offline, thousand_down_up_cycles_lose_no_restart) {
  KASSERT_TRUE(cpu_online(1));
  u32 seed = 0x48d1u, x = seed;
  for (int cycle = 0; cycle < 1000; cycle++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    int err = cpu_down(1);
    if (err) {
      printk("ktest: cpu_offline: cycle %d (seed %#x): cpu_down gave %d\n", cycle, seed, err);
      KASSERT_EQ(0, err);
    }
    // From no pause at all to a few thousand instructions.
    for (u32 spin = x % 4096; spin; spin--) cpu_relax();
    err = cpu_up(1);
    if (err) {
      printk("ktest: cpu_offline: cycle %d (seed %#x): cpu_up gave %d\n", cycle, seed, err);
      KASSERT_EQ(0, err);
    }
  }
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_TRUE(cpu_active(1));
}
