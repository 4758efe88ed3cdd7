// Per-CPU reference counts: mode switches.
//
// Switching to atomic mode sets the atomic bit first; after an RCU-sched grace period no CPU can
// still be inside a per-CPU get or put, so the counters are summed then and moved into `count`,
// taking the bias out. Switching back puts the bias in, zeroes the counters, and only then
// clears the bit, so a CPU that sees per-CPU mode also sees the zeroed counters.
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/percpu-refcount.h>

namespace {

u32 *percpu_count_ptr(struct percpu_ref *ref) {
  return reinterpret_cast<u32 *>(ref->pcpu & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

// Warnings report this file's position so reports stay the same whatever the build tree.
#define REF_WARN_ONCE(cond, line, ...)                                          \
  ({                                                                          \
    static bool __warned;                                                     \
    bool __c = !!(cond);                                                      \
    if (unlikely(__c) && !__warned) {                                         \
      __warned = true;                                                        \
      warn_slowpath_fmt("lib/percpu-refcount", line, __VA_ARGS__);            \
    }                                                                         \
    __c;                                                                      \
  })
#define REF_WARN_ON_ONCE(cond, line)                                          \
  ({                                                                          \
    static bool __warned;                                                     \
    bool __c = !!(cond);                                                      \
    if (unlikely(__c) && !__warned) {                                         \
      __warned = true;                                                        \
      warn_slowpath_null("lib/percpu-refcount", line);                        \
    }                                                                         \
    __c;                                                                      \
  })

// A pending switch ends when its grace-period callback has run; waiting for the queued
// callbacks is therefore enough to see `confirm` cleared. May sleep.
void wait_for_pending_switch(struct percpu_ref *ref) {
  while (__atomic_load_n(&ref->confirm, __ATOMIC_ACQUIRE)) rcu_barrier();
}

void percpu_ref_call_confirm_rcu(struct rcu_head *rcu) {
  struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
  ref->confirm(ref);
  __atomic_store_n(&ref->confirm, nullptr, __ATOMIC_RELEASE);
  // Drop the reference taken for the switch; it may be the last one.
  percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu) {
  struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
  u32 *counters = percpu_count_ptr(ref);
  u32 count = 0;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) count += *per_cpu_ptr(counters, cpu);
  // Moves the per-CPU references into the shared count and takes the bias out in one step.
  s32 now = __atomic_add_fetch(&ref->count, (s32)(count - PERCPU_COUNT_BIAS), __ATOMIC_ACQ_REL);
  REF_WARN_ONCE(now <= 0, 149, "percpu ref (%pf) <= 0 (%ld) after switching to atomic", (void *)ref->release,
                (long)now);
  percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch) {
  if (ref->pcpu & __PERCPU_REF_ATOMIC) {
    if (confirm_switch) {
      // Already atomic: the confirm still waits for a grace period, so that it sees every CPU
      // out of per-CPU mode, as it would after a real switch.
      wait_for_pending_switch(ref);
      ref->confirm = confirm_switch;
      percpu_ref_get(ref);
      call_rcu_sched(&ref->rcu, percpu_ref_call_confirm_rcu);
    }
    return;
  }
  __atomic_store_n(&ref->pcpu, ref->pcpu | __PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
  REF_WARN_ON_ONCE(ref->confirm, 172);
  ref->confirm = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
  percpu_ref_get(ref);  // goes to `count` now; holds the ref until the confirm has run
  call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref) {
  u32 *counters = percpu_count_ptr(ref);
  BUG_ON(!counters);
  if (!(ref->pcpu & __PERCPU_REF_ATOMIC)) return;
  wait_for_pending_switch(ref);
  __atomic_add_fetch(&ref->count, (s32)PERCPU_COUNT_BIAS, __ATOMIC_RELAXED);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) *per_cpu_ptr(counters, cpu) = 0;
  __atomic_store_n(&ref->pcpu, ref->pcpu & ~(unsigned long)__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

}  // namespace

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp) {
  void *counters = __alloc_percpu_gfp(sizeof(u32), alignof(u32), gfp);
  if (!counters) return -ENOMEM;
  unsigned long p = reinterpret_cast<unsigned long>(counters);
  s32 start = (s32)PERCPU_COUNT_BIAS;
  ref->stay_atomic = flags & PERCPU_REF_INIT_ATOMIC;
  if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
    p |= __PERCPU_REF_ATOMIC;
    start = 0;
  }
  if (flags & PERCPU_REF_INIT_DEAD)
    p |= __PERCPU_REF_DEAD;
  else
    start += 1;
  ref->count = start;
  ref->pcpu = p;
  ref->release = release;
  ref->confirm = nullptr;
  return 0;
}

void percpu_ref_exit(struct percpu_ref *ref) {
  u32 *counters = percpu_count_ptr(ref);
  if (counters) {
    free_percpu(counters);
    ref->pcpu = __PERCPU_REF_ATOMIC_DEAD;
  }
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *) {}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch) {
  ref->stay_atomic = true;
  __percpu_ref_switch_to_atomic(ref, confirm_switch);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref) {
  ref->stay_atomic = false;
  if (!(ref->pcpu & __PERCPU_REF_DEAD)) __percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill) {
  REF_WARN_ONCE(ref->pcpu & __PERCPU_REF_DEAD, 302, "%s called more than once on %pf!",
                "percpu_ref_kill_and_confirm", (void *)ref->release);
  __atomic_store_n(&ref->pcpu, ref->pcpu | __PERCPU_REF_DEAD, __ATOMIC_RELEASE);
  __percpu_ref_switch_to_atomic(ref, confirm_kill);
  percpu_ref_put(ref);  // the initial reference
}

void percpu_ref_reinit(struct percpu_ref *ref) {
  REF_WARN_ON_ONCE(!percpu_ref_is_zero(ref), 324);
  __atomic_store_n(&ref->pcpu, ref->pcpu & ~(unsigned long)__PERCPU_REF_DEAD, __ATOMIC_RELEASE);
  percpu_ref_get(ref);
  if (!ref->stay_atomic) __percpu_ref_switch_to_percpu(ref);
}
