// Spin locks and their RAII guards.
//
// The lock word is a ticket lock: the low half is the ticket now served, the high half the next
// ticket handed out; all-zero is unlocked, so zeroed locks need no initialisation. Taking a lock
// is out of line (kernel/locking/spinlock.cpp, all in one text section so `in_lock_functions`
// can tell lock code by address); the plain and interrupt-enabling releases are expanded inline
// in the kernel. Natively the host test fixtures implement every operation out of line.
#pragma once

#include <vorex/bottom_half.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

#if !defined(VOREX_NATIVE)
#include <asm/spinlock.h>
#endif

typedef struct VX_CAPABILITY("spinlock") raw_spinlock {
  u32 lock;
} raw_spinlock_t;

typedef struct VX_CAPABILITY("spinlock") spinlock {
  raw_spinlock_t rlock;
} spinlock_t;

static_assert(sizeof(raw_spinlock_t) == 4 && alignof(raw_spinlock_t) == 4);
static_assert(sizeof(spinlock_t) == 4);

#define __RAW_SPIN_LOCK_UNLOCKED(name) {0}
#define __SPIN_LOCK_UNLOCKED(name) {{0}}
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)

static inline void spin_lock_init(spinlock_t *l) { l->rlock.lock = 0; }
static inline void raw_spin_lock_init(raw_spinlock_t *l) { l->lock = 0; }


void _raw_spin_lock(raw_spinlock_t *l) VX_ACQUIRE(*l);
// 1 when the lock was free and is now held; 0, with the lock word untouched, when it was held.
int _raw_spin_trylock(raw_spinlock_t *l) VX_TRY_ACQUIRE(1, *l);
void _raw_spin_lock_irq(raw_spinlock_t *l) VX_ACQUIRE(*l);
// Returns the interrupt state from before; hand it back to _raw_spin_unlock_irqrestore.
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l) VX_ACQUIRE(*l);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags) VX_RELEASE(*l);
void _raw_spin_lock_bh(raw_spinlock_t *l) VX_ACQUIRE(*l);
void _raw_spin_unlock_bh(raw_spinlock_t *l) VX_RELEASE(*l);
// 1 when `addr` lies in the lock functions' text section.
int in_lock_functions(unsigned long addr);

#if defined(VOREX_NATIVE)
// The host fixtures keep no bottom-half state.
static inline int _raw_spin_trylock_bh(raw_spinlock_t *l) VX_TRY_ACQUIRE(1, *l) {
  return _raw_spin_trylock(l);
}
void _raw_spin_unlock(raw_spinlock_t *l) VX_RELEASE(*l);
void _raw_spin_unlock_irq(raw_spinlock_t *l) VX_RELEASE(*l);
bool raw_spin_is_locked(raw_spinlock_t *l);
#else
// Like _raw_spin_trylock with bottom halves disabled on success; on failure the bottom-half
// state is as before the call.
int _raw_spin_trylock_bh(raw_spinlock_t *l) VX_TRY_ACQUIRE(1, *l);
// The arch code works on the bare lock word; the analysis is told of the release.
static inline void _raw_spin_unlock(raw_spinlock_t *l) VX_RELEASE(*l) {
  arch_spin_unlock(&l->lock);
  vx_lock_word_dropped(l);
}
static inline void _raw_spin_unlock_irq(raw_spinlock_t *l) VX_RELEASE(*l) {
  _raw_spin_unlock(l);
  arch_local_irq_enable();
}
// Held while the two halves differ (the holder plus any waiters).
static inline bool raw_spin_is_locked(raw_spinlock_t *l) {
  u32 v = *(volatile u32 *)&l->lock;
  return (v >> 16) != (v & 0xffff);
}
#endif

// The spinlock_t forms forward to the raw lock inside. spin_raw names that raw lock as the
// spinlock_t itself, so the analysis tracks the name the code uses and checks these forwarders
// like any other code.
static inline raw_spinlock_t *spin_raw(spinlock_t *l) VX_RETURN_CAPABILITY(*l) { return &l->rlock; }
static inline void spin_lock(spinlock_t *l) VX_ACQUIRE(*l) { _raw_spin_lock(spin_raw(l)); }
static inline void spin_unlock(spinlock_t *l) VX_RELEASE(*l) { _raw_spin_unlock(spin_raw(l)); }
static inline int spin_trylock(spinlock_t *l) VX_TRY_ACQUIRE(1, *l) { return _raw_spin_trylock(spin_raw(l)); }
static inline void spin_lock_irq(spinlock_t *l) VX_ACQUIRE(*l) { _raw_spin_lock_irq(spin_raw(l)); }
static inline void spin_unlock_irq(spinlock_t *l) VX_RELEASE(*l) { _raw_spin_unlock_irq(spin_raw(l)); }
static inline unsigned long spin_lock_irqsave_raw(spinlock_t *l) VX_ACQUIRE(*l) { return _raw_spin_lock_irqsave(spin_raw(l)); }
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long f) VX_RELEASE(*l) { _raw_spin_unlock_irqrestore(spin_raw(l), f); }
static inline void spin_lock_bh(spinlock_t *l) VX_ACQUIRE(*l) { _raw_spin_lock_bh(spin_raw(l)); }
static inline void spin_unlock_bh(spinlock_t *l) VX_RELEASE(*l) { _raw_spin_unlock_bh(spin_raw(l)); }
static inline int spin_trylock_bh(spinlock_t *l) VX_TRY_ACQUIRE(1, *l) { return _raw_spin_trylock_bh(spin_raw(l)); }
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
#define spin_lock_irqsave(l, flags) ((flags) = spin_lock_irqsave_raw(l))
#define raw_spin_lock(l) _raw_spin_lock(l)
#define raw_spin_unlock(l) _raw_spin_unlock(l)
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define raw_spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)

// RAII guards; each can be released early with unlock().
class [[nodiscard]] VX_SCOPED_CAPABILITY spin_guard {
 public:
  explicit spin_guard(spinlock_t *l) VX_ACQUIRE(*l) : lock_(l) { spin_lock(l); }
  ~spin_guard() VX_RELEASE() { if (lock_) spin_unlock(lock_); }
  void unlock() VX_RELEASE() { spin_unlock(lock_); lock_ = nullptr; }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;
 private:
  spinlock_t *lock_;
};

class [[nodiscard]] VX_SCOPED_CAPABILITY spin_guard_irq {
 public:
  explicit spin_guard_irq(spinlock_t *l) VX_ACQUIRE(*l) : lock_(l) { spin_lock_irq(l); }
  ~spin_guard_irq() VX_RELEASE() { if (lock_) spin_unlock_irq(lock_); }
  void unlock() VX_RELEASE() { spin_unlock_irq(lock_); lock_ = nullptr; }
  spin_guard_irq(const spin_guard_irq &) = delete;
  spin_guard_irq &operator=(const spin_guard_irq &) = delete;
 private:
  spinlock_t *lock_;
};

class [[nodiscard]] VX_SCOPED_CAPABILITY spin_guard_bh {
 public:
  explicit spin_guard_bh(spinlock_t *l) VX_ACQUIRE(*l) : lock_(l) { spin_lock_bh(l); }
  ~spin_guard_bh() VX_RELEASE() { if (lock_) spin_unlock_bh(lock_); }
  void unlock() VX_RELEASE() { spin_unlock_bh(lock_); lock_ = nullptr; }
  spin_guard_bh(const spin_guard_bh &) = delete;
  spin_guard_bh &operator=(const spin_guard_bh &) = delete;
 private:
  spinlock_t *lock_;
};

class [[nodiscard]] VX_SCOPED_CAPABILITY spin_guard_irqsave {
 public:
  explicit spin_guard_irqsave(spinlock_t *l) VX_ACQUIRE(*l) : lock_(l), flags_(spin_lock_irqsave_raw(l)) {}
  ~spin_guard_irqsave() VX_RELEASE() { if (lock_) spin_unlock_irqrestore(lock_, flags_); }
  void unlock() VX_RELEASE() { spin_unlock_irqrestore(lock_, flags_); lock_ = nullptr; }
  spin_guard_irqsave(const spin_guard_irqsave &) = delete;
  spin_guard_irqsave &operator=(const spin_guard_irqsave &) = delete;
 private:
  spinlock_t *lock_;
  unsigned long flags_;
};
