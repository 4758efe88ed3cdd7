// Scheduling domains as boot builds them and as repartitioning replaces them, and the fair
// balancer spreading CPU-bound threads over both CPUs.
#include <vorex/cpumask.h>
#include <vorex/interrupt.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "../sched.h"


namespace {

int ring_length(struct sched_domain *sd) {
  int n = 0;
  struct sched_group *sg = sd->groups;
  do {
    n++;
    sg = sg->next;
  } while (sg != sd->groups);
  return n;
}

cpumask_t both() {
  cpumask_t m;
  cpumask_clear(&m);
  cpumask_set_cpu(0, &m);
  cpumask_set_cpu(1, &m);
  return m;
}

// Repartitions into the given masks (and attributes), handing over fresh arrays.
void repartition(const cpumask_t *masks, int n, const struct sched_domain_attr *attr) {
  cpumask_t *doms = alloc_sched_domains((unsigned int)n);
  for (int i = 0; i < n; i++) cpumask_copy(&doms[i], &masks[i]);
  struct sched_domain_attr *dattr = nullptr;
  if (attr) {
    dattr = (struct sched_domain_attr *)kmalloc(sizeof(*dattr) * (unsigned int)n, GFP_KERNEL);
    for (int i = 0; i < n; i++) dattr[i] = attr[i];
  }
  partition_sched_domains(n, doms, dattr);
}

void check_two_cpu_domains(struct ktest_ctx *ctx, int flags) {
  for (int cpu = 0; cpu < 2; cpu++) {
    struct sched_domain *sd = cpu_rq(cpu)->sd;
    KASSERT_TRUE(sd != nullptr);
    KEXPECT_TRUE(sd->parent == nullptr);
    KEXPECT_TRUE(sd->child == nullptr);
    KEXPECT_EQ(flags, sd->flags);
    KEXPECT_EQ(125u, sd->imbalance_pct);
    KEXPECT_EQ(2ul, sd->min_interval);
    KEXPECT_EQ(4ul, sd->max_interval);
    KEXPECT_EQ(2u, sd->span_weight);
    KEXPECT_TRUE(cpumask_test_cpu(0, &sd->span) && cpumask_test_cpu(1, &sd->span));
    KEXPECT_EQ(2, ring_length(sd));
    // The CPU's own group comes first, one CPU per group, built at full capacity; a balance pass
    // since then may have lowered it to the CPU's capacity less its recent real-time work.
    KEXPECT_TRUE(cpumask_test_cpu((unsigned int)cpu, &sd->groups->cpumask));
    KEXPECT_EQ(1u, sd->groups->group_weight);
    unsigned long capacity = sd->groups->sgc->capacity;
    KEXPECT_TRUE(capacity == 1024u || (capacity < 1024u && capacity == cpu_rq(cpu)->cpu_capacity));
    KEXPECT_TRUE(per_cpu(sd_llc, cpu) == nullptr);
    KEXPECT_EQ(1, per_cpu(sd_llc_size, cpu));
    KEXPECT_EQ(cpu, per_cpu(sd_llc_id, cpu));
  }
  KEXPECT_TRUE(cpu_rq(0)->rd == cpu_rq(1)->rd);
  KEXPECT_TRUE(cpu_rq(0)->rd != &def_root_domain);
  KEXPECT_EQ(3ul, cpu_rq(0)->rd->span.bits[0]);
  KEXPECT_EQ(3ul, cpu_rq(0)->rd->online.bits[0]);
}

}  // namespace

KTEST_LATE(sched_domains, boot_builds_one_domain_over_both_cpus) {
  KASSERT_TRUE(cpu_online(1));
  check_two_cpu_domains(ctx, 0x102F);
  KEXPECT_TRUE(!cpus_share_cache(0, 1));
  KEXPECT_EQ(200u, max_load_balance_interval);
}

KTEST_LATE(sched_domains, identical_partition_keeps_the_domains) {
  KASSERT_TRUE(cpu_online(1));
  struct sched_domain *sd0 = cpu_rq(0)->sd, *sd1 = cpu_rq(1)->sd;
  struct root_domain *rd = cpu_rq(0)->rd;
  cpumask_t m = both();
  repartition(&m, 1, nullptr);
  KEXPECT_TRUE(cpu_rq(0)->sd == sd0 && cpu_rq(1)->sd == sd1 && cpu_rq(0)->rd == rd);
  // The default partition (no masks) is the same set: still kept.
  partition_sched_domains(1, nullptr, nullptr);
  KEXPECT_TRUE(cpu_rq(0)->sd == sd0 && cpu_rq(1)->sd == sd1 && cpu_rq(0)->rd == rd);
}

KTEST_LATE(sched_domains, single_cpu_partitions_have_no_domain_and_raise_no_balance) {
  KASSERT_TRUE(cpu_online(1));
  cpumask_t split[2];
  cpumask_copy(&split[0], cpumask_of(0));
  cpumask_copy(&split[1], cpumask_of(1));
  repartition(split, 2, nullptr);
  KEXPECT_TRUE(cpu_rq(0)->sd == nullptr);
  KEXPECT_TRUE(cpu_rq(1)->sd == nullptr);
  KEXPECT_TRUE(cpu_rq(0)->rd != cpu_rq(1)->rd);
  KEXPECT_EQ(1ul, cpu_rq(0)->rd->span.bits[0]);
  KEXPECT_EQ(2ul, cpu_rq(1)->rd->span.bits[0]);
  // Without a domain the tick never raises the balance softirq.
  unsigned int raised = kstat_softirqs_cpu(SCHED_SOFTIRQ, 0);
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(raised, kstat_softirqs_cpu(SCHED_SOFTIRQ, 0));
  partition_sched_domains(1, nullptr, nullptr);
  check_two_cpu_domains(ctx, 0x102F);
  // Balancing is back.
  raised = kstat_softirqs_cpu(SCHED_SOFTIRQ, 0);
  schedule_timeout_uninterruptible(20);
  KEXPECT_TRUE(kstat_softirqs_cpu(SCHED_SOFTIRQ, 0) > raised);
}

KTEST_LATE(sched_domains, relax_level_zero_adds_wake_and_newidle_balancing) {
  KASSERT_TRUE(cpu_online(1));
  cpumask_t m = both();
  struct sched_domain_attr relax0 = {0};
  repartition(&m, 1, &relax0);
  check_two_cpu_domains(ctx, 0x103F);
  struct sched_domain_attr dflt = {-1};
  repartition(&m, 1, &dflt);
  check_two_cpu_domains(ctx, 0x102F);
  partition_sched_domains(1, nullptr, nullptr);
  check_two_cpu_domains(ctx, 0x102F);
}

// With one CPU ("maxcpus=1"), the single-CPU domain is dropped: no domain, no balance softirq.
KTEST_ALONE(sched_domains_up, one_cpu_has_no_domain) {
  KASSERT_TRUE(!cpu_online(1));
  KEXPECT_TRUE(cpu_rq(0)->sd == nullptr);
  KEXPECT_TRUE(cpu_rq(0)->rd != &def_root_domain);
  KEXPECT_EQ(1ul, cpu_rq(0)->rd->span.bits[0]);
  KEXPECT_EQ(100u, max_load_balance_interval);
  KEXPECT_EQ(0u, kstat_softirqs_cpu(SCHED_SOFTIRQ, 0));
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(0u, kstat_softirqs_cpu(SCHED_SOFTIRQ, 0));
}

namespace {

struct spinner {
  volatile int stop;
  volatile int cpu;
  volatile int started;
  volatile unsigned long loops;
};

int spin_loop(void *arg) {
  auto *s = static_cast<spinner *>(arg);
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  while (smp_processor_id() != 0) schedule_timeout_uninterruptible(1);
  s->started = 1;
  // Wait until both are on CPU 0, then let the balancer place them.
  while (s->started != 2) _cond_resched();
  cpumask_t m = both();
  (void)set_cpus_allowed_ptr(current, &m);
  while (!s->stop) {
    s->cpu = smp_processor_id();
    s->loops = s->loops + 1;
    _cond_resched();
  }
  s->started = 3;
  // Parked until the case ends, then gone.
  ktest_park();
}

}  // namespace

KTEST_LATE(sched_balance, two_cpu_bound_threads_from_cpu0_end_one_per_cpu) {
  KASSERT_TRUE(cpu_online(1));
  static spinner a, b;
  memset((void *)&a, 0, sizeof(a));
  memset((void *)&b, 0, sizeof(b));
  KASSERT_TRUE(kernel_thread(spin_loop, &a, 0) > 0);
  KASSERT_TRUE(kernel_thread(spin_loop, &b, 0) > 0);
  while (!a.started || !b.started) schedule_timeout_uninterruptible(1);
  a.started = 2;
  b.started = 2;
  // PELT needs some 100 ms to see CPU 0 as overloaded; give the balancer half a second.
  unsigned long until = jiffies + 500;
  while (time_before(jiffies, until) && a.cpu == b.cpu) schedule_timeout_uninterruptible(10);
  KEXPECT_TRUE(a.cpu != b.cpu);
  // Once apart they stay apart.
  schedule_timeout_uninterruptible(100);
  KEXPECT_TRUE(a.cpu != b.cpu);
  KEXPECT_TRUE(a.loops > 0 && b.loops > 0);
  a.stop = 1;
  b.stop = 1;
  while (a.started != 3 || b.started != 3) schedule_timeout_uninterruptible(1);
}
