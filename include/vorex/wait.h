// Wait queues: a task that must wait for a condition queues an entry, sets its sleeping state,
// re-tests the condition and calls the scheduler; whoever changes the condition wakes the queue.
#pragma once

#include <vorex/list.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);

struct wait_queue_head {
  spinlock_t lock;
  struct list_head task_list;
};
typedef struct wait_queue_head wait_queue_head_t;

#define WQ_FLAG_EXCLUSIVE 0x01u
#define WQ_FLAG_WOKEN 0x02u

struct wait_queue_entry {
  unsigned int flags;
  void *priv;  // the waiting task
  wait_queue_func_t func;
  struct list_head task_list;
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct lock_class_key;
void __init_waitqueue_head(struct wait_queue_head *q, const char *name, struct lock_class_key *key);
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)

int autoremove_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key);

// An entry for a plain wait by the current task, removed from the queue when woken.
#define DEFINE_WAIT(name)                                                                        \
  struct wait_queue_entry name = {0, current, autoremove_wake_function,                         \
                                  {&(name).task_list, &(name).task_list}}

void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, int state);
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry);

// Wakes the non-exclusive waiters whose state matches `mode` and at most nr exclusive ones.
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr, void *key);
#define wake_up(q) __wake_up((q), TASK_NORMAL, 1, nullptr)
