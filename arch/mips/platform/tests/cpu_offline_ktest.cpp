// CPU 1 taken offline into its dead wait and restarted from there, with its run queue leaving
// and rejoining the root domain.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <asm/smp.h>

#include "../../../../kernel/sched/sched.h"

extern cpumask_t tlmips_booted_mask;

namespace {

volatile int ran_on_cpu1;
void mark(void *) { ran_on_cpu1 = smp_processor_id() == 1; }

bool in_root_domain(unsigned int cpu) {
  struct rq *rq = cpu_rq(cpu);
  return rq->online && rq->rd == cpu_rq(0)->rd && cpumask_test_cpu((int)cpu, &rq->rd->online) &&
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
  KEXPECT_EQ(0, rq1->online);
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
