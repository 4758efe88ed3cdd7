// Sleeping locks with priority inheritance.
//
// While a task waits for an rt_mutex, the owner runs at least at the waiter's priority, and the
// boost follows chains of owners that are themselves blocked on rt_mutexes. Waiters are served
// strictly by priority (equal ones in arrival order). The owner word holds the owning task with
// bit 0 set while waiters may exist, so that the fast paths (one compare-and-exchange) fail and
// the slow paths take the wait lock.
//
// Lock order: a lock's wait_lock before a task's pi_lock. The priority-inheritance futexes use
// the proxy operations, which block or unlock on behalf of another task.
#pragma once

#include <vorex/compiler.h>
#include <vorex/lock_assert.h>
#include <vorex/rbtree.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

struct rt_mutex {
  raw_spinlock_t wait_lock;
  struct rb_root waiters VX_GUARDED_BY(wait_lock);
  struct rb_node *waiters_leftmost VX_GUARDED_BY(wait_lock);
  // The owning task, bit 0 = has (or may have) waiters. 0 free; 1 free with waiters (being
  // handed to the top waiter). Changed by compare-and-exchange or under wait_lock.
  struct task_struct *owner;
};

// A task's record while it waits; lives on its stack.
struct rt_mutex_waiter {
  struct rb_node tree_entry;     // in lock->waiters
  struct rb_node pi_tree_entry;  // in the owner's pi_waiters
  struct task_struct *task;
  struct rt_mutex *lock;
  int prio;                      // the task's priority when queued or last re-queued
};

#define RT_MUTEX_HAS_WAITERS 1ul

#define __RT_MUTEX_INITIALIZER(name) \
  { __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), RB_ROOT, nullptr, nullptr }
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

// Limit of a priority-inheritance chain walk (/proc/sys/kernel/max_lock_depth).
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name);
static inline void rt_mutex_init(struct rt_mutex *lock) { __rt_mutex_init(lock, nullptr); }
// Warns when the lock is still held.
void rt_mutex_destroy(struct rt_mutex *lock);
static inline bool rt_mutex_is_locked(const struct rt_mutex *lock) { return READ_ONCE(lock->owner) != nullptr; }
// The owning task without the waiters bit (null while free).
static inline struct task_struct *rt_mutex_owner(const struct rt_mutex *lock) {
  return (struct task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}

// Takes the lock, sleeping uninterruptibly. A task that already holds it (or that would close a
// cycle of owners) never gets it: that is reported once and the task sleeps for good, as a
// deadlocked task does, rather than pretending to hold the lock twice.
void rt_mutex_lock(struct rt_mutex *lock);
// 0, -EINTR on a signal, or -EDEADLK when the caller already holds the lock or the chain walk
// found a cycle or went past max_lock_depth.
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
// As above, with `timeout` an absolute sleeper armed by the caller (or null): also -ETIMEDOUT.
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
// 1 when taken, 0 when not; refused (0, one warning) in hard-interrupt, NMI or softirq context.
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
// Hands the lock to the top waiter (if any) and drops the boost it gave the caller.
void rt_mutex_unlock(struct rt_mutex *lock);

// ---- For the priority-inheritance futexes ----
// The lock without a fast path, with full deadlock detection.
[[nodiscard]] int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
// Unlocks; 1 when the caller must wake `wake_q` and then recompute its own priority
// (rt_mutex_adjust_prio), 0 when nothing is left to do.
[[nodiscard]] bool rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q);
// Initialises the lock as held by `owner`.
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *owner);
// Clears the owner on its behalf, keeping the waiters bit.
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *owner);
// Queues `task` as a waiter: 1 when it took the lock at once, 0 queued, -EDEADLK.
[[nodiscard]] int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
                                            struct task_struct *task);
// The current task waits for the waiter queued on its behalf: 0, -EINTR or -ETIMEDOUT.
[[nodiscard]] int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
                                             struct rt_mutex_waiter *waiter);
// The top waiter's task, or null.
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);

// ---- For the scheduler ----
// min(normal prio, prio of the top PI waiter).
int rt_mutex_getprio(struct task_struct *task);
// min(newprio, current prio of the top PI waiter's task).
int rt_mutex_get_effective_prio(struct task_struct *task, int newprio);
// The top PI waiter's task, or null.
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
// Recomputes the task's boost under its pi_lock.
void rt_mutex_adjust_prio(struct task_struct *task);
// Re-runs the chain walk after the scheduler changed a blocked task's priority.
void rt_mutex_adjust_pi(struct task_struct *task);
// Sets the effective priority lent by priority inheritance (moves the task between classes).
void rt_mutex_setprio(struct task_struct *p, int prio);

static inline void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter) {
  RB_CLEAR_NODE(&waiter->tree_entry);
  RB_CLEAR_NODE(&waiter->pi_tree_entry);
  waiter->task = nullptr;
  waiter->lock = nullptr;
  waiter->prio = 0;
}
