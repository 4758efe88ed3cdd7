// The real-time and deadline classes as booted: bandwidth limits, the priority map and heap of
// the default root domain, and deadline admission against 0.95 of the active CPUs.
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"

KTEST_LATE(sched_rt, bandwidth_and_maps_as_booted) {
  KEXPECT_EQ(950000000ll, (long long)def_rt_bandwidth.rt_runtime);
  KEXPECT_EQ(1000000000ll, (long long)def_rt_bandwidth.rt_period);
  KEXPECT_EQ(100, sched_rr_timeslice);
  struct root_domain *rd = cpu_rq(0)->rd;
  unsigned int cpu;
  for_each_online_cpu(cpu) {
    struct rq *rq = cpu_rq(cpu);
    KEXPECT_TRUE(rq->rd == rd);
    // No real-time work anywhere: every online CPU sits at the normal map priority.
    KEXPECT_EQ(CPUPRI_NORMAL, rd->cpupri.cpu_to_pri[cpu]);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    int highest = rq->rt.highest_prio_curr;
    u64 runtime = rq->rt.rt_runtime;
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    KEXPECT_EQ(MAX_RT_PRIO, highest);
    KEXPECT_EQ((long long)def_rt_bandwidth.rt_runtime, (long long)runtime);
    // No deadline task: the CPU is free in the heap.
    KEXPECT_TRUE(cpumask_test_cpu((int)cpu, &rd->cpudl.free_cpus));
  }
  KEXPECT_EQ(0, rd->cpudl.size);
  KEXPECT_EQ(0, atomic_read(&rd->rto_count));
}

KTEST_LATE(sched_dl, admission_stops_at_095_of_the_active_cpus) {
  struct dl_bw *dl_b = &task_rq(current)->rd->dl_bw;
  u64 saved = dl_b->total_bw;
  int cpus = (int)num_online_cpus();
  KEXPECT_EQ((long long)((950000ull << 20) / 1000000ull), (long long)dl_b->bw);
  // 0.9 of a CPU per task: one fits on one CPU, two on two; one more never does.
  const u64 ms = 1000000ull;
  for (int i = 0; i < cpus; i++) KEXPECT_EQ(0, dl_overflow(current, SCHED_DEADLINE, 90 * ms, 100 * ms, 100 * ms));
  KEXPECT_EQ(-EBUSY, dl_overflow(current, SCHED_DEADLINE, 90 * ms, 100 * ms, 100 * ms));
  KEXPECT_EQ((long long)(saved + (u64)cpus * to_ratio(100 * ms, 90 * ms)), (long long)dl_b->total_bw);
  dl_b->total_bw = saved;
  // A period of 0 takes the deadline instead.
  KEXPECT_EQ(-EBUSY, dl_overflow(current, SCHED_DEADLINE, 200 * ms, 100 * ms, 0));
  KEXPECT_EQ((long long)saved, (long long)dl_b->total_bw);
}

static volatile int rt_child_cpu = -1;
static volatile int rt_child_policy = -1;

static int rt_child(void *) {
  rt_child_policy = (int)current->policy;
  rt_child_cpu = smp_processor_id();
  ktest_park();
}

// A FIFO task that never leaves CPU 0 forks a FIFO child of its own priority: the child cannot
// preempt it, so it is pushed to the other CPU, which runs fair or idle work.
KTEST_LATE(sched_rt, equal_priority_child_is_pushed_to_the_other_cpu) {
  KASSERT_EQ(2u, num_online_cpus());
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_FIFO, 50, 0, 0, 0));
  KEXPECT_TRUE(current->sched_class == &rt_sched_class);
  KEXPECT_EQ(49, current->prio);
  int this_cpu = smp_processor_id();
  struct root_domain *rd = cpu_rq(this_cpu)->rd;
  KEXPECT_EQ(101 - 49, rd->cpupri.cpu_to_pri[this_cpu]);
  rt_child_cpu = -1;
  KASSERT_TRUE(kernel_thread(rt_child, nullptr, 0) > 0);
  unsigned long until = jiffies + 1000;
  while (rt_child_cpu < 0 && time_before(jiffies, until)) cpu_relax();
  KEXPECT_EQ(SCHED_FIFO, rt_child_policy);
  KEXPECT_EQ(1 - this_cpu, rt_child_cpu);
  KEXPECT_EQ(this_cpu, smp_processor_id());
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  KEXPECT_TRUE(current->sched_class == &fair_sched_class);
  KEXPECT_EQ(CPUPRI_NORMAL, rd->cpupri.cpu_to_pri[this_cpu]);
  struct rq *rq = cpu_rq(this_cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  int highest = rq->rt.highest_prio_curr;
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  KEXPECT_EQ(MAX_RT_PRIO, highest);
}
