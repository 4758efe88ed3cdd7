// The line-discipline semaphore: a reader/writer semaphore whose both sides take a time-out,
// which prefers a writer over readers that wait, and which grants waiting readers together.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>

struct lock_class_key;

struct ld_semaphore {
  atomic_t count;
  raw_spinlock_t wait_lock;
  unsigned int wait_readers VX_GUARDED_BY(wait_lock);
  struct list_head read_wait VX_GUARDED_BY(wait_lock);
  struct list_head write_wait VX_GUARDED_BY(wait_lock);
};

// The count: the low 16 bits count the active parties; each waiter, and the waiting part of a
// writer, adds the wait bias.
#define LDSEM_ACTIVE_MASK 0x0000FFFF
#define LDSEM_ACTIVE_BIAS 1
#define LDSEM_WAIT_BIAS (-0x10000)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

void __init_ldsem(struct ld_semaphore *sem, const char *name, struct lock_class_key *key);
#define init_ldsem(sem) __init_ldsem((sem), #sem, nullptr)

// 1 with the side held, 0 when `timeout` jiffies passed first (0x7FFFFFFF waits for ever).
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);
