// Local/global locks over the per-CPU ticket spin locks.
#include <vorex/lglock.h>

#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/lock_assert.h>
#include <vorex/smp.h>

namespace {

// The analysis knows the lglock as one lock, held shared by the local and double forms and whole
// by the global form; it cannot name a per-CPU lock through it (nor one per loop turn). So each
// per-CPU lock is known to the analysis only inside these two, and the lglock forms below say
// what they hold of the lglock once their per-CPU locks are taken, or after they are dropped.
inline void lg_cpu_lock(spinlock_t *l) {
  spin_lock(l);
  vx_lock_word_dropped(l);  // held on, as part of the lglock
}
inline void lg_cpu_unlock(spinlock_t *l) {
  VX_ASSERT_HELD(l);  // taken by lg_cpu_lock
  spin_unlock(l);
}

}  // namespace

// The locks are statically zero, which is unlocked: nothing to do.
void lg_lock_init(struct lglock *, const char *) {}

void lg_local_lock(struct lglock *lg) {
  lg_cpu_lock(this_cpu_ptr(lg->lock));
  vx_lock_word_taken_shared(lg);
}
void lg_local_unlock(struct lglock *lg) {
  lg_cpu_unlock(this_cpu_ptr(lg->lock));
  vx_lock_word_dropped(lg);
}

void lg_local_lock_cpu(struct lglock *lg, int cpu) {
  lg_cpu_lock(per_cpu_ptr(lg->lock, cpu));
  vx_lock_word_taken_shared(lg);
}
void lg_local_unlock_cpu(struct lglock *lg, int cpu) {
  lg_cpu_unlock(per_cpu_ptr(lg->lock, cpu));
  vx_lock_word_dropped(lg);
}

// Two per-CPU locks held as one share of the lglock.
void lg_double_lock(struct lglock *lg, int cpu1, int cpu2) {
  BUG_ON(cpu1 == cpu2);
  if (cpu2 < cpu1) {
    int tmp = cpu1;
    cpu1 = cpu2;
    cpu2 = tmp;
  }
  lg_cpu_lock(per_cpu_ptr(lg->lock, cpu1));
  lg_cpu_lock(per_cpu_ptr(lg->lock, cpu2));
  vx_lock_word_taken_shared(lg);
}

void lg_double_unlock(struct lglock *lg, int cpu1, int cpu2) {
  lg_cpu_unlock(per_cpu_ptr(lg->lock, cpu1));
  lg_cpu_unlock(per_cpu_ptr(lg->lock, cpu2));
  vx_lock_word_dropped(lg);
}

// Every possible CPU's lock, ascending.
void lg_global_lock(struct lglock *lg) {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) lg_cpu_lock(per_cpu_ptr(lg->lock, cpu));
  vx_lock_word_taken(lg);
}

void lg_global_unlock(struct lglock *lg) {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) lg_cpu_unlock(per_cpu_ptr(lg->lock, cpu));
  vx_lock_word_dropped(lg);
}
