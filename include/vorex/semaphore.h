// Counting semaphores: a spin lock, a count and a FIFO of waiters. `up` may be called from any
// context; a released unit passes straight to the oldest waiter.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>

struct task_struct;

struct semaphore {
  spinlock_t lock;  // always taken with interrupts saved and disabled
  int count VX_GUARDED_BY(lock);  // further holders allowed; never negative
  struct list_head wait_list VX_GUARDED_BY(lock);
};

#define __SEMAPHORE_INITIALIZER(name, n) {__SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

// Not yet shared, so set up as a whole, without the lock.
static inline void sema_init(struct semaphore *sem, int val) { *sem = __SEMAPHORE_INITIALIZER((*sem), val); }

// May sleep (all but down_trylock and up).
void down(struct semaphore *sem);
[[nodiscard]] int down_interruptible(struct semaphore *sem);  // 0 or -EINTR
[[nodiscard]] int down_killable(struct semaphore *sem);       // 0 or -EINTR on SIGKILL
[[nodiscard]] int down_timeout(struct semaphore *sem, long jiffies);  // 0 or -ETIME
// 0 taken, 1 busy (the inverted sense); never sleeps.
[[nodiscard]] int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
