// The real-time priority map. Each CPU writes only its own entry, under its run-queue lock;
// readers take no lock, so a CPU is added to its new vector before it leaves the old one.
#include "cpupri.h"

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#define cpupri_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define cpupri_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)

// Task priority to map priority: -1 stays, 140 (idle task) is idle, 100..139 normal.
static int convert_prio(int prio) {
  if (prio == CPUPRI_INVALID) return CPUPRI_INVALID;
  if (prio == 140) return CPUPRI_IDLE;
  if (prio >= 100) return CPUPRI_NORMAL;
  return 101 - prio;
}

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask) {
  int task_pri = convert_prio(p->prio);
  BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);
  for (int idx = 0; idx < task_pri; idx++) {
    struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
    // The count is only a hint: the mask decides.
    if (!atomic_read(&vec->count)) continue;
    cpupri_rmb();
    if (!cpumask_intersects(&p->cpus_allowed, &vec->mask)) continue;
    if (lowest_mask) {
      cpumask_t m;
      cpumask_and(&m, &p->cpus_allowed, &vec->mask);
      if (cpumask_empty(&m)) continue;
      cpumask_copy(lowest_mask, &m);
    }
    return 1;
  }
  return 0;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri) {
  int *currpri = &cp->cpu_to_pri[cpu];
  int oldpri = *currpri;
  newpri = convert_prio(newpri);
  BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
  if (newpri == oldpri) return;
  bool added = false;
  if (newpri != CPUPRI_INVALID) {
    struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
    cpumask_set_cpu((unsigned int)cpu, &vec->mask);
    // The mask bit is visible before the count says the vector is in use.
    cpupri_mb();
    atomic_inc(&vec->count);
    added = true;
  }
  if (oldpri != CPUPRI_INVALID) {
    struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
    // The new vector is visible before the CPU leaves the old one.
    if (added) cpupri_mb();
    atomic_dec(&vec->count);
    cpupri_mb();
    cpumask_clear_cpu(cpu, &vec->mask);
  }
  *currpri = newpri;
}

int cpupri_init(struct cpupri *cp) {
  memset(cp, 0, sizeof(*cp));
  for (auto &vec : cp->pri_to_cpu) {
    atomic_set(&vec.count, 0);
    cpumask_clear(&vec.mask);
  }
  if (nr_cpu_ids > 0x3fffffffu / sizeof(int)) return -ENOMEM;
  cp->cpu_to_pri = (int *)kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL);
  if (!cp->cpu_to_pri) return -ENOMEM;
  for (unsigned int i = 0; i < nr_cpu_ids; i++) cp->cpu_to_pri[i] = CPUPRI_INVALID;
  return 0;
}

void cpupri_cleanup(struct cpupri *cp) {
  kfree(cp->cpu_to_pri);
  cp->cpu_to_pri = nullptr;
}
