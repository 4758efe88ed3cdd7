// Futexes: the keys that identify a word across address spaces, the hash table of wait queues,
// the plain operations (wait, wake, requeue, compare-and-requeue, wake-op and the bitset forms)
// and the system call with its command decoding. The priority-inheritance operations and the
// robust lists are in futex_pi.cpp.
//
// A wake-up cannot be lost: a waiter counts itself into its bucket before it takes the bucket
// lock and reads the word; a waker changes the word first and then reads the count (the full
// barrier of the key lookup orders the two). So a waker that sees no waiter may skip the lock.
#include <asm/futex.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/hrtimer.h>
#include <vorex/init.h>
#include <vorex/jhash.h>
#include <vorex/lock_assert.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/restart_block.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>

#include "futex_internal.h"

bool futex_cmpxchg_enabled;

namespace {

struct futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;

}  // namespace

// ---- Keys ----

void get_futex_key_refs(union futex_key *key) {
  if (!key->both.ptr) return;
  switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
      ihold(key->shared.inode);
      break;
    case FUT_OFF_MMSHARED:
      mmgrab(key->private_.mm);
      __sync_synchronize();
      break;
    default:
      // A private key holds nothing; the barrier orders the waiter count against the word.
      __sync_synchronize();
  }
}

void drop_futex_key_refs(union futex_key *key) {
  if (!key->both.ptr) {
    WARN_ON_ONCE(1);
    return;
  }
  switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE: iput(key->shared.inode); break;
    case FUT_OFF_MMSHARED: mmdrop(key->private_.mm); break;
  }
}

int get_futex_key(u32 *uaddr, int fshared, union futex_key *key, enum futex_access rw) {
  unsigned long address = (unsigned long)uaddr;
  struct mm_struct *mm = current->mm;
  key->both.offset = (int)(address % PAGE_SIZE);
  if (address % sizeof(u32)) return -EINVAL;
  address -= (unsigned long)key->both.offset;
  // The word must be user memory, whatever the caller's address limit.
  if (!access_ok(uaddr, sizeof(u32)) || address >= TASK_SIZE) return -EFAULT;

  if (!fshared) {
    key->private_.mm = mm;
    key->private_.address = address;
    get_futex_key_refs(key);
    return 0;
  }

again:
  struct page *page;
  bool ro = false;
  int err = get_user_pages_fast(address, 1, 1, &page);
  // A read-only mapping still names a futex for the operations that only read the word.
  if (err == -EFAULT && rw == FUTEX_READ) {
    err = get_user_pages_fast(address, 1, 0, &page);
    ro = true;
  }
  if (err < 0) return err;
  if (err == 0) return -EFAULT;
  err = 0;

  struct page *head = compound_head(page);
  struct address_space *mapping = (struct address_space *)READ_ONCE(head->mapping);
  if (!mapping) {
    // Shared memory moving between the page cache and swap has no mapping for a moment: when it
    // is in the swap cache or has one again, look again.
    lock_page(head);
    bool swizzled = PageSwapCache(head) || head->mapping;
    unlock_page(head);
    put_page(page);
    if (swizzled) goto again;
    return -EFAULT;
  }

  if (PageAnon(head)) {
    if (ro) {
      err = -EFAULT;
    } else {
      key->both.offset |= FUT_OFF_MMSHARED;
      key->private_.mm = mm;
      key->private_.address = address;
      get_futex_key_refs(key);
    }
  } else {
    rcu_read_lock();
    struct inode *inode;
    if (READ_ONCE(head->mapping) != mapping || !(inode = READ_ONCE(mapping->host))) {
      rcu_read_unlock();
      put_page(page);
      goto again;
    }
    if (!atomic_inc_not_zero(&inode->i_count)) {
      // The inode is on its way out: the page is about to lose its mapping.
      WARN_ON_ONCE(1);
      rcu_read_unlock();
      put_page(page);
      goto again;
    }
    if (WARN_ON_ONCE(inode->i_mapping != mapping)) {
      rcu_read_unlock();
      iput(inode);
      put_page(page);
      return -EFAULT;
    }
    key->both.offset |= FUT_OFF_INODE;
    key->shared.inode = inode;
    key->shared.pgoff = page->index;
    rcu_read_unlock();
  }
  put_page(page);
  return err;
}

int fault_in_user_writeable(u32 *uaddr) {
  struct mm_struct *mm = current->mm;
  down_read(&mm->mmap_sem);
  int ret = fixup_user_fault(current, mm, (unsigned long)uaddr, FAULT_FLAG_WRITE, nullptr);
  up_read(&mm->mmap_sem);
  return ret < 0 ? ret : 0;
}

// ---- Buckets and queueing ----

struct futex_hash_bucket *hash_futex(const union futex_key *key) {
  const u32 words[2] = {(u32)key->both.word, (u32)(unsigned long)key->both.ptr};
  u32 hash = jhash2(words, 2, (u32)key->both.offset);
  return &futex_queues[hash & (futex_hashsize - 1)];
}

struct futex_hash_bucket *queue_lock(struct futex_q *q) {
  struct futex_hash_bucket *hb = hash_futex(&q->key);
  // Counted before the lock, so that a waker that changed the word sees this waiter.
  hb_waiters_inc(hb);
  q->lock_ptr = &hb->lock;
  spin_lock(&hb->lock);
  return hb;
}

void queue_unlock(struct futex_hash_bucket *hb) {
  spin_unlock(&hb->lock);
  hb_waiters_dec(hb);
}

void queue_me(struct futex_q *q, struct futex_hash_bucket *hb) {
  // Real-time waiters come first by priority; everyone else queues in arrival order at 100.
  int prio = current->normal_prio < 100 ? current->normal_prio : 100;
  plist_node_init(&q->list, prio);
  plist_add(&q->list, &hb->chain);
  q->task = current;
  spin_unlock(&hb->lock);
}

void __unqueue_futex(struct futex_q *q) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (WARN_ON_ONCE(!q->lock_ptr || !spin_is_locked(q->lock_ptr)) || WARN_ON_ONCE(plist_node_empty(&q->list)))
    return;
  struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
  plist_del(&q->list, &hb->chain);
  hb_waiters_dec(hb);
}

void mark_wake_futex(struct wake_q_head *wake_q, struct futex_q *q) {
  struct task_struct *p = q->task;
  if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n")) return;
  wake_q_add(wake_q, p);
  __unqueue_futex(q);
  // The waiter may return (and its record go) as soon as it sees the lock pointer cleared.
  __sync_synchronize();
  WRITE_ONCE(q->lock_ptr, nullptr);
}

struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, const union futex_key *key) {
  struct plist_node *n;
  plist_for_each(n, &hb->chain) {
    struct futex_q *q = container_of(n, struct futex_q, list);
    if (match_futex(&q->key, key)) return q;
  }
  return nullptr;
}

void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2) {
  if (hb1 > hb2) {
    struct futex_hash_bucket *t = hb1;
    hb1 = hb2;
    hb2 = t;
  }
  spin_lock(&hb1->lock);
  if (hb1 != hb2) spin_lock(&hb2->lock);
}

void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2) {
  spin_unlock(&hb1->lock);
  if (hb1 != hb2) spin_unlock(&hb2->lock);
}

int unqueue_me(struct futex_q *q) VX_NO_THREAD_SAFETY_ANALYSIS {
  int ret = 0;
retry:
  spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
  if (lock_ptr) {
    spin_lock(lock_ptr);
    // A requeue may have moved the waiter to another bucket between the read and the lock.
    if (lock_ptr != q->lock_ptr) {
      spin_unlock(lock_ptr);
      goto retry;
    }
    __unqueue_futex(q);
    BUG_ON(q->pi_state);
    spin_unlock(lock_ptr);
    ret = 1;
  }
  drop_futex_key_refs(&q->key);
  return ret;
}

struct hrtimer_sleeper *futex_setup_timer(s64 *time, struct hrtimer_sleeper *timeout, unsigned int flags,
                                          u64 range_ns) {
  if (!time) return nullptr;
  hrtimer_init_on_stack(&timeout->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
                        HRTIMER_MODE_ABS);
  hrtimer_init_sleeper(timeout, current);
  hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
  return timeout;
}

// ---- Wait ----

int futex_wait_setup(u32 *uaddr, u32 val, unsigned int flags, struct futex_q *q, struct futex_hash_bucket **hb)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  u32 uval;
  int ret;
retry:
  ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, FUTEX_READ);
  if (ret) return ret;
retry_private:
  *hb = queue_lock(q);
  ret = get_futex_value_locked(&uval, uaddr);
  if (ret) {
    queue_unlock(*hb);
    ret = copy_from_user(&uval, uaddr, sizeof(u32)) ? -EFAULT : 0;
    if (ret) goto out;
    if (!(flags & FLAGS_SHARED)) goto retry_private;
    drop_futex_key_refs(&q->key);
    goto retry;
  }
  if (uval != val) {
    queue_unlock(*hb);
    ret = -EWOULDBLOCK;
  }
out:
  if (ret) drop_futex_key_refs(&q->key);
  return ret;
}

void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout) {
  // The state is set before queueing, so a wake-up between the unlock and the sleep is kept.
  set_current_state(TASK_INTERRUPTIBLE);
  queue_me(q, hb);
  if (timeout) hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  if (likely(!plist_node_empty(&q->list))) {
    if (!timeout || timeout->task) schedule();
  }
  __set_current_state(TASK_RUNNING);
}

namespace {

long futex_wait_restart(struct restart_block *restart);

int futex_wait(u32 *uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset) {
  struct hrtimer_sleeper timeout, *to;
  struct futex_hash_bucket *hb;
  struct futex_q q = {};
  int ret;
  if (!bitset) return -EINVAL;
  q.bitset = bitset;
  to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);

retry:
  ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
  if (ret) goto out;
  // The setup returns with the bucket locked.
  VX_ASSERT_HELD(&hb->lock);
  futex_wait_queue_me(hb, &q, to);

  ret = 0;
  if (!unqueue_me(&q)) goto out;
  ret = -ETIMEDOUT;
  if (to && !to->task) goto out;
  // A spurious wake-up: wait again.
  if (!signal_pending(current)) goto retry;
  ret = -ERESTARTSYS;
  if (!abs_time) goto out;
  {
    // A timed wait restarts with the same absolute deadline.
    struct restart_block *restart = current_restart_block();
    restart->fn = futex_wait_restart;
    restart->futex.uaddr = uaddr;
    restart->futex.val = val;
    restart->futex.time = *abs_time;
    restart->futex.bitset = bitset;
    restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
    ret = -ERESTART_RESTARTBLOCK;
  }
out:
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

long futex_wait_restart(struct restart_block *restart) {
  u32 *uaddr = restart->futex.uaddr;
  s64 t, *tp = nullptr;
  if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
    t = restart->futex.time;
    tp = &t;
  }
  restart->fn = do_no_restart_syscall;
  return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

}  // namespace

// ---- Wake ----

int futex_wake(u32 *uaddr, unsigned int flags, int nr_wake, u32 bitset) {
  union futex_key key = FUTEX_KEY_INIT;
  DEFINE_WAKE_Q(wake_q);
  if (!bitset) return -EINVAL;
  int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
  if (ret) return ret;
  struct futex_hash_bucket *hb = hash_futex(&key);
  // Nobody queued or on the way: no lock needed.
  if (!atomic_read(&hb->waiters)) goto out_put_key;

  spin_lock(&hb->lock);
  {
    struct plist_node *n, *next;
    plist_for_each_safe(n, next, &hb->chain) {
      struct futex_q *q = container_of(n, struct futex_q, list);
      if (!match_futex(&q->key, &key)) continue;
      if (q->pi_state || q->rt_waiter) {
        ret = -EINVAL;
        break;
      }
      if (!(q->bitset & bitset)) continue;
      mark_wake_futex(&wake_q, q);
      if (++ret >= nr_wake) break;
    }
  }
  spin_unlock(&hb->lock);
  wake_up_q(&wake_q);
out_put_key:
  drop_futex_key_refs(&key);
  return ret;
}

namespace {

int futex_wake_op(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_wake2, u32 op) {
  union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
  struct futex_hash_bucket *hb1, *hb2;
  int ret, op_ret;
  DEFINE_WAKE_Q(wake_q);

retry:
  ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
  if (ret) goto out;
  ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
  if (ret) goto out_put_key1;
  hb1 = hash_futex(&key1);
  hb2 = hash_futex(&key2);

retry_private:
  double_lock_hb(hb1, hb2);
  op_ret = futex_atomic_op_inuser(op, uaddr2);
  if (op_ret < 0) {
    double_unlock_hb(hb1, hb2);
    if (op_ret != -EFAULT) {
      ret = op_ret;
      goto out_put_keys;
    }
    ret = fault_in_user_writeable(uaddr2);
    if (ret) goto out_put_keys;
    if (!(flags & FLAGS_SHARED)) goto retry_private;
    drop_futex_key_refs(&key2);
    drop_futex_key_refs(&key1);
    goto retry;
  }

  VX_ASSERT_HELD(&hb1->lock);
  {
    struct plist_node *n, *next;
    plist_for_each_safe(n, next, &hb1->chain) {
      struct futex_q *q = container_of(n, struct futex_q, list);
      if (!match_futex(&q->key, &key1)) continue;
      if (q->pi_state || q->rt_waiter) {
        ret = -EINVAL;
        goto out_unlock;
      }
      mark_wake_futex(&wake_q, q);
      if (++ret >= nr_wake) break;
    }
  }
  if (op_ret > 0) {
    VX_ASSERT_HELD(&hb2->lock);
    int op_count = 0;
    struct plist_node *n, *next;
    plist_for_each_safe(n, next, &hb2->chain) {
      struct futex_q *q = container_of(n, struct futex_q, list);
      if (!match_futex(&q->key, &key2)) continue;
      if (q->pi_state || q->rt_waiter) {
        ret = -EINVAL;
        goto out_unlock;
      }
      mark_wake_futex(&wake_q, q);
      if (++op_count >= nr_wake2) break;
    }
    ret += op_count;
  }
out_unlock:
  double_unlock_hb(hb1, hb2);
  wake_up_q(&wake_q);
out_put_keys:
  drop_futex_key_refs(&key2);
out_put_key1:
  drop_futex_key_refs(&key1);
out:
  return ret;
}

}  // namespace

// ---- Requeue ----

void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                   union futex_key *key2) {
  if (hb1 != hb2) {
    plist_del(&q->list, &hb1->chain);
    hb_waiters_dec(hb1);
    hb_waiters_inc(hb2);
    plist_add(&q->list, &hb2->chain);
    q->lock_ptr = &hb2->lock;
  }
  get_futex_key_refs(key2);
  q->key = *key2;
}

namespace {

int futex_requeue(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_requeue, u32 *cmpval,
                  int requeue_pi) VX_NO_THREAD_SAFETY_ANALYSIS {
  union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
  int drop_count = 0, task_count = 0, ret;
  struct futex_pi_state *pi_state = nullptr;
  struct futex_hash_bucket *hb1, *hb2;
  DEFINE_WAKE_Q(wake_q);

  if (requeue_pi) {
    // A PI futex cannot be requeued onto itself, and only one waiter may take it at once.
    if (uaddr1 == uaddr2) return -EINVAL;
    if (refill_pi_state_cache()) return -ENOMEM;
    if (nr_wake != 1) return -EINVAL;
  }

retry:
  ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
  if (ret) goto out;
  ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
  if (ret) goto out_put_key1;
  if (requeue_pi && match_futex(&key1, &key2)) {
    ret = -EINVAL;
    goto out_put_keys;
  }
  hb1 = hash_futex(&key1);
  hb2 = hash_futex(&key2);

retry_private:
  hb_waiters_inc(hb2);
  double_lock_hb(hb1, hb2);

  if (cmpval) {
    u32 curval;
    ret = get_futex_value_locked(&curval, uaddr1);
    if (ret) {
      double_unlock_hb(hb1, hb2);
      hb_waiters_dec(hb2);
      ret = copy_from_user(&curval, uaddr1, sizeof(u32)) ? -EFAULT : 0;
      if (ret) goto out_put_keys;
      if (!(flags & FLAGS_SHARED)) goto retry_private;
      drop_futex_key_refs(&key2);
      drop_futex_key_refs(&key1);
      goto retry;
    }
    if (curval != *cmpval) {
      ret = -EAGAIN;
      goto out_unlock;
    }
  }

  if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
    // Try to take the PI futex for the top waiter; it then returns owning it.
    ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
    if (ret > 0) {
      WARN_ON(pi_state);
      drop_count++;
      task_count++;
      // The waiter took the lock: its thread id is the word's owner now; find or make the
      // state for the others to queue on.
      u32 tid = (u32)ret;
      ret = lookup_pi_state(tid, hb2, &key2, &pi_state);
    }
    switch (ret) {
      case 0:
        break;
      case -EFAULT:
        put_pi_state(pi_state);
        pi_state = nullptr;
        double_unlock_hb(hb1, hb2);
        hb_waiters_dec(hb2);
        drop_futex_key_refs(&key2);
        drop_futex_key_refs(&key1);
        ret = fault_in_user_writeable(uaddr2);
        if (!ret) goto retry;
        goto out;
      case -EAGAIN:
        put_pi_state(pi_state);
        pi_state = nullptr;
        double_unlock_hb(hb1, hb2);
        hb_waiters_dec(hb2);
        drop_futex_key_refs(&key2);
        drop_futex_key_refs(&key1);
        yield();
        goto retry;
      default:
        goto out_unlock;
    }
  }

  {
    struct plist_node *n, *next;
    plist_for_each_safe(n, next, &hb1->chain) {
      if (task_count - nr_wake >= nr_requeue) break;
      struct futex_q *q = container_of(n, struct futex_q, list);
      if (!match_futex(&q->key, &key1)) continue;
      // Plain and PI operations mixed, or a requeue-PI waiter met by a plain requeue (or the
      // other way round): the caller's state is inconsistent.
      if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
        ret = -EINVAL;
        break;
      }
      if (++task_count <= nr_wake && !requeue_pi) {
        mark_wake_futex(&wake_q, q);
        continue;
      }
      if (requeue_pi && !match_futex(q->requeue_pi_key, &key2)) {
        ret = -EINVAL;
        break;
      }
      if (requeue_pi) {
        // Queue the waiter on the rt-mutex on behalf of its task.
        get_pi_state(pi_state);
        q->pi_state = pi_state;
        int r = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
        if (r == 1) {
          // It took the lock: wake it as the owner.
          drop_count++;
          requeue_pi_wake_futex(q, &key2, hb2);
          continue;
        } else if (r) {
          // A deadlock was detected: leave this one alone and stop.
          q->pi_state = nullptr;
          put_pi_state(pi_state);
          ret = r;
          break;
        }
      }
      requeue_futex(q, hb1, hb2, &key2);
      drop_count++;
    }
  }

  // The reference of the lookup above; the requeued waiters hold their own.
  put_pi_state(pi_state);

out_unlock:
  double_unlock_hb(hb1, hb2);
  wake_up_q(&wake_q);
  hb_waiters_dec(hb2);
  // One key1 reference per waiter that now holds key2 instead.
  while (--drop_count >= 0) drop_futex_key_refs(&key1);
out_put_keys:
  drop_futex_key_refs(&key2);
out_put_key1:
  drop_futex_key_refs(&key1);
out:
  return ret ? ret : task_count;
}

}  // namespace

// ---- Entry ----

long do_futex(u32 *uaddr, int op, u32 val, s64 *timeout, u32 *uaddr2, u32 val2, u32 val3) {
  int cmd = op & FUTEX_CMD_MASK;
  unsigned int flags = 0;
  if (!(op & FUTEX_PRIVATE_FLAG)) flags |= FLAGS_SHARED;
  if (op & FUTEX_CLOCK_REALTIME) flags |= FLAGS_CLOCKRT;
  int ret = futex_check_cmd(op, futex_cmpxchg_enabled);
  if (ret) return ret;

  switch (cmd) {
    case FUTEX_WAIT: val3 = FUTEX_BITSET_MATCH_ANY; [[fallthrough]];
    case FUTEX_WAIT_BITSET: return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE: val3 = FUTEX_BITSET_MATCH_ANY; [[fallthrough]];
    case FUTEX_WAKE_BITSET: return futex_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE: return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
    case FUTEX_CMP_REQUEUE: return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
    case FUTEX_WAKE_OP: return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, val3);
    case FUTEX_LOCK_PI: return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI: return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI: return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
      val3 = FUTEX_BITSET_MATCH_ANY;
      return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI: return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
  }
  return -ENOSYS;
}

extern "C" long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3) {
  int cmd = op & FUTEX_CMD_MASK;
  s64 t, *tp = nullptr;
  u32 val2 = 0;
  if (utime && futex_cmd_has_timeout(cmd)) {
    struct timespec ts;
    if (copy_from_user(&ts, utime, sizeof(ts))) return -EFAULT;
    int ret = futex_timeout_ns(cmd, ts.tv_sec, (s32)ts.tv_nsec, cmd == FUTEX_WAIT ? ktime_get() : 0, &t);
    if (ret) return ret;
    tp = &t;
  }
  // For these the fourth argument is a count, not a pointer.
  if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
    val2 = (u32)(unsigned long)utime;
  return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

int futex_init() VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned long size = futex_hash_size(cpumask_weight(cpu_possible_mask));
  unsigned int shift;
  futex_queues = (struct futex_hash_bucket *)alloc_large_system_hash(
      "futex", sizeof(*futex_queues), size, 0, size < 256 ? HASH_SMALL : 0, &shift, nullptr, size, size);
  futex_hashsize = 1ul << shift;
  // The compare-and-exchange probe: address 0 must fault (EFAULT); ENOSYS means the CPU has no
  // way to do it and the PI and robust-list features stay off.
  u32 curval;
  futex_cmpxchg_enabled = cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT;
  for (unsigned long i = 0; i < futex_hashsize; i++) {
    atomic_set(&futex_queues[i].waiters, 0);
    plist_head_init(&futex_queues[i].chain);
    spin_lock_init(&futex_queues[i].lock);
  }
  return 0;
}
core_initcall(futex_init);
