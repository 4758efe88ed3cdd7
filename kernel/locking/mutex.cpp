// Mutexes and wait/wound mutexes. The fast paths are one atomic step on `count`; everything that
// waits or wakes lies in the slow paths below, under the wait lock (a plain spin lock: mutexes
// are never taken or released from interrupt context).
#include <vorex/mutex.h>

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/ww_mutex.h>

// Not yet shared, so set up as a whole, without the wait lock.
void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *) { *lock = __MUTEX_INITIALIZER((*lock)); }

// Wakes every waiter so each re-checks its stamp against the new holder's context. Called with
// the wait lock held.
static void ww_wake_all_waiters(struct mutex *lock) VX_REQUIRES(lock->wait_lock) {
  for (struct list_head *p = lock->wait_list.next; p != &lock->wait_list; p = p->next)
    wake_up_process(list_entry(p, struct mutex_waiter, list)->task);
}

// -EDEADLK when the caller's context is the younger of the two (equal stamps: the one at the
// higher address) and so must back off; 0 when it may wait.
static int ww_check_stamp(struct ww_mutex *ww, struct ww_acquire_ctx *ctx) {
  struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);
  if (!hold_ctx) return 0;
  if ((s32)(ctx->stamp - hold_ctx->stamp) >= 0 && (ctx->stamp != hold_ctx->stamp || hold_ctx < ctx)) return -EDEADLK;
  return 0;
}

// The lock slow path; `state` is the task state to sleep in (2, 1 or 130), `ctx` the acquire
// context of a wait/wound lock or null. 0 with the mutex held, or -EINTR / -EDEADLK with the
// waiter gone and count left as it was.
static __always_inline int __mutex_lock_common(struct mutex *lock, long state, struct ww_acquire_ctx *ctx) {
  struct mutex_waiter waiter;
  int ret = 0;
  spin_lock(&lock->wait_lock);

  // Freed since the fast path failed: take it without queueing.
  if (atomic_read(&lock->count) == 1 && atomic_xchg(&lock->count, 0) == 1) goto acquired;

  waiter.task = current;
  list_add_tail(&waiter.list, &lock->wait_list);
  for (;;) {
    // -1, not 0: waiters may remain, so the unlock must take the slow path.
    if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, -1) == 1) break;
    if ((state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && signal_pending_state(state, current)) {
      ret = -EINTR;
      goto fail;
    }
    if (ctx && ctx->acquired > 0) {
      ret = ww_check_stamp(container_of(lock, struct ww_mutex, base), ctx);
      if (ret) goto fail;
    }
    // The state is set before the wait lock goes, so an unlock between here and the schedule
    // finds us sleeping and its wake-up is not lost.
    set_current_state(state);
    spin_unlock(&lock->wait_lock);
    // The kernel does not preempt kernel code, so the slow path runs with preemption enabled
    // and the plain schedule is the preemption-disabled one.
    schedule();
    spin_lock(&lock->wait_lock);
  }
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  if (list_empty(&lock->wait_list)) atomic_set(&lock->count, 0);

acquired:
  if (ctx) {
    struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
    ctx->acquired++;
    ww->ctx = ctx;
    ww_wake_all_waiters(lock);
  }
  spin_unlock(&lock->wait_lock);
  return 0;

fail:
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  spin_unlock(&lock->wait_lock);
  return ret;
}

static void __mutex_unlock_slowpath(struct mutex *lock) {
  // Free from this moment: a task arriving now may take it before the woken waiter.
  atomic_set(&lock->count, 1);
  // The head waiter is woken after the wait lock is dropped. From then on nothing keeps it
  // queued: a signal may end its wait and the task exit before the wake-up reaches it, so the
  // wake queue holds a reference on it until then.
  DEFINE_WAKE_Q(wake_q);
  spin_lock(&lock->wait_lock);
  if (!list_empty(&lock->wait_list))
    wake_q_add(&wake_q, list_first_entry(&lock->wait_list, struct mutex_waiter, list)->task);
  spin_unlock(&lock->wait_lock);
  wake_up_q(&wake_q);
}

__sched void mutex_lock(struct mutex *lock) {
  if (atomic_dec_return(&lock->count) < 0) __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

__sched int mutex_lock_interruptible(struct mutex *lock) {
  if (atomic_dec_return(&lock->count) >= 0) return 0;
  return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

__sched int mutex_lock_killable(struct mutex *lock) {
  if (atomic_dec_return(&lock->count) >= 0) return 0;
  return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

int mutex_trylock(struct mutex *lock) {
  if (atomic_read(&lock->count) != 1) return 0;
  return atomic_cmpxchg(&lock->count, 1, 0) == 1;
}

void mutex_unlock(struct mutex *lock) {
  if (atomic_inc_return(&lock->count) <= 0) __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) {
  // Not the last reference: drop it without the mutex.
  int c = atomic_read(cnt);
  while (c != 1) {
    int old = atomic_cmpxchg(cnt, c, c - 1);
    if (old == c) return 0;
    c = old;
  }
  mutex_lock(lock);
  if (atomic_dec_return(cnt) == 0) return 1;
  mutex_unlock(lock);
  return 0;
}

// Wait/wound mutexes.

void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class) {
  ctx->task = current;
  ctx->stamp = (u32)atomic_inc_return(&ww_class->stamp);
  ctx->acquired = 0;
}

static __always_inline int __ww_mutex_lock_common(struct ww_mutex *lock, struct ww_acquire_ctx *ctx, long state)
    {
  if (atomic_dec_return(&lock->base.count) >= 0) {
    ctx->acquired++;
    lock->ctx = ctx;
    // Waiters that queued against the previous holder re-check their stamps against ours.
    smp_mb();
    if (atomic_read(&lock->base.count) != 0) {
      spin_lock(&lock->base.wait_lock);
      ww_wake_all_waiters(&lock->base);
      spin_unlock(&lock->base.wait_lock);
    }
    return 0;
  }
  if (READ_ONCE(lock->ctx) == ctx) return -EALREADY;
  return __mutex_lock_common(&lock->base, state, ctx);
}

__sched int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) {
  return __ww_mutex_lock_common(lock, ctx, TASK_UNINTERRUPTIBLE);
}

__sched int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) {
  return __ww_mutex_lock_common(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(struct ww_mutex *lock) {
  if (lock->ctx) {
    if (lock->ctx->acquired > 0) lock->ctx->acquired--;
    lock->ctx = nullptr;
  }
  mutex_unlock(&lock->base);
}
