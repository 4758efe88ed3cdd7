// Sleeping locks with priority inheritance: the owner word, the waiter trees, boosting along
// chains of blocked owners, and the proxy operations of the priority-inheritance futexes.
//
// Lock order: a lock's wait_lock, then a task's pi_lock. The chain walk holds at most one of
// each at a time, drops both between steps, and keeps a reference on the task it is looking at
// so that it cannot vanish meanwhile.
#include <asm/cmpxchg.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rtmutex.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>

#include "../sched/sched.h"

int max_lock_depth = 1024;

namespace {

enum rtmutex_chainwalk { RT_MUTEX_MIN_CHAINWALK, RT_MUTEX_FULL_CHAINWALK };

inline unsigned long owner_word(const struct rt_mutex *lock) { return (unsigned long)READ_ONCE(lock->owner); }
inline void set_owner_word(struct rt_mutex *lock, unsigned long v) { WRITE_ONCE(lock->owner, (struct task_struct *)v); }

inline bool rt_mutex_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *nw) {
  return __cmpxchg_u32((volatile u32 *)&lock->owner, (u32)(unsigned long)old, (u32)(unsigned long)nw) ==
         (u32)(unsigned long)old;
}

inline bool rt_mutex_has_waiters(struct rt_mutex *lock) VX_REQUIRES(lock->wait_lock) {
  return !RB_EMPTY_ROOT(&lock->waiters);
}

inline struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock) VX_REQUIRES(lock->wait_lock) {
  struct rb_node *n = lock->waiters_leftmost;
  return n ? container_of(n, struct rt_mutex_waiter, tree_entry) : nullptr;
}

inline bool task_has_pi_waiters(struct task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters); }

inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p) {
  return container_of(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

inline struct rt_mutex *task_blocked_on_lock(struct task_struct *p) {
  return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

// The owner with the waiters bit when the lock has waiters.
void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner) VX_REQUIRES(lock->wait_lock) {
  unsigned long val = (unsigned long)owner;
  if (rt_mutex_has_waiters(lock)) val |= RT_MUTEX_HAS_WAITERS;
  set_owner_word(lock, val);
}

inline void clear_rt_mutex_waiters(struct rt_mutex *lock) VX_REQUIRES(lock->wait_lock) {
  set_owner_word(lock, owner_word(lock) & ~RT_MUTEX_HAS_WAITERS);
}

inline void fixup_rt_mutex_waiters(struct rt_mutex *lock) VX_REQUIRES(lock->wait_lock) {
  if (!rt_mutex_has_waiters(lock)) clear_rt_mutex_waiters(lock);
}

// Sets the waiters bit so that a concurrent fast-path unlock fails and comes to the slow path.
void mark_rt_mutex_waiters(struct rt_mutex *lock) VX_REQUIRES(lock->wait_lock) {
  u32 old, seen = (u32)owner_word(lock);
  do {
    old = seen;
    seen = __cmpxchg_u32((volatile u32 *)&lock->owner, old, old | RT_MUTEX_HAS_WAITERS);
  } while (seen != old);
}

// Priority order of both trees: a lower prio first; two deadline tasks by their deadline; equal
// waiters keep their arrival order.
bool rt_mutex_waiter_less(const struct rt_mutex_waiter *left, const struct rt_mutex_waiter *right) {
  if (left->prio < right->prio) return true;
  if (dl_prio(left->prio) && dl_prio(right->prio))
    return (s64)(left->task->dl.deadline - right->task->dl.deadline) < 0;
  return false;
}

void waiter_tree_insert(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node,
                        struct rt_mutex_waiter *waiter, size_t offset) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;
  bool is_leftmost = true;
  while (*link) {
    parent = *link;
    const struct rt_mutex_waiter *entry = (const struct rt_mutex_waiter *)((char *)parent - offset);
    if (rt_mutex_waiter_less(waiter, entry)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      is_leftmost = false;
    }
  }
  if (is_leftmost) *leftmost = node;
  rb_link_node(node, parent, link);
  rb_insert_color(node, root);
}

void waiter_tree_erase(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node) {
  if (RB_EMPTY_NODE(node)) return;
  if (*leftmost == node) *leftmost = rb_next(node);
  rb_erase(node, root);
  RB_CLEAR_NODE(node);
}

void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) VX_REQUIRES(lock->wait_lock) {
  waiter_tree_insert(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry, waiter,
                     offsetof(struct rt_mutex_waiter, tree_entry));
}
void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) VX_REQUIRES(lock->wait_lock) {
  waiter_tree_erase(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry);
}
// The task's pi_lock is held.
void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter) {
  waiter_tree_insert(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry, waiter,
                     offsetof(struct rt_mutex_waiter, pi_tree_entry));
}
void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter) {
  waiter_tree_erase(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry);
}

// Recomputes the task's effective priority from its top PI waiter; the task's pi_lock is held.
void __rt_mutex_adjust_prio(struct task_struct *task) {
  int prio = rt_mutex_getprio(task);
  if (task->prio != prio || dl_prio(prio)) rt_mutex_setprio(task, prio);
}

// Walks the chain of owners from `task` (one reference held, dropped here), re-queuing waiters
// at their task's new priority and boosting or de-boosting each owner on the way. In full mode
// it also looks for a cycle. 0, or -EDEADLK for a cycle or a chain longer than max_lock_depth.
int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
                               struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
                               struct rt_mutex_waiter *orig_waiter,
                               struct task_struct *top_task) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter, *prerequeue_top_waiter;
  struct rt_mutex *lock;
  const bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
  unsigned long flags;
  int ret = 0, depth = 0;
  bool requeue = true;
  static int prev_max;

again:
  if (++depth > max_lock_depth) {
    if (prev_max != max_lock_depth) {
      prev_max = max_lock_depth;
      printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
             task_pid_nr(top_task));
    }
    put_task_struct(task);
    return -EDEADLK;
  }
retry:
  raw_spin_lock_irqsave(&task->pi_lock, flags);
  waiter = task->pi_blocked_on;
  // The task stopped waiting, the starting lock was released, or the task now waits elsewhere:
  // whoever changed that has done the adjustment.
  if (!waiter) goto out_unlock_pi;
  if (orig_waiter && !rt_mutex_owner(orig_lock)) goto out_unlock_pi;
  if (next_lock != waiter->lock) goto out_unlock_pi;
  if (top_waiter) {
    if (!task_has_pi_waiters(task)) goto out_unlock_pi;
    if (top_waiter != task_top_pi_waiter(task)) {
      if (!detect_deadlock) goto out_unlock_pi;
      requeue = false;
    }
  }
  if (waiter->prio == task->prio) {
    if (!detect_deadlock) goto out_unlock_pi;
    requeue = false;
  }
  lock = waiter->lock;
  // The wait lock comes before the pi_lock: try it, and start over when it is busy.
  if (!_raw_spin_trylock(&lock->wait_lock)) {
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    cpu_relax();
    goto retry;
  }
  if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
    raw_spin_unlock(&lock->wait_lock);
    ret = -EDEADLK;
    goto out_unlock_pi;
  }
  if (!requeue) {
    raw_spin_unlock(&task->pi_lock);
    put_task_struct(task);
    if (!rt_mutex_owner(lock)) {
      raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
      return 0;
    }
    task = get_task_struct(rt_mutex_owner(lock));
    raw_spin_lock(&task->pi_lock);
    next_lock = task_blocked_on_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    raw_spin_unlock(&task->pi_lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (!next_lock) goto out_put_task;
    goto again;
  }

  prerequeue_top_waiter = rt_mutex_top_waiter(lock);
  rt_mutex_dequeue(lock, waiter);
  waiter->prio = task->prio;
  rt_mutex_enqueue(lock, waiter);
  raw_spin_unlock(&task->pi_lock);
  put_task_struct(task);

  if (!rt_mutex_owner(lock)) {
    // Being handed over: a new top waiter must be the one to take it.
    if (prerequeue_top_waiter != rt_mutex_top_waiter(lock)) wake_up_process(rt_mutex_top_waiter(lock)->task);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return 0;
  }

  task = get_task_struct(rt_mutex_owner(lock));
  raw_spin_lock(&task->pi_lock);
  if (waiter == rt_mutex_top_waiter(lock)) {
    // The re-queued waiter became the top one: it boosts the owner.
    rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
    rt_mutex_enqueue_pi(task, waiter);
    __rt_mutex_adjust_prio(task);
  } else if (prerequeue_top_waiter == waiter) {
    // It was the top one and is no longer: the new top waiter takes its place.
    rt_mutex_dequeue_pi(task, waiter);
    waiter = rt_mutex_top_waiter(lock);
    rt_mutex_enqueue_pi(task, waiter);
    __rt_mutex_adjust_prio(task);
  }
  next_lock = task_blocked_on_lock(task);
  top_waiter = rt_mutex_top_waiter(lock);
  raw_spin_unlock(&task->pi_lock);
  raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
  if (!next_lock) goto out_put_task;
  if (!detect_deadlock && waiter != top_waiter) goto out_put_task;
  goto again;

out_unlock_pi:
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
  put_task_struct(task);
  return ret;
}

// Takes the lock for `task` when it may: free, and `waiter` (if given) is the top waiter, or
// without a waiter the task outranks every waiter. The wait lock is held.
int try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
    VX_REQUIRES(lock->wait_lock) {
  mark_rt_mutex_waiters(lock);
  if (rt_mutex_owner(lock)) return 0;
  if (waiter) {
    if (waiter != rt_mutex_top_waiter(lock)) return 0;
    rt_mutex_dequeue(lock, waiter);
  } else if (rt_mutex_has_waiters(lock)) {
    if (task->prio >= rt_mutex_top_waiter(lock)->prio) return 0;
  } else {
    rt_mutex_set_owner(lock, task);
    return 1;
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&task->pi_lock, flags);
  task->pi_blocked_on = nullptr;
  if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
  rt_mutex_set_owner(lock, task);
  return 1;
}

// Queues `waiter` for `task` and boosts the owner; a walk of the chain beyond the owner runs
// with the wait lock dropped. 0 or -EDEADLK.
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
                            enum rtmutex_chainwalk chwalk) VX_REQUIRES(lock->wait_lock) {
  struct task_struct *owner = rt_mutex_owner(lock);
  struct rt_mutex_waiter *top_waiter = waiter;
  unsigned long flags;
  if (owner == task) return -EDEADLK;

  raw_spin_lock_irqsave(&task->pi_lock, flags);
  __rt_mutex_adjust_prio(task);
  waiter->task = task;
  waiter->lock = lock;
  waiter->prio = task->prio;
  if (rt_mutex_has_waiters(lock)) top_waiter = rt_mutex_top_waiter(lock);
  rt_mutex_enqueue(lock, waiter);
  task->pi_blocked_on = waiter;
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
  if (!owner) return 0;

  bool chain_walk = false;
  raw_spin_lock_irqsave(&owner->pi_lock, flags);
  if (waiter == rt_mutex_top_waiter(lock)) {
    rt_mutex_dequeue_pi(owner, top_waiter);
    rt_mutex_enqueue_pi(owner, waiter);
    __rt_mutex_adjust_prio(owner);
    if (owner->pi_blocked_on) chain_walk = true;
  } else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
    chain_walk = true;
  }
  struct rt_mutex *next_lock = task_blocked_on_lock(owner);
  raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
  if (!chain_walk || !next_lock) return 0;

  get_task_struct(owner);
  _raw_spin_unlock_irq(&lock->wait_lock);
  int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
  _raw_spin_lock_irq(&lock->wait_lock);
  return res;
}

// Takes the waiter out of the lock's tree (the wait lock is held) and undoes the boost it gave.
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) VX_REQUIRES(lock->wait_lock) {
  bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
  struct task_struct *owner = rt_mutex_owner(lock), *task = waiter->task ? waiter->task : current;
  unsigned long flags;

  raw_spin_lock_irqsave(&task->pi_lock, flags);
  rt_mutex_dequeue(lock, waiter);
  task->pi_blocked_on = nullptr;
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
  if (!owner || !is_top_waiter) return;

  raw_spin_lock_irqsave(&owner->pi_lock, flags);
  rt_mutex_dequeue_pi(owner, waiter);
  if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
  __rt_mutex_adjust_prio(owner);
  struct rt_mutex *next_lock = task_blocked_on_lock(owner);
  raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
  if (!next_lock) return;

  get_task_struct(owner);
  _raw_spin_unlock_irq(&lock->wait_lock);
  (void)rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, task);
  _raw_spin_lock_irq(&lock->wait_lock);
}

// The sleep of a queued waiter until it takes the lock; with TASK_INTERRUPTIBLE a signal ends it
// with -EINTR and an expired timeout with -ETIMEDOUT (the timeout wins).
int __rt_mutex_slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
                        struct rt_mutex_waiter *waiter) VX_REQUIRES(lock->wait_lock) {
  int ret = 0;
  for (;;) {
    if (try_to_take_rt_mutex(lock, current, waiter)) break;
    if (state == TASK_INTERRUPTIBLE) {
      if (timeout && !timeout->task) ret = -ETIMEDOUT;
      else if (signal_pending(current)) ret = -EINTR;
      if (ret) break;
    }
    _raw_spin_unlock_irq(&lock->wait_lock);
    schedule();
    _raw_spin_lock_irq(&lock->wait_lock);
    set_current_state(state);
  }
  __set_current_state(TASK_RUNNING);
  return ret;
}

int rt_mutex_slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
                      enum rtmutex_chainwalk chwalk) {
  struct rt_mutex_waiter waiter;
  rt_mutex_init_waiter(&waiter);
  unsigned long flags;
  raw_spin_lock_irqsave(&lock->wait_lock, flags);
  if (try_to_take_rt_mutex(lock, current, nullptr)) {
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    return 0;
  }
  set_current_state(state);
  if (timeout) hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  int ret = task_blocks_on_rt_mutex(lock, &waiter, current, chwalk);
  if (!ret) ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
  if (ret) {
    __set_current_state(TASK_RUNNING);
    if (rt_mutex_has_waiters(lock)) remove_waiter(lock, &waiter);
  }
  // The last waiter may have left by time-out or signal: the next unlock is a fast one again.
  fixup_rt_mutex_waiters(lock);
  raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
  if (timeout) hrtimer_cancel(&timeout->timer);
  return ret;
}

// Hands the lock to the top waiter: it leaves the caller's PI tree, the owner word becomes 1 (free
// with waiters, so nobody below the top waiter can take it first) and its task goes on wake_q.
void mark_wakeup_next_waiter(struct wake_q_head *wake_q, struct rt_mutex *lock) VX_REQUIRES(lock->wait_lock) {
  unsigned long flags;
  raw_spin_lock_irqsave(&current->pi_lock, flags);
  struct rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
  rt_mutex_dequeue_pi(current, waiter);
  set_owner_word(lock, RT_MUTEX_HAS_WAITERS);
  raw_spin_unlock_irqrestore(&current->pi_lock, flags);
  wake_q_add(wake_q, waiter->task);
}

bool rt_mutex_slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q) {
  unsigned long flags;
  raw_spin_lock_irqsave(&lock->wait_lock, flags);
  while (!rt_mutex_has_waiters(lock)) {
    // No waiter: drop the bit and leave by the fast path, unless a waiter sets it again first.
    clear_rt_mutex_waiters(lock);
    raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (rt_mutex_cmpxchg(lock, current, nullptr)) return false;
    raw_spin_lock_irqsave(&lock->wait_lock, flags);
  }
  mark_wakeup_next_waiter(wake_q, lock);
  raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
  return true;
}

int rt_mutex_slowtrylock(struct rt_mutex *lock) {
  if (rt_mutex_owner(lock)) return 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&lock->wait_lock, flags);
  int ret = try_to_take_rt_mutex(lock, current, nullptr);
  fixup_rt_mutex_waiters(lock);
  raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
  return ret;
}

int rt_mutex_fastlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout) {
  if (rt_mutex_cmpxchg(lock, nullptr, current)) return 0;
  return rt_mutex_slowlock(lock, state, timeout, RT_MUTEX_MIN_CHAINWALK);
}

}  // namespace

void __rt_mutex_init(struct rt_mutex *lock, const char *) VX_NO_THREAD_SAFETY_ANALYSIS {
  raw_spin_lock_init(&lock->wait_lock);
  lock->owner = nullptr;
  lock->waiters = RB_ROOT;
  lock->waiters_leftmost = nullptr;
}

void rt_mutex_destroy(struct rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }

void rt_mutex_lock(struct rt_mutex *lock) {
  if (rt_mutex_fastlock(lock, TASK_UNINTERRUPTIBLE, nullptr) == 0) return;
  // The lock can never come: the caller already holds it, or waits in a cycle of owners. Say
  // so once and sleep for good, as a deadlocked task would, instead of returning without it.
  static bool warned;
  if (!warned) {
    warned = true;
    WARN(true, "rt_mutex deadlock: %s (%d) waits for a lock it can never get\n", current->comm,
         task_pid_nr(current));
  }
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock) { return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, nullptr); }

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout) {
  return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, timeout);
}

int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout) {
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_FULL_CHAINWALK);
}

int rt_mutex_trylock(struct rt_mutex *lock) {
  if (WARN_ON_ONCE(in_irq() || in_nmi() || in_serving_softirq())) return 0;
  if (rt_mutex_cmpxchg(lock, nullptr, current)) return 1;
  return rt_mutex_slowtrylock(lock);
}

void rt_mutex_unlock(struct rt_mutex *lock) {
  if (rt_mutex_cmpxchg(lock, current, nullptr)) return;
  DEFINE_WAKE_Q(wake_q);
  bool deboost = rt_mutex_slowunlock(lock, &wake_q);
  wake_up_q(&wake_q);
  if (deboost) rt_mutex_adjust_prio(current);
}

bool rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q) {
  if (rt_mutex_cmpxchg(lock, current, nullptr)) return false;
  return rt_mutex_slowunlock(lock, wake_q);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *owner) {
  __rt_mutex_init(lock, nullptr);
  set_owner_word(lock, (unsigned long)owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *) {
  set_owner_word(lock, owner_word(lock) & RT_MUTEX_HAS_WAITERS);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task) {
  _raw_spin_lock_irq(&lock->wait_lock);
  if (try_to_take_rt_mutex(lock, task, nullptr)) {
    _raw_spin_unlock_irq(&lock->wait_lock);
    return 1;
  }
  int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
  // The owner went away meanwhile: the waiter stays queued and takes the lock when it runs.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  if (ret) remove_waiter(lock, waiter);
  _raw_spin_unlock_irq(&lock->wait_lock);
  return ret;
}

int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter) {
  _raw_spin_lock_irq(&lock->wait_lock);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
  if (ret) remove_waiter(lock, waiter);
  fixup_rt_mutex_waiters(lock);
  _raw_spin_unlock_irq(&lock->wait_lock);
  return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock) VX_NO_THREAD_SAFETY_ANALYSIS {
  // Read under no lock: the caller holds what keeps the waiter in place (the futex bucket).
  struct rb_node *n = READ_ONCE(lock->waiters_leftmost);
  return n ? container_of(n, struct rt_mutex_waiter, tree_entry)->task : nullptr;
}

int rt_mutex_getprio(struct task_struct *task) {
  if (!task_has_pi_waiters(task)) return task->normal_prio;
  int top = task_top_pi_waiter(task)->prio;
  return top < task->normal_prio ? top : task->normal_prio;
}

int rt_mutex_get_effective_prio(struct task_struct *task, int newprio) {
  if (!task_has_pi_waiters(task)) return newprio;
  int top = task_top_pi_waiter(task)->task->prio;
  return top <= newprio ? top : newprio;
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task) {
  if (!task_has_pi_waiters(task)) return nullptr;
  return task_top_pi_waiter(task)->task;
}

void rt_mutex_adjust_prio(struct task_struct *task) {
  unsigned long flags;
  raw_spin_lock_irqsave(&task->pi_lock, flags);
  __rt_mutex_adjust_prio(task);
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
}

void rt_mutex_adjust_pi(struct task_struct *task) {
  unsigned long flags;
  raw_spin_lock_irqsave(&task->pi_lock, flags);
  struct rt_mutex_waiter *waiter = task->pi_blocked_on;
  if (!waiter || (waiter->prio == task->prio && !dl_prio(task->prio))) {
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    return;
  }
  struct rt_mutex *next_lock = waiter->lock;
  raw_spin_unlock_irqrestore(&task->pi_lock, flags);
  get_task_struct(task);
  (void)rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}
