// Priority-inheritance futexes, requeue to a PI futex, and the robust lists.
//
// A PI futex word holds its owner's thread id. The first waiter that finds it owned attaches a
// PI state to the owner: a kernel rt-mutex, locked on the owner's behalf, on which the waiters
// sleep and through which they boost it. At unlock the kernel writes the top waiter's thread id
// into the word and hands it the rt-mutex.
//
// Lock order: a futex bucket lock, then an rt-mutex's wait lock, then a task's pi_lock (the old
// owner's before the new owner's, each taken alone when a state moves).
#include <asm/futex.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/ptrace.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>

#include "futex_internal.h"

// ---- PI states ----

int refill_pi_state_cache() {
  if (likely(current->pi_state_cache)) return 0;
  struct futex_pi_state *pi_state = (struct futex_pi_state *)kzalloc(sizeof(*pi_state), GFP_KERNEL);
  if (!pi_state) return -ENOMEM;
  INIT_LIST_HEAD(&pi_state->list);
  atomic_set(&pi_state->refcount, 1);
  pi_state->key = FUTEX_KEY_INIT;
  current->pi_state_cache = pi_state;
  return 0;
}

namespace {

struct futex_pi_state *alloc_pi_state() {
  struct futex_pi_state *pi_state = current->pi_state_cache;
  WARN_ON(!pi_state);
  current->pi_state_cache = nullptr;
  return pi_state;
}

struct task_struct *futex_find_get_task(pid_t pid) {
  rcu_read_lock();
  struct task_struct *p = find_task_by_vpid(pid);
  if (p) get_task_struct(p);
  rcu_read_unlock();
  return p;
}

}  // namespace

void get_pi_state(struct futex_pi_state *pi_state) { WARN_ON_ONCE(!atomic_inc_not_zero(&pi_state->refcount)); }

void put_pi_state(struct futex_pi_state *pi_state) {
  if (!pi_state) return;
  if (!atomic_dec_and_test(&pi_state->refcount)) return;
  // The last reference: the owner (if any) stops holding the futex's rt-mutex.
  if (pi_state->owner) {
    unsigned long flags;
    raw_spin_lock_irqsave(&pi_state->owner->pi_lock, flags);
    list_del_init(&pi_state->list);
    raw_spin_unlock_irqrestore(&pi_state->owner->pi_lock, flags);
    rt_mutex_proxy_unlock(&pi_state->pi_mutex, pi_state->owner);
  }
  if (current->pi_state_cache) {
    kfree(pi_state);
  } else {
    // Kept as the spare, so the next PI operation needs no allocation.
    pi_state->owner = nullptr;
    atomic_set(&pi_state->refcount, 1);
    current->pi_state_cache = pi_state;
  }
}

void exit_pi_state_list(struct task_struct *curr) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct list_head *head = &curr->pi_state_list;
  if (!futex_cmpxchg_enabled) return;
  _raw_spin_lock_irq(&curr->pi_lock);
  while (!list_empty(head)) {
    struct list_head *next = head->next;
    struct futex_pi_state *pi_state = list_entry(next, struct futex_pi_state, list);
    union futex_key key = pi_state->key;
    struct futex_hash_bucket *hb = hash_futex(&key);
    // The bucket lock comes first: drop the pi_lock, take both, and look again.
    _raw_spin_unlock_irq(&curr->pi_lock);
    spin_lock(&hb->lock);
    _raw_spin_lock_irq(&curr->pi_lock);
    if (head->next != next) {
      spin_unlock(&hb->lock);
      continue;
    }
    WARN_ON(pi_state->owner != curr);
    WARN_ON(list_empty(&pi_state->list));
    list_del_init(&pi_state->list);
    pi_state->owner = nullptr;
    _raw_spin_unlock_irq(&curr->pi_lock);
    // The top waiter wakes with the rt-mutex and writes itself into the word as the dead
    // owner's successor.
    rt_mutex_unlock(&pi_state->pi_mutex);
    spin_unlock(&hb->lock);
    _raw_spin_lock_irq(&curr->pi_lock);
  }
  _raw_spin_unlock_irq(&curr->pi_lock);
}

namespace {

// A kernel waiter exists: its state must agree with the word.
int attach_to_pi_state(u32 uval, struct futex_pi_state *pi_state, struct futex_pi_state **ps) {
  pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
  // Plain and PI operations mixed on one word.
  if (!pi_state) return -EINVAL;
  WARN_ON(!atomic_read(&pi_state->refcount));
  if (uval & FUTEX_OWNER_DIED) {
    if (!pi_state->owner) {
      // The owner died and the kernel cleaned up: only 0 is consistent.
      if (pid) return -EINVAL;
      goto out_state;
    }
    // The owner died and user space cleared the id to take it over.
    if (!pid) goto out_state;
  } else if (!pi_state->owner) {
    return -EINVAL;
  }
  if (pid != task_pid_vnr(pi_state->owner)) return -EINVAL;
out_state:
  atomic_inc(&pi_state->refcount);
  *ps = pi_state;
  return 0;
}

// The first waiter: a new state with its rt-mutex held on the owner's behalf.
int attach_to_pi_owner(u32 uval, union futex_key *key, struct futex_pi_state **ps) {
  pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
  if (!pid) return -ESRCH;
  struct task_struct *p = futex_find_get_task(pid);
  if (!p) return -ESRCH;
  if (p->flags & TF_KTHREAD) {
    put_task_struct(p);
    return -EPERM;
  }
  _raw_spin_lock_irq(&p->pi_lock);
  if (p->flags & TF_EXITING) {
    // Until its exit clean-up is done the owner may still hand the lock on: try again.
    int ret = (p->flags & TF_EXIT_DONE) ? -ESRCH : -EAGAIN;
    _raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    return ret;
  }
  struct futex_pi_state *pi_state = alloc_pi_state();
  rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
  pi_state->key = *key;
  WARN_ON(!list_empty(&pi_state->list));
  list_add(&pi_state->list, &p->pi_state_list);
  pi_state->owner = p;
  _raw_spin_unlock_irq(&p->pi_lock);
  put_task_struct(p);
  *ps = pi_state;
  return 0;
}

int lock_pi_update_atomic(u32 *uaddr, u32 uval, u32 newval) {
  u32 curval;
  if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) return -EFAULT;
  return curval != uval ? -EAGAIN : 0;
}

// One attempt at the lock for `task`, bucket locked: 1 taken, 0 with *ps the state to wait on,
// or an error (-EFAULT and -EAGAIN mean try again).
int futex_lock_pi_atomic(u32 *uaddr, struct futex_hash_bucket *hb, union futex_key *key,
                         struct futex_pi_state **ps, struct task_struct *task, int set_waiters)
    VX_REQUIRES(hb->lock) {
  u32 uval, vpid = (u32)task_pid_vnr(task);
  if (get_futex_value_locked(&uval, uaddr)) return -EFAULT;
  if ((uval & FUTEX_TID_MASK) == vpid) return -EDEADLK;
  struct futex_q *match = futex_top_waiter(hb, key);
  if (match) return attach_to_pi_state(uval, match->pi_state, ps);
  if (!(uval & FUTEX_TID_MASK)) {
    // No owner, but the waiters or owner-died bit sent the locker here: take it, keeping the
    // owner-died bit for user space to see.
    u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
    if (set_waiters) newval |= FUTEX_WAITERS;
    int ret = lock_pi_update_atomic(uaddr, uval, newval);
    return ret < 0 ? ret : 1;
  }
  int ret = lock_pi_update_atomic(uaddr, uval, uval | FUTEX_WAITERS);
  if (ret) return ret;
  return attach_to_pi_owner(uval, key, ps);
}

// Hands the futex to the top waiter (or the queued waiter `q` when the rt-mutex has none left):
// its id with the waiters bit goes into the word, the state and the rt-mutex to it. Releases the
// bucket lock on success.
int wake_futex_pi(u32 *uaddr, u32 uval, struct futex_q *q, struct futex_hash_bucket *hb)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct futex_pi_state *pi_state = q->pi_state;
  if (!pi_state || pi_state->owner != current) return -EINVAL;
  DEFINE_WAKE_Q(wake_q);
  u32 curval;
  int ret = 0;
  _raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
  struct task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
  if (!new_owner) new_owner = q->task;
  u32 newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
  if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) {
    ret = -EFAULT;
  } else if (curval != uval) {
    // Only flag bits added by a concurrent waiter: try again; anything else is user space
    // breaking the protocol.
    ret = (curval & FUTEX_TID_MASK) == uval ? -EAGAIN : -EINVAL;
  }
  if (ret) {
    _raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
    return ret;
  }
  raw_spin_lock(&pi_state->owner->pi_lock);
  WARN_ON(list_empty(&pi_state->list));
  list_del_init(&pi_state->list);
  raw_spin_unlock(&pi_state->owner->pi_lock);
  raw_spin_lock(&new_owner->pi_lock);
  WARN_ON(!list_empty(&pi_state->list));
  list_add(&pi_state->list, &new_owner->pi_state_list);
  pi_state->owner = new_owner;
  raw_spin_unlock(&new_owner->pi_lock);
  _raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);

  bool deboost = rt_mutex_futex_unlock(&pi_state->pi_mutex, &wake_q);
  spin_unlock(&hb->lock);
  wake_up_q(&wake_q);
  if (deboost) rt_mutex_adjust_prio(current);
  return 0;
}

// Writes new_owner's id into the word (keeping the owner-died bit) and moves the state to it.
// Called with q's bucket lock held, which it may drop to fault the word in.
int fixup_pi_state_owner(u32 *uaddr, struct futex_q *q, struct task_struct *newowner)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  u32 newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
  struct futex_pi_state *pi_state = q->pi_state;
  struct task_struct *oldowner = pi_state->owner;
  u32 uval, curval, newval;
  int ret;
  if (!pi_state->owner) newtid |= FUTEX_OWNER_DIED;
retry:
  if (get_futex_value_locked(&uval, uaddr)) goto handle_fault;
  for (;;) {
    newval = (uval & FUTEX_OWNER_DIED) | newtid;
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) goto handle_fault;
    if (curval == uval) break;
    uval = curval;
  }
  if (pi_state->owner) {
    _raw_spin_lock_irq(&pi_state->owner->pi_lock);
    WARN_ON(list_empty(&pi_state->list));
    list_del_init(&pi_state->list);
    _raw_spin_unlock_irq(&pi_state->owner->pi_lock);
  }
  pi_state->owner = newowner;
  _raw_spin_lock_irq(&newowner->pi_lock);
  WARN_ON(!list_empty(&pi_state->list));
  list_add(&pi_state->list, &newowner->pi_state_list);
  _raw_spin_unlock_irq(&newowner->pi_lock);
  return 0;

handle_fault:
  spin_unlock(q->lock_ptr);
  ret = fault_in_user_writeable(uaddr);
  spin_lock(q->lock_ptr);
  // Someone else fixed the owner while the lock was dropped.
  if (pi_state->owner != oldowner) return 0;
  if (ret) return ret;
  goto retry;
}

// After the rt-mutex sleep: makes the word and the state agree with who holds the rt-mutex.
// 1 when the caller holds the lock, 0 when not, or an error.
int fixup_owner(u32 *uaddr, struct futex_q *q, int locked) VX_NO_THREAD_SAFETY_ANALYSIS {
  int ret = 0;
  if (locked) {
    // Taken, but the lock was stolen for us while the state still names the old owner.
    if (q->pi_state->owner != current) ret = fixup_pi_state_owner(uaddr, q, current);
    return ret ? ret : locked;
  }
  if (q->pi_state->owner == current) {
    // Handed to us while we were leaving.
    if (rt_mutex_trylock(&q->pi_state->pi_mutex)) return 1;
    // Stolen meanwhile: the rt-mutex's owner (or its top waiter while it is being handed on) is
    // the futex's owner.
    _raw_spin_lock_irq(&q->pi_state->pi_mutex.wait_lock);
    struct task_struct *owner = rt_mutex_owner(&q->pi_state->pi_mutex);
    if (!owner) owner = rt_mutex_next_owner(&q->pi_state->pi_mutex);
    _raw_spin_unlock_irq(&q->pi_state->pi_mutex.wait_lock);
    ret = fixup_pi_state_owner(uaddr, q, owner);
    return ret ? ret : locked;
  }
  if (rt_mutex_owner(&q->pi_state->pi_mutex) == current)
    printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret, q->pi_state->pi_mutex.owner,
           q->pi_state->owner);
  return locked;
}

// Unlinks a PI waiter, drops its state reference and releases its bucket lock.
void unqueue_me_pi(struct futex_q *q) VX_NO_THREAD_SAFETY_ANALYSIS {
  __unqueue_futex(q);
  BUG_ON(!q->pi_state);
  put_pi_state(q->pi_state);
  q->pi_state = nullptr;
  spin_unlock(q->lock_ptr);
}

}  // namespace

int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, union futex_key *key, struct futex_pi_state **ps)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct futex_q *match = futex_top_waiter(hb, key);
  if (match) return attach_to_pi_state(uval, match->pi_state, ps);
  return attach_to_pi_owner(uval, key, ps);
}

int futex_lock_pi(u32 *uaddr, unsigned int flags, s64 *time, int trylock) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct hrtimer_sleeper timeout, *to = nullptr;
  struct futex_hash_bucket *hb;
  struct futex_q q = {};
  q.bitset = FUTEX_BITSET_MATCH_ANY;
  int res, ret;
  if (refill_pi_state_cache()) return -ENOMEM;
  if (time) {
    // PI time-outs are absolute on the real-time clock, without slack.
    to = &timeout;
    hrtimer_init_on_stack(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires(&to->timer, *time);
  }

retry:
  ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, FUTEX_WRITE);
  if (ret) goto out;
retry_private:
  hb = queue_lock(&q);
  ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
  if (ret) {
    switch (ret) {
      case 1:
        ret = 0;
        goto out_unlock_put_key;
      case -EFAULT:
        queue_unlock(hb);
        ret = fault_in_user_writeable(uaddr);
        if (ret) goto out_put_key;
        if (!(flags & FLAGS_SHARED)) goto retry_private;
        drop_futex_key_refs(&q.key);
        goto retry;
      case -EAGAIN:
        // The owner is exiting or the word changed under us: let it finish and look again.
        queue_unlock(hb);
        drop_futex_key_refs(&q.key);
        yield();
        goto retry;
      default:
        goto out_unlock_put_key;
    }
  }

  queue_me(&q, hb);
  WARN_ON(!q.pi_state);
  if (!trylock) {
    ret = rt_mutex_timed_futex_lock(&q.pi_state->pi_mutex, to);
  } else {
    ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;
  }
  spin_lock(q.lock_ptr);
  res = fixup_owner(uaddr, &q, !ret);
  if (res) ret = res < 0 ? res : 0;
  // Failed, but the rt-mutex came to us anyway: pass it on.
  if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current) rt_mutex_unlock(&q.pi_state->pi_mutex);
  unqueue_me_pi(&q);
  goto out_put_key;

out_unlock_put_key:
  queue_unlock(hb);
out_put_key:
  drop_futex_key_refs(&q.key);
out:
  if (to) hrtimer_cancel(&to->timer);
  // A signal never ends the lock: the call is restarted after the handler.
  return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

int futex_unlock_pi(u32 *uaddr, unsigned int flags) VX_NO_THREAD_SAFETY_ANALYSIS {
  u32 uval, curval, vpid = (u32)task_pid_vnr(current);
  union futex_key key = FUTEX_KEY_INIT;
  struct futex_hash_bucket *hb;
  int ret;

retry:
  if (copy_from_user(&uval, uaddr, sizeof(u32))) return -EFAULT;
  if ((uval & FUTEX_TID_MASK) != vpid) return -EPERM;
  ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_WRITE);
  if (ret) return ret;
  hb = hash_futex(&key);
  spin_lock(&hb->lock);

  {
    struct futex_q *match = futex_top_waiter(hb, &key);
    if (match) {
      ret = wake_futex_pi(uaddr, uval, match, hb);
      if (!ret) goto out_putkey;  // the hand-over released the bucket lock
      if (ret == -EFAULT) goto pi_faulted;
      if (ret == -EAGAIN) {
        spin_unlock(&hb->lock);
        drop_futex_key_refs(&key);
        goto retry;
      }
      goto out_unlock;
    }
  }
  // No kernel waiter: the word goes back to 0, flag bits and all.
  if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0)) goto pi_faulted;
  ret = curval == uval ? 0 : -EAGAIN;

out_unlock:
  spin_unlock(&hb->lock);
out_putkey:
  drop_futex_key_refs(&key);
  return ret;

pi_faulted:
  spin_unlock(&hb->lock);
  drop_futex_key_refs(&key);
  ret = fault_in_user_writeable(uaddr);
  if (!ret) goto retry;
  return ret;
}

// ---- Requeue to a PI futex ----

void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb) {
  get_futex_key_refs(key);
  q->key = *key;
  __unqueue_futex(q);
  WARN_ON(!q->rt_waiter);
  q->rt_waiter = nullptr;
  q->lock_ptr = &hb->lock;
  wake_up_state(q->task, TASK_NORMAL);
}

int futex_proxy_trylock_atomic(u32 *pifutex, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                               union futex_key *key1, union futex_key *key2, struct futex_pi_state **ps,
                               int set_waiters) VX_NO_THREAD_SAFETY_ANALYSIS {
  u32 curval;
  if (get_futex_value_locked(&curval, pifutex)) return -EFAULT;
  struct futex_q *top_waiter = futex_top_waiter(hb1, key1);
  if (!top_waiter) return 0;
  if (!match_futex(top_waiter->requeue_pi_key, key2)) return -EINVAL;
  int vpid = task_pid_vnr(top_waiter->task);
  int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
  if (ret == 1) {
    requeue_pi_wake_futex(top_waiter, key2, hb2);
    return vpid;
  }
  return ret;
}

namespace {

// A requeue-PI waiter woken before any requeue (time-out, signal, spurious): still on the first
// futex's bucket. 0 when it was requeued, else the error to return.
int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q, union futex_key *key2,
                                   struct hrtimer_sleeper *timeout) VX_REQUIRES(hb->lock) {
  if (match_futex(&q->key, key2)) return 0;
  WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
  plist_del(&q->list, &hb->chain);
  hb_waiters_dec(hb);
  if (timeout && !timeout->task) return -ETIMEDOUT;
  if (signal_pending(current)) return -ERESTARTNOINTR;
  return -EWOULDBLOCK;
}

}  // namespace

int futex_wait_requeue_pi(u32 *uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset, u32 *uaddr2)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct hrtimer_sleeper timeout, *to;
  struct rt_mutex_waiter rt_waiter;
  struct rt_mutex *pi_mutex = nullptr;
  struct futex_hash_bucket *hb;
  union futex_key key2 = FUTEX_KEY_INIT;
  struct futex_q q = {};
  int res, ret;
  if (uaddr == uaddr2 || !bitset) return -EINVAL;
  to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
  rt_mutex_init_waiter(&rt_waiter);

  ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
  if (ret) goto out;
  q.bitset = bitset;
  q.rt_waiter = &rt_waiter;
  q.requeue_pi_key = &key2;

  ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
  if (ret) goto out_key2;
  if (match_futex(&q.key, &key2)) {
    queue_unlock(hb);
    ret = -EINVAL;
    goto out_put_keys;
  }
  futex_wait_queue_me(hb, &q, to);

  spin_lock(&hb->lock);
  ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
  spin_unlock(&hb->lock);
  if (ret) goto out_put_keys;

  if (!q.rt_waiter) {
    // The requeuer took the lock for us: only the state may need its owner fixed.
    if (q.pi_state && q.pi_state->owner != current) {
      spin_lock(q.lock_ptr);
      ret = fixup_pi_state_owner(uaddr2, &q, current);
      put_pi_state(q.pi_state);
      spin_unlock(q.lock_ptr);
    }
  } else {
    // Requeued as a waiter of the rt-mutex: wait for it.
    WARN_ON(!q.pi_state);
    pi_mutex = &q.pi_state->pi_mutex;
    ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);
    spin_lock(q.lock_ptr);
    res = fixup_owner(uaddr2, &q, !ret);
    if (res) ret = res < 0 ? res : 0;
    unqueue_me_pi(&q);
  }

  if (ret == -EFAULT) {
    if (pi_mutex && rt_mutex_owner(pi_mutex) == current) rt_mutex_unlock(pi_mutex);
  } else if (ret == -EINTR) {
    // The first word has changed by now, so a restart would only fail.
    ret = -EWOULDBLOCK;
  }

out_put_keys:
  drop_futex_key_refs(&q.key);
out_key2:
  drop_futex_key_refs(&key2);
out:
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

// ---- Robust lists ----

int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi) {
  u32 uval, nval, mval;
retry:
  if (copy_from_user(&uval, uaddr, sizeof(u32))) return -1;
  if ((uval & FUTEX_TID_MASK) == (u32)task_pid_vnr(curr)) {
    // Keep the waiters bit, so the next locker enters the kernel; the owner-died bit tells it
    // that the data may be inconsistent.
    mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
      if (fault_in_user_writeable(uaddr)) return -1;
      goto retry;
    }
    if (nval != uval) goto retry;
    // A PI futex's waiters are woken by the exit of its PI state.
    if (!pi && (uval & FUTEX_WAITERS)) (void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
  }
  return 0;
}

namespace {

// Reads a user list pointer: the entry without bit 0, and bit 0 (the PI mark) in *pi.
int fetch_robust_entry(struct robust_list **entry, struct robust_list *const *head, unsigned int *pi) {
  unsigned long uentry;
  if (copy_from_user(&uentry, head, sizeof(uentry))) return -EFAULT;
  *entry = (struct robust_list *)(uentry & ~1ul);
  *pi = uentry & 1;
  return 0;
}

}  // namespace

void exit_robust_list(struct task_struct *curr) {
  struct robust_list_head *head = curr->robust_list;
  struct robust_list *entry, *next_entry = nullptr, *pending;
  unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi = 0;
  long futex_offset;
  if (!futex_cmpxchg_enabled) return;
  // Any failure to read the head ends the walk silently: the list is user space's.
  if (fetch_robust_entry(&entry, &head->list.next, &pi)) return;
  if (copy_from_user(&futex_offset, &head->futex_offset, sizeof(futex_offset))) return;
  if (fetch_robust_entry(&pending, &head->list_op_pending, &pip)) return;

  while (entry != &head->list) {
    int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
    // The pending entry is handled after the walk, once.
    if (entry != pending && handle_futex_death((u32 *)((char *)entry + futex_offset), curr, (int)pi)) return;
    if (rc) return;
    entry = next_entry;
    pi = next_pi;
    // A long or circular list ends here.
    if (!--limit) break;
    (void)_cond_resched();
  }
  if (pending) (void)handle_futex_death((u32 *)((char *)pending + futex_offset), curr, (int)pip);
}

extern "C" long sys_set_robust_list(struct robust_list_head *head, size_t len) {
  if (!futex_cmpxchg_enabled) return -ENOSYS;
  if (len != sizeof(*head)) return -EINVAL;
  // Checked only when the list is walked.
  current->robust_list = head;
  return 0;
}

extern "C" long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr) {
  if (!futex_cmpxchg_enabled) return -ENOSYS;
  struct robust_list_head *head;
  rcu_read_lock();
  struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  if (!ptrace_may_access(p, PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)) {
    rcu_read_unlock();
    return -EPERM;
  }
  head = p->robust_list;
  rcu_read_unlock();
  size_t len = sizeof(*head);
  if (copy_to_user(len_ptr, &len, sizeof(len))) return -EFAULT;
  return copy_to_user(head_ptr, &head, sizeof(head)) ? -EFAULT : 0;
}
