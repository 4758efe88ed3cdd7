// Local/global locks: one ticket spin lock per CPU. A CPU takes its own for local work; a global
// operation takes them all, in ascending CPU order (as do the double operations), so they cannot
// deadlock against each other. None of them disables interrupts or bottom halves.
#pragma once

#include <vorex/percpu.h>
#include <vorex/spinlock.h>

// For the lock analysis the lglock is one lock: the local and double forms hold a share of it,
// the global form holds it whole.
struct VX_CAPABILITY("lglock") lglock {
  spinlock_t *lock;  // a per-CPU variable, zero (unlocked) at boot
};

#define DEFINE_LGLOCK(name)                            \
  static DEFINE_PER_CPU(spinlock_t, name##_lock);      \
  struct lglock name = {&name##_lock}
#define DEFINE_STATIC_LGLOCK(name)                     \
  static DEFINE_PER_CPU(spinlock_t, name##_lock);      \
  static struct lglock name = {&name##_lock}

void lg_lock_init(struct lglock *lg, const char *name);
void lg_local_lock(struct lglock *lg) VX_ACQUIRE_SHARED(*lg);
void lg_local_unlock(struct lglock *lg) VX_RELEASE_SHARED(*lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu) VX_ACQUIRE_SHARED(*lg);
void lg_local_unlock_cpu(struct lglock *lg, int cpu) VX_RELEASE_SHARED(*lg);
// Two CPUs' locks, lower-numbered first; the CPUs must differ.
void lg_double_lock(struct lglock *lg, int cpu1, int cpu2) VX_ACQUIRE_SHARED(*lg);
void lg_double_unlock(struct lglock *lg, int cpu1, int cpu2) VX_RELEASE_SHARED(*lg);
void lg_global_lock(struct lglock *lg) VX_ACQUIRE(*lg);
void lg_global_unlock(struct lglock *lg) VX_RELEASE(*lg);
