// The file-lock core: lock records, per-inode lock contexts, POSIX (classic and open-file) and
// flock locks, conflicts, merging and splitting, waiting, deadlock detection and the removal of
// a process's or an open file's locks on close.
//
// Lock order: an inode's flc_lock, then blocked_lock_lock; a CPU's part of file_lock_lglock is
// taken inside flc_lock to put a lock on or take it off the global lists. Nothing sleeps with any
// of them held: records are allocated before flc_lock is taken, and records an operation removes
// go on a dispose list that is freed after it is dropped.
#include "locks_internal.h"

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>

DEFINE_LGLOCK(file_lock_lglock);
DEFINE_PER_CPU(struct hlist_head, file_lock_list);
DEFINE_SPINLOCK(blocked_lock_lock);

namespace {

// Waiting classic POSIX requests by owner, for deadlock detection.
constexpr unsigned int BLOCKED_HASH_BITS = 7;
constexpr unsigned int BLOCKED_HASH_SIZE = 1u << BLOCKED_HASH_BITS;
static_assert(BLOCKED_HASH_SIZE == 128);
struct hlist_head blocked_hash[BLOCKED_HASH_SIZE] VX_GUARDED_BY(blocked_lock_lock);

// How many waiter-to-blocker steps deadlock detection follows before it gives up.
constexpr int MAX_DEADLK_ITERATIONS = 10;

struct kmem_cache *flctx_cache;
struct kmem_cache *filelock_cache;

bool is_posix(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
bool is_ofd(const struct file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }

// ---- Contexts ------------------------------------------------------------------------------------

// The inode's lock context, made on first use by anything but an unlock. Published by a
// compare-and-exchange; the loser of a race frees its copy. Null for an unlock without one, or
// when no memory is left.
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct file_lock_context *ctx = locks_inode_context(inode);
  if (ctx || type == F_UNLCK) return ctx;
  struct file_lock_context *fresh = static_cast<struct file_lock_context *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
  if (!fresh) return nullptr;
  spin_lock_init(&fresh->flc_lock);
  INIT_LIST_HEAD(&fresh->flc_flock);
  INIT_LIST_HEAD(&fresh->flc_posix);
  INIT_LIST_HEAD(&fresh->flc_lease);
  struct file_lock_context *seen = nullptr;
  if (!__atomic_compare_exchange_n(&inode->i_flctx, &seen, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    kmem_cache_free(flctx_cache, fresh);
    return seen;
  }
  return fresh;
}

// ---- Global lists and waiters --------------------------------------------------------------------

void locks_insert_global_locks(struct file_lock *fl) {
  lg_local_lock(&file_lock_lglock);
  fl->fl_link_cpu = smp_processor_id();
  hlist_add_head(&fl->fl_link, this_cpu_ptr(&file_lock_list));
  lg_local_unlock(&file_lock_lglock);
}

void locks_delete_global_locks(struct file_lock *fl) {
  // Only granted locks are on a CPU's list; a lock was never inserted if its link is empty.
  if (hlist_unhashed(&fl->fl_link)) return;
  lg_local_lock_cpu(&file_lock_lglock, fl->fl_link_cpu);
  hlist_del_init(&fl->fl_link);
  lg_local_unlock_cpu(&file_lock_lglock, fl->fl_link_cpu);
}

unsigned long posix_owner_key(struct file_lock *fl) {
  if (fl->fl_lmops && fl->fl_lmops->lm_owner_key) return fl->fl_lmops->lm_owner_key(fl);
  return (unsigned long)fl->fl_owner;
}

unsigned int blocked_hash_index(unsigned long key) { return (u32)((u32)key * 0x61C88647u) >> (32 - BLOCKED_HASH_BITS); }

void locks_insert_global_blocked(struct file_lock *waiter) VX_REQUIRES(blocked_lock_lock) {
  hlist_add_head(&waiter->fl_link, &blocked_hash[blocked_hash_index(posix_owner_key(waiter))]);
}

void locks_delete_global_blocked(struct file_lock *waiter) VX_REQUIRES(blocked_lock_lock) {
  hlist_del_init(&waiter->fl_link);
}

void __locks_delete_block(struct file_lock *waiter) VX_REQUIRES(blocked_lock_lock) {
  locks_delete_global_blocked(waiter);
  list_del_init(&waiter->fl_block);
  waiter->fl_blocker = nullptr;
}

void locks_delete_block(struct file_lock *waiter) VX_EXCLUDES(blocked_lock_lock) {
  spin_lock(&blocked_lock_lock);
  __locks_delete_block(waiter);
  spin_unlock(&blocked_lock_lock);
}

// Queues `waiter` on `blocker`; classic POSIX requests also go into the blocked hash.
void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter) VX_REQUIRES(blocked_lock_lock) {
  BUG_ON(!list_empty(&waiter->fl_block));
  waiter->fl_blocker = blocker;
  list_add_tail(&waiter->fl_block, &blocker->fl_block);
  if (is_posix(blocker) && !is_ofd(blocker)) locks_insert_global_blocked(waiter);
}

void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter) VX_EXCLUDES(blocked_lock_lock) {
  spin_lock(&blocked_lock_lock);
  __locks_insert_block(blocker, waiter);
  spin_unlock(&blocked_lock_lock);
}

// Every request waiting on `blocker` retries: it is unqueued and woken (or its lock manager told).
void locks_wake_up_blocks(struct file_lock *blocker) VX_EXCLUDES(blocked_lock_lock) {
  // Tested without the lock: a waiter is queued only under flc_lock, which the caller holds.
  if (list_empty(&blocker->fl_block)) return;
  spin_lock(&blocked_lock_lock);
  while (!list_empty(&blocker->fl_block)) {
    struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);
    __locks_delete_block(waiter);
    if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
      waiter->fl_lmops->lm_notify(waiter);
    else
      wake_up(&waiter->fl_wait);
  }
  spin_unlock(&blocked_lock_lock);
}

// ---- Inode lists ---------------------------------------------------------------------------------

void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before) {
  fl->fl_pid_ref = get_pid(current->group_leader->pids[PIDTYPE_PID].pid);
  list_add_tail(&fl->fl_list, before);
  locks_insert_global_locks(fl);
}

void locks_unlink_lock_ctx(struct file_lock *fl) {
  locks_delete_global_locks(fl);
  list_del_init(&fl->fl_list);
  if (fl->fl_pid_ref) {
    put_pid(fl->fl_pid_ref);
    fl->fl_pid_ref = nullptr;
  }
  locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose) {
  locks_unlink_lock_ctx(fl);
  if (dispose)
    list_add(&fl->fl_list, dispose);
  else
    locks_free_lock(fl);
}

void locks_dispose_list(struct list_head *dispose) {
  while (!list_empty(dispose)) {
    struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);
    list_del_init(&fl->fl_list);
    locks_free_lock(fl);
  }
}

// ---- Conflicts -----------------------------------------------------------------------------------

bool posix_same_owner(struct file_lock *a, struct file_lock *b) {
  if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
    return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(a, b);
  return a->fl_owner == b->fl_owner;
}

bool locks_conflict(const struct file_lock *a, const struct file_lock *b) {
  return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys) {
  if (posix_same_owner(caller, sys)) return false;
  if (caller->fl_end < sys->fl_start || sys->fl_end < caller->fl_start) return false;
  return locks_conflict(caller, sys);
}

bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys) {
  if (caller->fl_file == sys->fl_file) return false;
  if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND)) return false;
  return locks_conflict(caller, sys);
}

// The lock a waiting classic request of `block_fl`'s owner waits on, if any.
struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl) VX_REQUIRES(blocked_lock_lock) {
  struct file_lock *fl;
  hlist_for_each_entry(fl, &blocked_hash[blocked_hash_index(posix_owner_key(block_fl))], fl_link) {
    if (posix_same_owner(fl, block_fl)) return fl->fl_blocker;
  }
  return nullptr;
}

// Would `caller_fl` waiting on `block_fl` close a cycle of owners? Gives up (no) after a bounded
// walk. Only classic POSIX requests are checked.
bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl) VX_REQUIRES(blocked_lock_lock) {
  if (is_ofd(caller_fl)) return false;
  int i = 0;
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    if (i++ > MAX_DEADLK_ITERATIONS) return false;
    if (posix_same_owner(caller_fl, block_fl)) return true;
  }
  return false;
}

struct file_lock *alloc_spare(int which) {
  long answer;
  if (fault_point("locks.alloc_spare", &which, &answer)) return nullptr;
  return locks_alloc_lock();
}

// ---- Setting -------------------------------------------------------------------------------------

}  // namespace

int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock) {
  struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
  if (!ctx) return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

  // Two spares, allocated before the spin lock: a split may need both. Only a failure that a
  // spare was needed for is reported.
  struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
  if (!(request->fl_flags & FL_ACCESS) &&
      (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
    new_fl = alloc_spare(0);
    new_fl2 = alloc_spare(1);
  }

  LIST_HEAD(dispose);
  int error = 0;
  struct file_lock *left = nullptr, *right = nullptr;
  bool added = false;
  struct list_head *pos;
  spin_lock(&ctx->flc_lock);
  if (request->fl_type != F_UNLCK) {
    list_for_each(pos, &ctx->flc_posix) {
      struct file_lock *fl = list_entry(pos, struct file_lock, fl_list);
      if (!posix_locks_conflict(request, fl)) continue;
      if (conflock) locks_copy_conflock(conflock, fl);
      error = -EAGAIN;
      if (!(request->fl_flags & FL_SLEEP)) goto out;
      error = -EDEADLK;
      spin_lock(&blocked_lock_lock);
      if (!posix_locks_deadlock(request, fl)) {
        error = FILE_LOCK_DEFERRED;
        __locks_insert_block(fl, request);
      }
      spin_unlock(&blocked_lock_lock);
      goto out;
    }
  }
  if (request->fl_flags & FL_ACCESS) goto out;

  // The owner's locks follow one another, in order of start.
  for (pos = ctx->flc_posix.next; pos != &ctx->flc_posix; pos = pos->next) {
    if (posix_same_owner(request, list_entry(pos, struct file_lock, fl_list))) break;
  }
  while (pos != &ctx->flc_posix) {
    struct file_lock *fl = list_entry(pos, struct file_lock, fl_list);
    struct list_head *next = pos->next;
    if (!posix_same_owner(request, fl)) break;
    if (request->fl_type == fl->fl_type) {
      // Locks of one type that overlap or touch become one.
      if (fl->fl_end < request->fl_start - 1) {
        pos = next;
        continue;
      }
      if (fl->fl_start - 1 > request->fl_end) break;
      if (fl->fl_start > request->fl_start)
        fl->fl_start = request->fl_start;
      else
        request->fl_start = fl->fl_start;
      if (fl->fl_end < request->fl_end)
        fl->fl_end = request->fl_end;
      else
        request->fl_end = fl->fl_end;
      if (added) {
        locks_delete_lock_ctx(fl, &dispose);
      } else {
        request = fl;
        added = true;
      }
    } else {
      if (fl->fl_end < request->fl_start) {
        pos = next;
        continue;
      }
      if (fl->fl_start > request->fl_end) break;
      if (request->fl_type == F_UNLCK) added = true;
      if (fl->fl_start < request->fl_start) left = fl;
      if (fl->fl_end > request->fl_end) {
        right = fl;
        break;
      }
      if (fl->fl_start >= request->fl_start) {
        // Wholly inside the request: it goes. The first such lock is reused for the request, so
        // that waiters see the change.
        if (added) {
          locks_delete_lock_ctx(fl, &dispose);
          pos = next;
          continue;
        }
        if (!new_fl) {
          error = -ENOLCK;
          goto out;
        }
        locks_copy_lock(new_fl, request);
        request = new_fl;
        new_fl = nullptr;
        locks_insert_lock_ctx(request, &fl->fl_list);
        locks_delete_lock_ctx(fl, &dispose);
        added = true;
      }
    }
    pos = next;
  }

  // A lock split in two needs the second spare; without it nothing has changed yet.
  if (right && left == right && !new_fl2) {
    error = -ENOLCK;
    goto out;
  }
  if (!added) {
    if (request->fl_type == F_UNLCK) {
      if (request->fl_flags & FL_EXISTS) error = -ENOENT;
      goto out;
    }
    if (!new_fl) {
      error = -ENOLCK;
      goto out;
    }
    locks_copy_lock(new_fl, request);
    locks_insert_lock_ctx(new_fl, pos);
    pos = &new_fl->fl_list;
    new_fl = nullptr;
  }
  if (right) {
    if (left == right) {
      // The left piece is a copy, placed before the new lock (or the right piece, for an
      // unlock), so the owner's locks stay in order.
      left = new_fl2;
      new_fl2 = nullptr;
      locks_copy_lock(left, right);
      locks_insert_lock_ctx(left, pos);
    }
    right->fl_start = request->fl_end + 1;
    locks_wake_up_blocks(right);
  }
  if (left) {
    left->fl_end = request->fl_start - 1;
    locks_wake_up_blocks(left);
  }
out:
  spin_unlock(&ctx->flc_lock);
  if (new_fl) locks_free_lock(new_fl);
  if (new_fl2) locks_free_lock(new_fl2);
  locks_dispose_list(&dispose);
  return error;
}

namespace {

int flock_lock_inode(struct inode *inode, struct file_lock *request) {
  struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
  if (!ctx) {
    if (request->fl_type != F_UNLCK) return -ENOMEM;
    return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
  }
  struct file_lock *new_fl = nullptr;
  if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
    new_fl = locks_alloc_lock();
    if (!new_fl) return -ENOMEM;
  }

  LIST_HEAD(dispose);
  int error = 0;
  bool found = false;
  spin_lock(&ctx->flc_lock);
  if (!(request->fl_flags & FL_ACCESS)) {
    struct file_lock *fl;
    list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
      if (request->fl_file != fl->fl_file) continue;
      if (request->fl_type == fl->fl_type) goto out;
      // A conversion drops the old lock first: it is gone even if the new one must wait.
      found = true;
      locks_delete_lock_ctx(fl, &dispose);
      break;
    }
  }
  if (request->fl_type == F_UNLCK) {
    if ((request->fl_flags & FL_EXISTS) && !found) error = -ENOENT;
    goto out;
  }
  {
    struct file_lock *fl;
    list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
      if (!flock_locks_conflict(request, fl)) continue;
      error = -EAGAIN;
      if (!(request->fl_flags & FL_SLEEP)) goto out;
      error = FILE_LOCK_DEFERRED;
      locks_insert_block(fl, request);
      goto out;
    }
  }
  if (request->fl_flags & FL_ACCESS) goto out;
  locks_copy_lock(new_fl, request);
  locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
  new_fl = nullptr;
out:
  spin_unlock(&ctx->flc_lock);
  if (new_fl) locks_free_lock(new_fl);
  locks_dispose_list(&dispose);
  return error;
}

}  // namespace

int locks_wait_unblocked(struct file_lock *fl) {
  DEFINE_WAIT(wait);
  int error = 0;
  for (;;) {
    long ret = prepare_to_wait_event(&fl->fl_wait, &wait, TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&fl->fl_blocker, __ATOMIC_ACQUIRE)) break;
    if (ret) {
      error = (int)ret;
      break;
    }
    schedule();
  }
  finish_wait(&fl->fl_wait, &wait);
  return error;
}

// ---- Records -------------------------------------------------------------------------------------

void locks_init_lock(struct file_lock *fl) {
  __builtin_memset(fl, 0, sizeof(*fl));
  INIT_HLIST_NODE(&fl->fl_link);
  INIT_LIST_HEAD(&fl->fl_list);
  INIT_LIST_HEAD(&fl->fl_block);
  init_waitqueue_head(&fl->fl_wait);
}

struct file_lock *locks_alloc_lock() {
  struct file_lock *fl = static_cast<struct file_lock *>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
  if (fl) locks_init_lock(fl);
  return fl;
}

void locks_release_private(struct file_lock *fl) {
  if (fl->fl_ops) {
    if (fl->fl_ops->fl_release_private) fl->fl_ops->fl_release_private(fl);
    fl->fl_ops = nullptr;
  }
  if (fl->fl_lmops) {
    if (fl->fl_lmops->lm_put_owner) {
      fl->fl_lmops->lm_put_owner(fl->fl_owner);
      fl->fl_owner = nullptr;
    }
    fl->fl_lmops = nullptr;
  }
}

void locks_free_lock(struct file_lock *fl) {
  BUG_ON(waitqueue_active(&fl->fl_wait));
  BUG_ON(!list_empty(&fl->fl_list));
  BUG_ON(!list_empty(&fl->fl_block));
  BUG_ON(!hlist_unhashed(&fl->fl_link));
  locks_release_private(fl);
  kmem_cache_free(filelock_cache, fl);
}

void locks_copy_conflock(struct file_lock *nfl, struct file_lock *fl) {
  nfl->fl_owner = fl->fl_owner;
  nfl->fl_pid = fl->fl_pid;
  nfl->fl_file = nullptr;
  nfl->fl_flags = fl->fl_flags;
  nfl->fl_type = fl->fl_type;
  nfl->fl_start = fl->fl_start;
  nfl->fl_end = fl->fl_end;
  nfl->fl_ops = nullptr;
  nfl->fl_lmops = fl->fl_lmops;
  if (nfl->fl_lmops && nfl->fl_lmops->lm_get_owner) nfl->fl_lmops->lm_get_owner(fl->fl_owner);
}

void locks_copy_lock(struct file_lock *nfl, struct file_lock *fl) {
  // The target's own owner data would leak.
  WARN_ON_ONCE(nfl->fl_ops);
  locks_copy_conflock(nfl, fl);
  nfl->fl_file = fl->fl_file;
  nfl->fl_ops = fl->fl_ops;
  if (fl->fl_ops && fl->fl_ops->fl_copy_lock) fl->fl_ops->fl_copy_lock(nfl, fl);
}

// ---- Entry points --------------------------------------------------------------------------------

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflict) {
  return posix_lock_inode(file_inode(filp), fl, conflict);
}

void posix_test_lock(struct file *filp, struct file_lock *fl) {
  struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
  if (!ctx || list_empty(&ctx->flc_posix)) {
    fl->fl_type = F_UNLCK;
    return;
  }
  spin_lock(&ctx->flc_lock);
  struct file_lock *cfl;
  list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
    if (!posix_locks_conflict(fl, cfl)) continue;
    locks_copy_conflock(fl, cfl);
    if (cfl->fl_pid_ref) fl->fl_pid = (unsigned int)pid_vnr(cfl->fl_pid_ref);
    spin_unlock(&ctx->flc_lock);
    return;
  }
  fl->fl_type = F_UNLCK;
  spin_unlock(&ctx->flc_lock);
}

int posix_unblock_lock(struct file_lock *waiter) {
  int status = 0;
  spin_lock(&blocked_lock_lock);
  if (waiter->fl_blocker)
    __locks_delete_block(waiter);
  else
    status = -ENOENT;
  spin_unlock(&blocked_lock_lock);
  return status;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conflict) {
  if (filp->f_op->lock) return filp->f_op->lock(filp, (int)cmd, fl);
  return posix_lock_file(filp, fl, conflict);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl) {
  if (filp->f_op->lock) return filp->f_op->lock(filp, F_GETLK, fl);
  posix_test_lock(filp, fl);
  return 0;
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl) {
  if (filp->f_op->lock) return filp->f_op->lock(filp, F_CANCELLK, fl);
  return 0;
}

// Sets a POSIX lock, waiting while it is deferred.
static int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl) {
  for (;;) {
    int error = posix_lock_inode(inode, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(fl);
    if (error) {
      locks_delete_block(fl);
      return error;
    }
  }
}

int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl) {
  for (;;) {
    int error = flock_lock_inode(inode, fl);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(fl);
    if (error) {
      locks_delete_block(fl);
      return error;
    }
  }
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl) {
  switch (fl->fl_flags & (FL_POSIX | FL_FLOCK)) {
    case FL_POSIX:
      return posix_lock_inode_wait(inode, fl);
    case FL_FLOCK:
      return flock_lock_inode_wait(inode, fl);
    default:
      BUG_ON(true);
      return -EINVAL;
  }
}

// Sets a lock through the file's slot (or the core), waiting while it is deferred: fcntl's path.
int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl) {
  for (;;) {
    int error = vfs_lock_file(filp, cmd, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(fl);
    if (error) {
      locks_delete_block(fl);
      return error;
    }
  }
}

// ---- Close and destruction -----------------------------------------------------------------------

void locks_remove_posix(struct file *filp, void *owner) {
  struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
  // The fast path of every close: no lock was ever set on the inode, or none is left.
  if (!ctx || list_empty(&ctx->flc_posix)) return;
  struct file_lock lock;
  locks_init_lock(&lock);
  lock.fl_type = F_UNLCK;
  lock.fl_flags = FL_POSIX | FL_CLOSE;
  lock.fl_start = 0;
  lock.fl_end = OFFSET_MAX;
  lock.fl_owner = owner;
  lock.fl_pid = (unsigned int)current->tgid;
  lock.fl_file = filp;
  vfs_lock_file(filp, F_SETLK, &lock, nullptr);
  if (lock.fl_ops && lock.fl_ops->fl_release_private) lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_file(struct file *filp) {
  struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
  if (!ctx) return;
  // The open-file locks belong to the file itself.
  locks_remove_posix(filp, filp);

  if (!list_empty(&ctx->flc_flock)) {
    struct file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = filp;
    fl.fl_pid = (unsigned int)current->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_FLOCK;
    fl.fl_type = F_UNLCK;
    fl.fl_end = OFFSET_MAX;
    if (filp->f_op->flock)
      filp->f_op->flock(filp, F_SETLKW, &fl);
    else
      flock_lock_inode(file_inode(filp), &fl);
    if (fl.fl_ops && fl.fl_ops->fl_release_private) fl.fl_ops->fl_release_private(&fl);
  }
  // Leases are not granted by this kernel, so none can name the file.
}

static void locks_check_ctx_list(struct list_head *list, const char *name) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct file_lock *fl;
  list_for_each_entry(fl, list, fl_list) {
    pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name, fl->fl_owner, fl->fl_flags,
            fl->fl_type, fl->fl_pid);
  }
}

// The inode is being destroyed: no one else can reach its context any more.
void locks_free_lock_context(struct inode *inode) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct file_lock_context *ctx = inode->i_flctx;
  if (!ctx) return;
  if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
    dev_t dev = inode->i_sb->s_dev;
    pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(dev), MINOR(dev), inode->i_ino);
    locks_check_ctx_list(&ctx->flc_flock, "FLOCK");
    locks_check_ctx_list(&ctx->flc_posix, "POSIX");
    locks_check_ctx_list(&ctx->flc_lease, "LEASE");
  }
  inode->i_flctx = nullptr;
  kmem_cache_free(flctx_cache, ctx);
}

void filelock_init() {
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
  flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0, SLAB_PANIC, nullptr);
  lg_lock_init(&file_lock_lglock, "file_lock_lglock");
  for (int cpu = 0; cpu < NR_CPUS; cpu++) INIT_HLIST_HEAD(per_cpu_ptr(&file_lock_list, cpu));
}

static int filelock_initcall() {
  filelock_init();
  return 0;
}
core_initcall(filelock_initcall);
