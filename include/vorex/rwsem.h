// Read-write semaphores: many readers or one writer, sleeping while the other side holds it.
// The record holds only the fields used so far.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>

struct rw_semaphore {
  long count;  // 0 free, > 0 readers, -1 a writer
  raw_spinlock_t wait_lock;
  struct list_head wait_list;
};

#define __RWSEM_INITIALIZER(name) {0, __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), {&(name).wait_list, &(name).wait_list}}

void init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
