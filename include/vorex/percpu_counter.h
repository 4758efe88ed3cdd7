// Approximate 64-bit counters: each CPU keeps a small signed delta and folds it into the shared
// count only when it reaches the batch size; an exact value costs a walk over the CPUs.
#pragma once

#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/notifier.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct lock_class_key;
struct notifier_block;

struct percpu_counter {
  raw_spinlock_t lock;  // protects `count` and folding
  s64 count VX_GUARDED_BY(lock);
  struct list_head link;  // on percpu_counters, so CPU removal can fold the deltas
  s32 *deltas;            // per-CPU
};

// Default batch: max(32, 2 * online CPUs).
extern s32 percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *key);
#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init(fbc, value, gfp, nullptr)
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
int percpu_counter_startup();
int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);

// CPU notifier actions that fold a dead CPU's deltas.
#define CPU_DEAD 0x0007
#define CPU_DEAD_FROZEN 0x0017

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount) {
  __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs) {
  return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc) {
  s64 ret = __percpu_counter_sum(fbc);
  return ret < 0 ? 0 : ret;
}
// The shared part alone, read without the lock: off by at most batch * CPUs. Its callers want
// a cheap estimate and take the exact sum (under the lock) when it is close to a limit.
static inline s64 percpu_counter_read(struct percpu_counter *fbc) VX_NO_THREAD_SAFETY_ANALYSIS {
  return READ_ONCE(fbc->count);
}
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc) {
  s64 ret = percpu_counter_read(fbc);
  return ret < 0 ? 0 : ret;
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->deltas != nullptr; }
