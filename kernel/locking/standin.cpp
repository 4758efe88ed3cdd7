// Stand-ins for the sleeping locks, which are not built yet. Each goes when its real definition
// lands.
#include <vorex/mutex.h>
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
