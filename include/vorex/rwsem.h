// Read-write semaphores: many readers or one writer. Every operation takes the internal spin lock
// with interrupts saved and disabled (no atomic fast path). Readers are granted in batches in
// arrival order; a woken writer competes for the free lock.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct rw_semaphore {
  s32 activity VX_GUARDED_BY(wait_lock);  // 0 free, n > 0 held by n readers, -1 held by a writer
  spinlock_t wait_lock;
  struct list_head wait_list VX_GUARDED_BY(wait_lock);  // rwsem_waiter records, oldest first
};

#define __RWSEM_INITIALIZER(name) {0, __SPIN_LOCK_UNLOCKED(name.wait_lock), {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key;
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// 0, or -EINTR when SIGKILL is pending while it waits.
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem);
// 1 taken, 0 not; never sleep.
int down_read_trylock(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// Turns the caller's write hold into a read hold, granting the readers queued at the head.
void downgrade_write(struct rw_semaphore *sem);
// Whether any holder exists; 1 also when the wait lock is busy at that moment.
int rwsem_is_locked(struct rw_semaphore *sem);
