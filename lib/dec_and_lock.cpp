// Drop a reference, taking the lock only for the last one.
#include <vorex/atomic.h>

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) {
  // Not the last reference: drop it without the lock. A value that changed under us is
  // re-read and retried.
  int c = atomic_read(atomic);
  while (c != 1) {
    int old = atomic_cmpxchg(atomic, c, (int)((unsigned)c - 1));
    if (old == c) return 0;
    c = old;
  }

  // Possibly the last one: the count reaches 0 only under the lock, so a lookup under the
  // lock never finds an object on its way out.
  spin_lock(lock);
  if (atomic_dec_and_test(atomic)) return 1;
  spin_unlock(lock);
  return 0;
}
