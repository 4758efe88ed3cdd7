// Local/global locks over the per-CPU ticket spin locks.
#include <vorex/lglock.h>

#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/smp.h>

// The locks are statically zero, which is unlocked: nothing to do.
void lg_lock_init(struct lglock *, const char *) {}

void lg_local_lock(struct lglock *lg) VX_NO_THREAD_SAFETY_ANALYSIS { spin_lock(this_cpu_ptr(lg->lock)); }
void lg_local_unlock(struct lglock *lg) VX_NO_THREAD_SAFETY_ANALYSIS { spin_unlock(this_cpu_ptr(lg->lock)); }

void lg_local_lock_cpu(struct lglock *lg, int cpu) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_lock(per_cpu_ptr(lg->lock, cpu));
}
void lg_local_unlock_cpu(struct lglock *lg, int cpu) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock(per_cpu_ptr(lg->lock, cpu));
}

void lg_double_lock(struct lglock *lg, int cpu1, int cpu2) VX_NO_THREAD_SAFETY_ANALYSIS {
  BUG_ON(cpu1 == cpu2);
  if (cpu2 < cpu1) {
    int tmp = cpu1;
    cpu1 = cpu2;
    cpu2 = tmp;
  }
  spin_lock(per_cpu_ptr(lg->lock, cpu1));
  spin_lock(per_cpu_ptr(lg->lock, cpu2));
}

void lg_double_unlock(struct lglock *lg, int cpu1, int cpu2) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock(per_cpu_ptr(lg->lock, cpu1));
  spin_unlock(per_cpu_ptr(lg->lock, cpu2));
}

// Every possible CPU's lock, ascending.
void lg_global_lock(struct lglock *lg) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) spin_lock(per_cpu_ptr(lg->lock, cpu));
}

void lg_global_unlock(struct lglock *lg) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
