// The real-time priority map of a root domain: for every map priority the CPUs running work of
// that class, so a CPU running lower-priority work can be found without looking at run queues.
#pragma once

#include <vorex/atomic.h>
#include <vorex/cpumask.h>

struct task_struct;

// Map priorities: -1 not in the map, 0 idle, 1 normal, 2..101 real-time (101 - task priority).
#define CPUPRI_NR_PRIORITIES 102
#define CPUPRI_INVALID (-1)
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
  atomic_t count;
  cpumask_t mask;
};

struct cpupri {
  struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
  int *cpu_to_pri;
};

int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int prio);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
