// Atomic counters: 32-bit atomic_t (the CPU's load-linked/store-conditional loops; the
// compiler's atomics natively) and 64-bit atomic64_t, which this 32-bit CPU cannot update in
// one instruction and which therefore lives under one of 16 hashed spin locks
// (lib/atomic64.cpp).
#pragma once

#include <vorex/compiler.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

typedef struct {
  int counter;
} atomic_t;

// Two 32-bit words, low word first; only ever accessed under its hashed lock.
typedef struct {
  s64 counter;
} atomic64_t;
static_assert(sizeof(atomic64_t) == 8);

#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}
#define VOREX_ATOMIC_TYPES_DEFINED 1

#if defined(VOREX_NATIVE)
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
#define __NATIVE_ATOMIC_OPS(op)                                                                            \
  static inline void atomic_##op(int i, atomic_t *v) { __atomic_fetch_##op(&v->counter, i, __ATOMIC_RELAXED); } \
  static inline int atomic_fetch_##op(int i, atomic_t *v) { return __atomic_fetch_##op(&v->counter, i, __ATOMIC_SEQ_CST); }
__NATIVE_ATOMIC_OPS(add)
__NATIVE_ATOMIC_OPS(sub)
__NATIVE_ATOMIC_OPS(and)
__NATIVE_ATOMIC_OPS(or)
__NATIVE_ATOMIC_OPS(xor)
#undef __NATIVE_ATOMIC_OPS
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }

#define cmpxchg(ptr, old, new)                                                                   \
  ({                                                                                             \
    __typeof__(*(ptr)) __old = (old);                                                            \
    __atomic_compare_exchange_n((ptr), &__old, (new), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    __old;                                                                                       \
  })
#define cmpxchg_relaxed(ptr, old, new) cmpxchg(ptr, old, new)
#define xchg(ptr, new) __atomic_exchange_n((ptr), (new), __ATOMIC_SEQ_CST)
static inline int atomic_cmpxchg(atomic_t *v, int old, int val) { return cmpxchg(&v->counter, old, val); }
static inline int atomic_xchg(atomic_t *v, int val) { return xchg(&v->counter, val); }
#else
#include <asm/atomic.h>
#endif

static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
static inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }

// Adds a unless the counter is u; returns the value it had.
static inline int __atomic_add_unless(atomic_t *v, int a, int u) {
  int c = atomic_read(v), old;
  while (c != u && (old = atomic_cmpxchg(v, c, (int)((unsigned)c + (unsigned)a))) != c) c = old;
  return c;
}
static inline bool atomic_add_unless(atomic_t *v, int a, int u) { return __atomic_add_unless(v, a, u) != u; }
static inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }
// Decrements only when the result is not negative; returns old value - 1 either way.
static inline int atomic_dec_if_positive(atomic_t *v) {
  int c = atomic_read(v), old, dec;
  for (;;) {
    dec = (int)((unsigned)c - 1);
    if (dec < 0) break;
    old = atomic_cmpxchg(v, c, dec);
    if (old == c) break;
    c = old;
  }
  return dec;
}

// Drops a reference; returns 1 with `lock` held when the counter reached 0, else 0 without it.
// The body takes the lock on one path only, which the analysis cannot follow.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) VX_TRY_ACQUIRE(1, *lock) VX_NO_THREAD_SAFETY_ANALYSIS;
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))

// 64-bit atomics. Each takes the variable's hashed lock with local interrupts off; no code may
// hold one of those locks while touching another 64-bit atomic (they may share the lock).
s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 i);
void atomic64_add(s64 a, atomic64_t *v);
void atomic64_sub(s64 a, atomic64_t *v);
void atomic64_and(s64 a, atomic64_t *v);
void atomic64_or(s64 a, atomic64_t *v);
void atomic64_xor(s64 a, atomic64_t *v);
s64 atomic64_add_return(s64 a, atomic64_t *v);
s64 atomic64_sub_return(s64 a, atomic64_t *v);
s64 atomic64_and_return(s64 a, atomic64_t *v);
s64 atomic64_or_return(s64 a, atomic64_t *v);
s64 atomic64_xor_return(s64 a, atomic64_t *v);
s64 atomic64_fetch_add(s64 a, atomic64_t *v);
s64 atomic64_fetch_sub(s64 a, atomic64_t *v);
s64 atomic64_fetch_and(s64 a, atomic64_t *v);
s64 atomic64_fetch_or(s64 a, atomic64_t *v);
s64 atomic64_fetch_xor(s64 a, atomic64_t *v);
s64 atomic64_dec_if_positive(atomic64_t *v);
s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n);
s64 atomic64_xchg(atomic64_t *v, s64 n);
int atomic64_add_unless(atomic64_t *v, s64 a, s64 u);
// The hashed lock that guards v (variables in one 64-byte line share it).
raw_spinlock_t *atomic64_lock_addr(const atomic64_t *v);

static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
static inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
static inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_sub_return(1, v) == 0; }
static inline bool atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }

// A long-sized atomic counter: one word on this machine, updated with the compiler's atomics
// (load-linked/store-conditional in the kernel).
typedef struct {
  long counter;
} atomic_long_t;
#define ATOMIC_LONG_INIT(i) {(i)}
static inline long atomic_long_read(const atomic_long_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_long_set(atomic_long_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic_long_add(long i, atomic_long_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline long atomic_long_add_return(long i, atomic_long_t *v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
