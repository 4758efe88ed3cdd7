// Simple wait queues: tasks are woken directly, without callbacks, the last queued first.
#pragma once

#include <vorex/list.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>

// A queue's head: `lock` guards `task_list`, the list that the queued swait_queue entries are
// linked on.
struct swait_queue_head {
  raw_spinlock_t lock;
  struct list_head task_list;
};
// One waiter: the task to wake and its link in the head's list.
struct swait_queue {
  struct task_struct *task;
  struct list_head task_list;
};

// Declares a waiter for the current task whose link points to itself (an empty list node), so it
// starts on no queue.
#define DECLARE_SWAITQUEUE(name) struct swait_queue name = {current, {&(name).task_list, &(name).task_list}}

struct lock_class_key;
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key);
// Passes the head's expression text as its name and no lock class key.
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)
// True while at least one waiter is linked on the head's list.
static inline bool swait_active(struct swait_queue_head *q) { return !list_empty(&q->task_list); }

void prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait, int state);
// 0, or -ERESTARTSYS when a signal is pending for `state`.
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void swake_up(struct swait_queue_head *q);
void swake_up_locked(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
