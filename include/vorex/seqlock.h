// Sequence counts and sequence locks: lock-free readers retry when a writer ran meanwhile.
//
// A writer makes the count odd while it changes the data and even again afterwards; a reader
// samples the count (waiting while it is odd), reads, and retries when the count moved. The latch
// form keeps two copies so that a reader interrupted by, or running inside, the writer still
// finds a consistent one: readers use copy (count & 1).
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

typedef struct seqcount {
  u32 sequence;
} seqcount_t;

static inline u32 raw_read_seqcount(const seqcount_t *s) {
  u32 ret = READ_ONCE(s->sequence);
  smp_rmb();
  return ret;
}
static inline u32 read_seqcount_begin(const seqcount_t *s) {
  u32 ret;
  while ((ret = READ_ONCE(s->sequence)) & 1) barrier();
  smp_rmb();
  return ret;
}
static inline bool read_seqcount_retry(const seqcount_t *s, u32 start) {
  smp_rmb();
  return READ_ONCE(s->sequence) != start;
}
static inline void write_seqcount_begin(seqcount_t *s) {
  WRITE_ONCE(s->sequence, s->sequence + 1);
  smp_wmb();
}
static inline void write_seqcount_end(seqcount_t *s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 1);
}
// One step of a two-copy latch update: call, update copy 0, call, update copy 1.
static inline void raw_write_seqcount_latch(seqcount_t *s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 1);
  smp_wmb();
}

typedef struct seqlock {
  seqcount_t seqcount;
  spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) {{0}, __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline u32 read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
static inline bool read_seqretry(const seqlock_t *sl, u32 start) { return read_seqcount_retry(&sl->seqcount, start); }
static inline void write_seqlock(seqlock_t *sl) VX_ACQUIRE(sl->lock) {
  spin_lock(&sl->lock);
  write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock(seqlock_t *sl) VX_RELEASE(sl->lock) {
  write_seqcount_end(&sl->seqcount);
  spin_unlock(&sl->lock);
}
