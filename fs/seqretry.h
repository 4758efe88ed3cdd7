// Readers of a seqlock that try once without locks and, when a writer got in the way, once more
// holding the lock's spin lock, which keeps writers out but not other readers. `seq` starts at 0;
// an odd value means "this pass holds the lock".
#pragma once

#include <vorex/seqlock.h>

static inline void read_seqbegin_or_lock(seqlock_t *lock, unsigned int *seq) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (!(*seq & 1))
    *seq = read_seqbegin(lock);
  else
    spin_lock(&lock->lock);
}
static inline bool need_seqretry(seqlock_t *lock, unsigned int seq) {
  return !(seq & 1) && read_seqretry(lock, seq);
}
static inline void done_seqretry(seqlock_t *lock, unsigned int seq) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (seq & 1) spin_unlock(&lock->lock);
}
