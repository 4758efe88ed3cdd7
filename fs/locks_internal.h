// The lock core's shared state, for the listings beside it.
#pragma once

#include <vorex/filelock.h>
#include <vorex/lglock.h>
#include <vorex/list.h>
#include <vorex/percpu.h>
#include <vorex/spinlock.h>

// Every granted lock is on the list of the CPU that inserted it (fl_link_cpu), under that CPU's
// part of file_lock_lglock; /proc/locks takes every part.
extern struct lglock file_lock_lglock;
DECLARE_PER_CPU(struct hlist_head, file_lock_list);
// Guards the blocked hash, every fl_block list and every fl_blocker. Taken inside flc_lock.
extern spinlock_t blocked_lock_lock;

// Does the inode's lock context exist (read with acquire ordering, so its lists are seen
// initialised)?
static inline struct file_lock_context *locks_inode_context(const struct inode *inode) {
  return __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
}

// Sets a lock through the file's lock slot (or the core), sleeping while it is deferred: 0 or a
// negative errno (-ERESTARTSYS on a signal, the request then no longer waiting).
int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl);
// Sets, tests (FL_ACCESS) or removes a POSIX lock on the inode: 0, FILE_LOCK_DEFERRED (queued on
// the conflicting lock, FL_SLEEP) or a negative errno. `conflict` (may be null) gets a copy of
// the conflicting lock.
int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflict);
// Sleeps until the request no longer waits on a blocker: 0, or -ERESTARTSYS on a signal (the
// request is then still queued: the caller unqueues it).
int locks_wait_unblocked(struct file_lock *fl);
