// Local/global locks over the per-CPU ticket spin locks.
#include <vorex/lglock.h>

#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/smp.h>

namespace {

// One CPU's lock, taken as a share of the lglock: CPUs hold their own side by side and only the
// global form shuts them all out. The analysis cannot name a per-CPU lock through the lglock, so
// it is off in these two and checks every caller.
inline void lg_take(struct lglock *lg, spinlock_t *l) VX_ACQUIRE_SHARED(*lg) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_lock(l);
}
inline void lg_drop(struct lglock *lg, spinlock_t *l) VX_RELEASE_SHARED(*lg) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock(l);
}

}  // namespace

// The locks are statically zero, which is unlocked: nothing to do.
void lg_lock_init(struct lglock *, const char *) {}

void lg_local_lock(struct lglock *lg) { lg_take(lg, this_cpu_ptr(lg->lock)); }
void lg_local_unlock(struct lglock *lg) { lg_drop(lg, this_cpu_ptr(lg->lock)); }

void lg_local_lock_cpu(struct lglock *lg, int cpu) { lg_take(lg, per_cpu_ptr(lg->lock, cpu)); }
void lg_local_unlock_cpu(struct lglock *lg, int cpu) { lg_drop(lg, per_cpu_ptr(lg->lock, cpu)); }

// Two per-CPU locks held as one share: the analysis knows a share taken once, so it is off here.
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

// Every possible CPU's lock, ascending. The analysis cannot follow a lock per loop turn, so it is
// off in the global pair.
void lg_global_lock(struct lglock *lg) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) spin_lock(per_cpu_ptr(lg->lock, cpu));
}

void lg_global_unlock(struct lglock *lg) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) spin_unlock(per_cpu_ptr(lg->lock, cpu));
}
