// Stand-ins for the sleeping locks, which are not built yet. Each goes when its real definition
// lands.
#include <vorex/mutex.h>
#include <vorex/rwsem.h>
#include <vorex/standin.h>

VX_STANDIN(kernel/locking) void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *) {
  lock->count.counter = 1;
  spin_lock_init(&lock->wait_lock);
  INIT_LIST_HEAD(&lock->wait_list);
}

// No scheduler to sleep in: a contended lock spins until it is free.
VX_STANDIN(kernel/locking) void mutex_lock(struct mutex *lock) {
  while (__atomic_exchange_n(&lock->count.counter, 0, __ATOMIC_ACQUIRE) != 1) barrier();
}
VX_STANDIN(kernel/locking) void mutex_unlock(struct mutex *lock) {
  __atomic_store_n(&lock->count.counter, 1, __ATOMIC_RELEASE);
}

// Read-write semaphores without a scheduler: a contended side spins until the other leaves.
VX_STANDIN(kernel/locking) void init_rwsem(struct rw_semaphore *sem) {
  sem->count = 0;
  raw_spin_lock_init(&sem->wait_lock);
  INIT_LIST_HEAD(&sem->wait_list);
}
VX_STANDIN(kernel/locking) void down_read(struct rw_semaphore *sem) {
  long c;
  do {
    while ((c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED)) < 0) barrier();
  } while (!__atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
}
VX_STANDIN(kernel/locking) void up_read(struct rw_semaphore *sem) {
  __atomic_fetch_sub(&sem->count, 1, __ATOMIC_RELEASE);
}
VX_STANDIN(kernel/locking) void down_write(struct rw_semaphore *sem) {
  long c = 0;
  while (!__atomic_compare_exchange_n(&sem->count, &c, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    c = 0;
    barrier();
  }
}
VX_STANDIN(kernel/locking) void up_write(struct rw_semaphore *sem) {
  __atomic_store_n(&sem->count, 0, __ATOMIC_RELEASE);
}
VX_STANDIN(kernel/locking) int mutex_trylock(struct mutex *lock) {
  return __atomic_exchange_n(&lock->count.counter, 0, __ATOMIC_ACQUIRE) == 1;
}
