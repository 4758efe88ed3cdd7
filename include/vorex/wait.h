// Wait queues: a task that must wait for a condition queues an entry, sets its sleeping state,
// re-tests the condition and calls the scheduler; whoever changes the condition wakes the queue.
// Each entry carries its own wake callback, so one queue serves plain, auto-removing, woken-flag
// and keyed waits. Bit and atomic-counter waits share the zones' hashed queues.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned mode, int flags, void *key);

struct wait_queue_head {
  spinlock_t lock;
  // Non-exclusive entries at the head, exclusive ones at the tail.
  struct list_head task_list;
};
typedef struct wait_queue_head wait_queue_head_t;

#define WQ_FLAG_EXCLUSIVE 0x01u
#define WQ_FLAG_WOKEN 0x02u

struct wait_queue_entry {
  unsigned int flags;
  void *priv;  // the waiting task
  wait_queue_func_t func;
  struct list_head task_list;  // queued exactly when not empty
};
typedef struct wait_queue_entry wait_queue_entry_t;

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct wait_queue_head) == 12 && sizeof(struct wait_queue_entry) == 20);
static_assert(__builtin_offsetof(struct wait_queue_entry, task_list) == 12);
#endif

// The key of a bit or atomic-counter wait; bit -1 marks a counter.
struct wait_bit_key {
  void *flags;
  int bit_nr;
  unsigned long timeout;
};
struct wait_bit_queue {
  struct wait_bit_key key;
  struct wait_queue_entry wait;
};
#define WAIT_ATOMIC_T_BIT_NR (-1)

struct lock_class_key;
void __init_waitqueue_head(struct wait_queue_head *q, const char *name, struct lock_class_key *key);
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), {&(name).task_list, &(name).task_list}}
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

static inline void init_waitqueue_entry(struct wait_queue_entry *e, struct task_struct *p);
static inline void init_waitqueue_func_entry(struct wait_queue_entry *e, wait_queue_func_t func) {
  e->flags = 0;
  e->priv = nullptr;
  e->func = func;
}
// Tested without the lock: callers order it against their condition with their own barriers.
static inline bool waitqueue_active(struct wait_queue_head *q) { return !list_empty(&q->task_list); }

void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry);
void add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry);
void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *entry);
// Lock held by the caller.
static inline void __add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *e) { list_add(&e->task_list, &q->task_list); }
static inline void __add_wait_queue_tail(struct wait_queue_head *q, struct wait_queue_entry *e) {
  list_add_tail(&e->task_list, &q->task_list);
}
// An exclusive waiter at the head; the caller holds whatever lock guards the queue.
static inline void __add_wait_queue_exclusive(struct wait_queue_head *q, struct wait_queue_entry *e) {
  e->flags |= WQ_FLAG_EXCLUSIVE;
  __add_wait_queue(q, e);
}
static inline void __remove_wait_queue(struct wait_queue_head *, struct wait_queue_entry *e) { list_del(&e->task_list); }

void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, int state);
void prepare_to_wait_exclusive(struct wait_queue_head *q, struct wait_queue_entry *entry, int state);
// 0, or -ERESTARTSYS (entry not queued) when a signal is pending for `state`.
long prepare_to_wait_event(struct wait_queue_head *q, struct wait_queue_entry *entry, int state);
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *entry);
void abort_exclusive_wait(struct wait_queue_head *q, struct wait_queue_entry *entry, unsigned int mode, void *key);
// Sleeps unless the entry's woken flag is set; returns the time left.
long wait_woken(struct wait_queue_entry *entry, unsigned mode, long timeout);

int default_wake_function(struct wait_queue_entry *entry, unsigned mode, int wake_flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key);
int woken_wake_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key);
int wake_bit_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key);
int wake_atomic_t_function(struct wait_queue_entry *entry, unsigned mode, int sync, void *key);

#define WF_SYNC 0x01
// Walks the queue, lock held; exported for the code that holds the lock itself.
void __wake_up_common(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, int wake_flags, void *key);
// Wakes the non-exclusive waiters whose state matches `mode` and at most nr exclusive ones
// (0: all).
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr, void *key);
void __wake_up_locked(struct wait_queue_head *q, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *q, unsigned int mode, void *key);
void __wake_up_sync_key(struct wait_queue_head *q, unsigned int mode, int nr, void *key);
void __wake_up_sync(struct wait_queue_head *q, unsigned int mode, int nr);
#define wake_up(q) __wake_up((q), TASK_NORMAL, 1, nullptr)
#define wake_up_nr(q, nr) __wake_up((q), TASK_NORMAL, (nr), nullptr)
#define wake_up_all(q) __wake_up((q), TASK_NORMAL, 0, nullptr)
#define wake_up_locked(q) __wake_up_locked((q), TASK_NORMAL, 1)
#define wake_up_all_locked(q) __wake_up_locked((q), TASK_NORMAL, 0)
#define wake_up_interruptible(q) __wake_up((q), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(q) __wake_up((q), TASK_INTERRUPTIBLE, 0, nullptr)
// Wakes one interruptible sleeper, telling poll-table entries which events (a poll mask) came.
#define wake_up_interruptible_poll(q, events) __wake_up((q), TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(events))
#define wake_up_interruptible_sync(q) __wake_up_sync((q), TASK_INTERRUPTIBLE, 1)

// Bit waits: the queue that the waiters of `bit` of `word` share.
struct wait_queue_head *bit_waitqueue(void *word, int bit);
typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);
int __wait_on_bit(struct wait_queue_head *q, struct wait_bit_queue *wbq, wait_bit_action_f *action, unsigned mode);
int __wait_on_bit_lock(struct wait_queue_head *q, struct wait_bit_queue *wbq, wait_bit_action_f *action,
                       unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned mode);
void __wake_up_bit(struct wait_queue_head *q, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *counter);
int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) {(word), (bit), 0}
// An entry for a plain wait by the current task, removed from the queue when woken.
#define DEFINE_WAIT_FUNC(name, function)                                                        \
  struct wait_queue_entry name = {0, current, function, {&(name).task_list, &(name).task_list}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

static inline void init_waitqueue_entry(struct wait_queue_entry *e, struct task_struct *p) {
  e->flags = 0;
  e->priv = p;
  e->func = default_wake_function;
}
