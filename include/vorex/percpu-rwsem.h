// Per-CPU read-write semaphores: readers count themselves on their own CPU while no writer is
// about; a writer switches them to a shared slow path (rcu_sync) and waits for those inside.
#pragma once

#include <vorex/atomic.h>
#include <vorex/rcu_sync.h>
#include <vorex/rwsem.h>
#include <vorex/wait.h>

struct percpu_rw_semaphore {
  struct rcu_sync rss;                   // sched flavour; idle while no writer is active or pending
  int *fast_read_ctr;  // per-CPU; one CPU's count may be negative, only the sum counts
  struct rw_semaphore rw_sem;            // the writer's; slow readers take it for reading briefly
  atomic_t slow_read_ctr;                // readers counted while a writer is about
  wait_queue_head_t write_waitq;
};

struct lock_class_key;
// 0 or -ENOMEM.
int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
// Frees the counters; a second call does nothing.
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);

// May sleep (slow path only).
void percpu_down_read(struct percpu_rw_semaphore *sem);
// 1 taken, 0 not; never sleeps.
int percpu_down_read_trylock(struct percpu_rw_semaphore *sem);
void percpu_up_read(struct percpu_rw_semaphore *sem);
// Sleeps uninterruptibly until every reader is out.
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
