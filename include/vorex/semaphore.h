// Counting semaphores: a spin lock, the number of further holders allowed and a FIFO of waiters.
// The record holds its final fields.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>

struct semaphore {
  spinlock_t lock;
  int count;
  struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {__SPIN_LOCK_UNLOCKED((name).lock), (n), {&(name).wait_list, &(name).wait_list}}

static inline void sema_init(struct semaphore *sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = val;
  INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem);
// 0 when taken, 1 when busy; never sleeps.
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
