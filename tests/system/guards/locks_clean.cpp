// The lock-annotation check's clean case: the guarded field is read with its lock held.
#include <vorex/spinlock.h>

struct counter {
  spinlock_t lock;
  int value VX_GUARDED_BY(lock);
};

int counter_read_locked(struct counter *c) VX_REQUIRES(c->lock) { return c->value; }
