// The deadline heap of a root domain: a max-heap of the CPUs running deadline tasks keyed by
// their earliest deadline (the best CPU to preempt at the root), and the CPUs with none.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct task_struct;

#define IDX_INVALID (-1)

struct cpudl_item {
  u64 dl;
  int cpu;
  int idx;
};

struct cpudl {
  raw_spinlock_t lock;
  int size;
  cpumask_t free_cpus;
  struct cpudl_item *elements;
};

// Wrap-safe order of two times.
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);
