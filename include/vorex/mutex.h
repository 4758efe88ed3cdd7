// Sleeping locks for task context. The record holds only the fields used so far, in their final
// order.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>

struct mutex {
  atomic_t count;  // 1 free, 0 held, negative: held with waiters
  spinlock_t wait_lock;
  struct list_head wait_list;
};

struct lock_class_key;
// Count 1, wait lock unlocked, no waiters; the name and key are not kept.
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(mutex) __mutex_init((mutex), #mutex, nullptr)

void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

#define __MUTEX_INITIALIZER(name) {{1}, __SPIN_LOCK_UNLOCKED(name.wait_lock), LIST_HEAD_INIT(name.wait_list)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
// 1 when the lock was taken, 0 when it is held.
int mutex_trylock(struct mutex *lock);
