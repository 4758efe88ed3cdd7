// Reader-writer spin locks.
//
// One signed 32-bit word: 0 free, 1..2^31-1 the number of readers, bit 31 alone one writer.
// There is no fairness: a reader gets in whenever no writer holds the word, so a steady stream
// of readers keeps a writer spinning. Taking is out of line, in the lock functions' text section
// with the spin locks; the plain and interrupt-enabling releases are expanded inline.
#pragma once

#include <vorex/spinlock.h>

typedef struct VX_CAPABILITY("rwlock") rwlock {
  s32 lock;
} rwlock_t;
static_assert(sizeof(rwlock_t) == 4 && alignof(rwlock_t) == 4);

#define RW_LOCK_WRITER ((s32)0x80000000u)

#define __RW_LOCK_UNLOCKED(name) {0}
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
static inline void rwlock_init(rwlock_t *l) { l->lock = 0; }

#if defined(VOREX_NATIVE)
// Natively (host tests of portable code) the lock is taken with the host's atomics on the same
// word layout, and interrupts and bottom halves do not exist: those forms are the plain ones.
// The analysis does not look inside a try form's body; the releases say what they dropped.
static inline int _raw_read_trylock(rwlock_t *l) VX_TRY_ACQUIRE_SHARED(1, *l) {
  s32 v = __atomic_load_n(&l->lock, __ATOMIC_RELAXED);
  while (v >= 0)
    if (__atomic_compare_exchange_n(&l->lock, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return 1;
  return 0;
}
static inline int _raw_write_trylock(rwlock_t *l) VX_TRY_ACQUIRE(1, *l) {
  s32 v = 0;
  return __atomic_compare_exchange_n(&l->lock, &v, RW_LOCK_WRITER, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
static inline void _raw_read_lock(rwlock_t *l) VX_ACQUIRE_SHARED(*l) {
  while (!_raw_read_trylock(l)) {
  }
}
static inline void _raw_write_lock(rwlock_t *l) VX_ACQUIRE(*l) {
  while (!_raw_write_trylock(l)) {
  }
}
static inline void _raw_read_unlock(rwlock_t *l) VX_RELEASE_SHARED(*l) {
  __atomic_fetch_sub(&l->lock, 1, __ATOMIC_RELEASE);
  vx_lock_word_dropped(l);
}
static inline void _raw_write_unlock(rwlock_t *l) VX_RELEASE(*l) {
  __atomic_store_n(&l->lock, 0, __ATOMIC_RELEASE);
  vx_lock_word_dropped(l);
}
#define _raw_read_lock_bh(l) _raw_read_lock(l)
#define _raw_write_lock_bh(l) _raw_write_lock(l)
#define _raw_read_lock_irq(l) _raw_read_lock(l)
#define _raw_write_lock_irq(l) _raw_write_lock(l)
#define _raw_read_lock_irqsave(l) (_raw_read_lock(l), 0ul)
#define _raw_write_lock_irqsave(l) (_raw_write_lock(l), 0ul)
#define _raw_read_unlock_bh(l) _raw_read_unlock(l)
#define _raw_write_unlock_bh(l) _raw_write_unlock(l)
#define _raw_read_unlock_irq(l) _raw_read_unlock(l)
#define _raw_write_unlock_irq(l) _raw_write_unlock(l)
#define _raw_read_unlock_irqrestore(l, flags) ((void)(flags), _raw_read_unlock(l))
#define _raw_write_unlock_irqrestore(l, flags) ((void)(flags), _raw_write_unlock(l))
#else
void _raw_read_lock(rwlock_t *l) VX_ACQUIRE_SHARED(*l);
void _raw_write_lock(rwlock_t *l) VX_ACQUIRE(*l);
// 1 when taken; the read form fails only while a writer holds the lock, the write form while
// anyone does. A failed attempt leaves the word as it was.
int _raw_read_trylock(rwlock_t *l) VX_TRY_ACQUIRE_SHARED(1, *l);
int _raw_write_trylock(rwlock_t *l) VX_TRY_ACQUIRE(1, *l);
void _raw_read_lock_bh(rwlock_t *l) VX_ACQUIRE_SHARED(*l);
void _raw_write_lock_bh(rwlock_t *l) VX_ACQUIRE(*l);
void _raw_read_lock_irq(rwlock_t *l) VX_ACQUIRE_SHARED(*l);
void _raw_write_lock_irq(rwlock_t *l) VX_ACQUIRE(*l);
// Return the interrupt state from before, for the matching unlock_irqrestore.
unsigned long _raw_read_lock_irqsave(rwlock_t *l) VX_ACQUIRE_SHARED(*l);
unsigned long _raw_write_lock_irqsave(rwlock_t *l) VX_ACQUIRE(*l);
void _raw_read_unlock_bh(rwlock_t *l) VX_RELEASE_SHARED(*l);
void _raw_write_unlock_bh(rwlock_t *l) VX_RELEASE(*l);
void _raw_read_unlock_irqrestore(rwlock_t *l, unsigned long flags) VX_RELEASE_SHARED(*l);
void _raw_write_unlock_irqrestore(rwlock_t *l, unsigned long flags) VX_RELEASE(*l);

// The arch code works on the bare lock word; the analysis is told of the release.
static inline void _raw_read_unlock(rwlock_t *l) VX_RELEASE_SHARED(*l) {
  arch_read_unlock(&l->lock);
  vx_lock_word_dropped(l);
}
static inline void _raw_write_unlock(rwlock_t *l) VX_RELEASE(*l) {
  arch_write_unlock(&l->lock);
  vx_lock_word_dropped(l);
}
static inline void _raw_read_unlock_irq(rwlock_t *l) VX_RELEASE_SHARED(*l) {
  _raw_read_unlock(l);
  arch_local_irq_enable();
}
static inline void _raw_write_unlock_irq(rwlock_t *l) VX_RELEASE(*l) {
  _raw_write_unlock(l);
  arch_local_irq_enable();
}
#endif

#define read_lock(l) _raw_read_lock(l)
#define read_unlock(l) _raw_read_unlock(l)
#define read_trylock(l) _raw_read_trylock(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = _raw_read_lock_irqsave(l))
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore(l, flags)
#define write_lock(l) _raw_write_lock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define write_trylock(l) _raw_write_trylock(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define write_lock_irqsave(l, flags) ((flags) = _raw_write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore(l, flags)

// RAII guards; each can be released early with unlock().
class [[nodiscard]] VX_SCOPED_CAPABILITY read_guard {
 public:
  explicit read_guard(rwlock_t *l) VX_ACQUIRE_SHARED(*l) : lock_(l) { _raw_read_lock(l); }
  ~read_guard() VX_RELEASE() { if (lock_) _raw_read_unlock(lock_); }
  void unlock() VX_RELEASE() { _raw_read_unlock(lock_); lock_ = nullptr; }
  read_guard(const read_guard &) = delete;
  read_guard &operator=(const read_guard &) = delete;
 private:
  rwlock_t *lock_;
};

class [[nodiscard]] VX_SCOPED_CAPABILITY write_guard {
 public:
  explicit write_guard(rwlock_t *l) VX_ACQUIRE(*l) : lock_(l) { _raw_write_lock(l); }
  ~write_guard() VX_RELEASE() { if (lock_) _raw_write_unlock(lock_); }
  void unlock() VX_RELEASE() { _raw_write_unlock(lock_); lock_ = nullptr; }
  write_guard(const write_guard &) = delete;
  write_guard &operator=(const write_guard &) = delete;
 private:
  rwlock_t *lock_;
};
