// Wait queues: a lock and a list of waiting entries. Only the head and its initialisation are
// here so far; the zones' hashed wait tables are built from them at boot.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>

struct wait_queue_head {
  spinlock_t lock;
  struct list_head task_list;
};
typedef struct wait_queue_head wait_queue_head_t;

// The name and class key are for lock debugging, which this system does not keep.
static inline void __init_waitqueue_head(struct wait_queue_head *q, const char *, void *) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)
