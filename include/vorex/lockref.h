// A spin lock and a reference count kept together. Every operation takes the lock (there is
// no lock-free fast path in this configuration). A count of -128 marks the object dead: it is
// on its way out and must not gain references.
#pragma once

#include <vorex/spinlock.h>
#include <vorex/types.h>

struct lockref {
  spinlock_t lock;
  int count VX_GUARDED_BY(lock);
};
static_assert(__builtin_offsetof(struct lockref, count) == 4 && sizeof(struct lockref) == 8);

#define LOCKREF_DEAD_COUNT (-128)

void lockref_get(struct lockref *lockref);
// 1 when the count was positive and is now one higher, else 0.
int lockref_get_not_zero(struct lockref *lockref);
// 1 when the object was not dead (count >= 0) and is now one higher, else 0.
int lockref_get_not_dead(struct lockref *lockref);
// 1 after taking a reference of a positive count; 0 with the lock HELD when the count is <= 0.
int lockref_get_or_lock(struct lockref *lockref) VX_TRY_ACQUIRE(0, lockref->lock);
// 1 after dropping a reference from a count above 1; 0 with the lock HELD when it is <= 1.
int lockref_put_or_lock(struct lockref *lockref) VX_TRY_ACQUIRE(0, lockref->lock);
// Always -1: nothing can be done without the lock here, so callers take the locked path.
int lockref_put_return(struct lockref *lockref);
// The caller holds the lock.
void lockref_mark_dead(struct lockref *lockref) VX_REQUIRES(lockref->lock);

static inline bool __lockref_is_dead(const struct lockref *l) VX_REQUIRES(l->lock) { return l->count < 0; }
