// Per-CPU reference counts: while the object lives, gets and puts touch only the running CPU's
// counter; killing it folds the counters into one shared count (after an RCU-sched grace period
// so no CPU is still using them), and from then on the last put calls `release`.
#pragma once

#include <vorex/compiler.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

// Flag bits in the low bits of `pcpu`.
#define __PERCPU_REF_ATOMIC 0x1ul
#define __PERCPU_REF_DEAD 0x2ul
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2

// percpu_ref_init flags.
#define PERCPU_REF_INIT_ATOMIC 0x1u  // start (and stay) in atomic mode
#define PERCPU_REF_INIT_DEAD 0x2u    // start killed, count 0

// The shared count carries this bias in per-CPU mode, so it cannot reach zero while the
// per-CPU counters hold the real references.
#define PERCPU_COUNT_BIAS 0x80000000u

struct percpu_ref {
  s32 count;                   // atomic
  unsigned long pcpu;          // per-CPU u32 counters | flag bits; 3 alone after exit
  percpu_ref_func_t *release;  // at count 0 in atomic mode
  percpu_ref_func_t *confirm;  // non-NULL while a switch to atomic mode is pending
  u8 stay_atomic;
  struct rcu_head rcu;
};

__must_check int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counters if the ref is in per-CPU mode. The load is ordered before the counter
// accesses that depend on it.
static inline bool __ref_is_percpu(struct percpu_ref *ref, u32 **counters) {
  unsigned long p = __atomic_load_n(&ref->pcpu, __ATOMIC_ACQUIRE);
  if (unlikely(p & __PERCPU_REF_ATOMIC_DEAD)) return false;
  *counters = reinterpret_cast<u32 *>(p);
  return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr) {
  u32 *c;
  unsigned long flags;
  local_irq_save(flags);
  if (__ref_is_percpu(ref, &c))
    *this_cpu_ptr(c) += (u32)nr;
  else
    __atomic_add_fetch(&ref->count, (s32)nr, __ATOMIC_RELAXED);
  local_irq_restore(flags);
}
static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// A reference unless the count is already zero.
static inline bool percpu_ref_tryget(struct percpu_ref *ref) {
  u32 *c;
  bool ret = true;
  unsigned long flags;
  local_irq_save(flags);
  if (__ref_is_percpu(ref, &c)) {
    *this_cpu_ptr(c) += 1;
  } else {
    s32 v = __atomic_load_n(&ref->count, __ATOMIC_RELAXED);
    do {
      if (!v) {
        ret = false;
        break;
      }
    } while (!__atomic_compare_exchange_n(&ref->count, &v, v + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  }
  local_irq_restore(flags);
  return ret;
}

// A reference only while the ref has not been killed.
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref) {
  u32 *c;
  unsigned long flags;
  local_irq_save(flags);
  bool ret;
  if (__ref_is_percpu(ref, &c)) {
    *this_cpu_ptr(c) += 1;
    ret = true;
  } else if (__atomic_load_n(&ref->pcpu, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD) {
    ret = false;
  } else {
    local_irq_restore(flags);
    return percpu_ref_tryget(ref);
  }
  local_irq_restore(flags);
  return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr) {
  u32 *c;
  unsigned long flags;
  local_irq_save(flags);
  if (__ref_is_percpu(ref, &c))
    *this_cpu_ptr(c) -= (u32)nr;
  else if (unlikely(__atomic_sub_fetch(&ref->count, (s32)nr, __ATOMIC_ACQ_REL) == 0))
    ref->release(ref);
  local_irq_restore(flags);
}
static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

static inline bool percpu_ref_is_dying(struct percpu_ref *ref) {
  return __atomic_load_n(&ref->pcpu, __ATOMIC_RELAXED) & __PERCPU_REF_DEAD;
}

// True only in atomic mode with no reference left.
static inline bool percpu_ref_is_zero(struct percpu_ref *ref) {
  u32 *c;
  if (__ref_is_percpu(ref, &c)) return false;
  return !__atomic_load_n(&ref->count, __ATOMIC_RELAXED);
}
