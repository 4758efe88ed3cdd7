// Reference counts that share a record with their spin lock. Every operation takes the lock.
#include <vorex/bug.h>
#include <vorex/lockref.h>

void lockref_get(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  lockref->count++;
}

int lockref_get_not_zero(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  if (lockref->count <= 0) return 0;
  lockref->count++;
  return 1;
}

int lockref_get_not_dead(struct lockref *lockref) {
  spin_guard g(&lockref->lock);
  if (lockref->count < 0) return 0;
  lockref->count++;
  return 1;
}

int lockref_get_or_lock(struct lockref *lockref) {
  spin_lock(&lockref->lock);
  if (lockref->count <= 0) return 0;  // the caller continues under the lock
  lockref->count++;
  spin_unlock(&lockref->lock);
  return 1;
}

int lockref_put_or_lock(struct lockref *lockref) {
  spin_lock(&lockref->lock);
  if (lockref->count <= 1) return 0;  // the caller continues under the lock
  lockref->count--;
  spin_unlock(&lockref->lock);
  return 1;
}

int lockref_put_return(struct lockref *) { return -1; }

namespace {

// A ticket lock is held while the ticket being served (low half) differs from the next ticket
// to hand out (high half).
bool ticket_lock_held(const spinlock_t *lock) {
  u32 word = READ_ONCE(lock->rlock.lock);
  return (word & 0xffff) != (word >> 16);
}

}  // namespace

void lockref_mark_dead(struct lockref *lockref) {
  // Marking without the lock would race with a concurrent get: report the caller's mistake and
  // leave the count alone rather than corrupt it.
  if (WARN(!ticket_lock_held(&lockref->lock), "lockref_mark_dead without the lock held\n")) return;
  lockref->count = LOCKREF_DEAD_COUNT;
}
