// Planted fault for the lock-annotation check: a guarded field read without its lock.
#include <vorex/spinlock.h>

struct counter {
  spinlock_t lock;
  int value VX_GUARDED_BY(lock);
};

int counter_read_locked(struct counter *c) VX_REQUIRES(c->lock) { return c->value; }
int counter_read_unlocked(struct counter *c) { return c->value; }
