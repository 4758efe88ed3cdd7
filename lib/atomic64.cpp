// 64-bit atomic variables on a 32-bit CPU: every access takes one of 16 spin locks, chosen by
// hashing the variable's cache line, with local interrupts off.
#include <vorex/atomic.h>

namespace {

constexpr int NR_LOCKS = 16;

// One lock per 64-byte cache line, so two CPUs spinning on different locks do not share a line.
union alignas(64) atomic64_lock_slot {
  raw_spinlock_t lock;
  char pad[64];
};
static_assert(sizeof(atomic64_lock_slot) == 64);

constinit atomic64_lock_slot atomic64_lock[NR_LOCKS] = {};

// Lines 64 bytes apart land on different locks; higher address bits are folded in so that
// variables at the same offset of different pages spread out as well.
inline raw_spinlock_t *lock_addr(const atomic64_t *v) {
  uintptr_t addr = (uintptr_t)v;
  addr >>= 6;
  addr ^= (addr >> 8) ^ (addr >> 16);
  return &atomic64_lock[addr & (NR_LOCKS - 1)].lock;
}

// Runs fn(counter) under v's lock and returns what it returns.
template <typename F>
inline s64 locked(atomic64_t *v, F fn) {
  raw_spinlock_t *lock = lock_addr(v);
  unsigned long flags = _raw_spin_lock_irqsave(lock);
  s64 ret = fn(v->counter);
  _raw_spin_unlock_irqrestore(lock, flags);
  return ret;
}

// Wrapping arithmetic on the two words (signed overflow is not undefined here).
inline s64 wrap_add(s64 a, s64 b) { return (s64)((u64)a + (u64)b); }
inline s64 wrap_sub(s64 a, s64 b) { return (s64)((u64)a - (u64)b); }

}  // namespace

raw_spinlock_t *atomic64_lock_addr(const atomic64_t *v) { return lock_addr(v); }

s64 atomic64_read(const atomic64_t *v) {
  return locked(const_cast<atomic64_t *>(v), [](s64 &c) { return c; });
}

void atomic64_set(atomic64_t *v, s64 i) {
  locked(v, [i](s64 &c) { return c = i; });
}

#define ATOMIC64_OP(op, expr)                                                   \
  void atomic64_##op(s64 a, atomic64_t *v) {                                    \
    locked(v, [a](s64 &c) { return c = (expr); });                              \
  }                                                                             \
  s64 atomic64_##op##_return(s64 a, atomic64_t *v) {                            \
    return locked(v, [a](s64 &c) { return c = (expr); });                      \
  }                                                                             \
  s64 atomic64_fetch_##op(s64 a, atomic64_t *v) {                               \
    return locked(v, [a](s64 &c) { s64 old = c; c = (expr); return old; });    \
  }

ATOMIC64_OP(add, wrap_add(c, a))
ATOMIC64_OP(sub, wrap_sub(c, a))
ATOMIC64_OP(and, c & a)
ATOMIC64_OP(or, c | a)
ATOMIC64_OP(xor, c ^ a)
#undef ATOMIC64_OP

s64 atomic64_dec_if_positive(atomic64_t *v) {
  return locked(v, [](s64 &c) {
    s64 val = wrap_sub(c, 1);
    if (val >= 0) c = val;
    return val;
  });
}

s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n) {
  return locked(v, [o, n](s64 &c) {
    s64 val = c;
    if (val == o) c = n;
    return val;
  });
}

s64 atomic64_xchg(atomic64_t *v, s64 n) {
  return locked(v, [n](s64 &c) {
    s64 val = c;
    c = n;
    return val;
  });
}

int atomic64_add_unless(atomic64_t *v, s64 a, s64 u) {
  return (int)locked(v, [a, u](s64 &c) -> s64 {
    if (c == u) return 0;
    c = wrap_add(c, a);
    return 1;
  });
}
