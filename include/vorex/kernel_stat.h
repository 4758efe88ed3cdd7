// Per-CPU interrupt statistics: every hardware interrupt counted on the CPU, then one counter per
// softirq vector.
#pragma once

#include <vorex/interrupt.h>
#include <vorex/percpu.h>

struct kernel_stat {
  unsigned int irqs_sum;
  unsigned int softirqs[NR_SOFTIRQS];
};
static_assert(sizeof(struct kernel_stat) == 44, "irqs_sum and ten softirq counters");

DECLARE_PER_CPU(struct kernel_stat, kstat);
#define kstat_cpu(cpu) per_cpu(kstat, cpu)
#define kstat_this_cpu this_cpu_ptr(&kstat)

static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return kstat_cpu(cpu).softirqs[irq]; }
