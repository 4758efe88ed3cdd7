// File locks: fcntl byte-range locks (classic per-process and per-open-file), whole-file flock
// locks, mandatory locking, and the listings of /proc/locks and the fdinfo files.
//
// Every granted lock is a record of its own on one of its inode's lists (never the caller's
// request record); waiting requests hang on the lock that blocks them.
#pragma once

#include <vorex/compiler.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct fasync_struct;
struct files_struct;
struct pid;
struct seq_file;

// ---- Flags, types and results ----------------------------------------------------------------

#define FL_POSIX 0x1
#define FL_FLOCK 0x2
// FL_DELEG 0x4 and FL_LEASE 0x20 are in <vorex/fs.h> (the lease breaks use them).
#define FL_ACCESS 0x8   // only test for a conflict
#define FL_EXISTS 0x10  // an unlock must find a lock (-ENOENT)
#define FL_CLOSE 0x40
#define FL_SLEEP 0x80
#define FL_DOWNGRADE_PENDING 0x100
#define FL_UNLOCK_PENDING 0x200
#define FL_OFDLCK 0x400
#define FL_LAYOUT 0x800
static_assert(FL_POSIX == 0x1 && FL_FLOCK == 0x2 && FL_DELEG == 0x4 && FL_ACCESS == 0x8 && FL_EXISTS == 0x10 &&
              FL_LEASE == 0x20 && FL_CLOSE == 0x40 && FL_SLEEP == 0x80 && FL_DOWNGRADE_PENDING == 0x100 &&
              FL_UNLOCK_PENDING == 0x200 && FL_OFDLCK == 0x400 && FL_LAYOUT == 0x800);

// F_RDLCK 0 and F_WRLCK 1 are in <vorex/fs.h>.
#define F_UNLCK 2
#define F_CANCELLK 1029
static_assert(F_RDLCK == 0 && F_WRLCK == 1 && F_UNLCK == 2 && F_CANCELLK == 1029);

// flock's commands; LOCK_MAND requests carry LOCK_READ and LOCK_WRITE in their type.
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 0x20
#define LOCK_READ 0x40
#define LOCK_WRITE 0x80
static_assert(LOCK_SH == 1 && LOCK_EX == 2 && LOCK_NB == 4 && LOCK_UN == 8 && LOCK_MAND == 0x20 &&
              LOCK_READ == 0x40 && LOCK_WRITE == 0x80);

// The request was queued behind a conflicting lock: wait for a wake-up and try again.
#define FILE_LOCK_DEFERRED 1
static_assert(FILE_LOCK_DEFERRED == 1 && OFFSET_MAX == 0x7fffffffffffffffLL);

// ---- Records ---------------------------------------------------------------------------------

struct file_lock;

// A file system's callbacks for the owner data it hangs on a lock.
struct file_lock_operations {
  void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
  void (*fl_release_private)(struct file_lock *fl);
};

// A lock manager's callbacks (network lock daemons, file servers).
struct lock_manager_operations {
  int (*lm_compare_owner)(struct file_lock *a, struct file_lock *b);  // non-zero: the same owner
  unsigned long (*lm_owner_key)(struct file_lock *fl);
  void *(*lm_get_owner)(void *owner);
  void (*lm_put_owner)(void *owner);
  void (*lm_notify)(struct file_lock *fl);  // instead of a wake-up
  int (*lm_grant)(struct file_lock *fl, int result);
  bool (*lm_break)(struct file_lock *fl);
  int (*lm_change)(struct file_lock *fl, int type, struct list_head *dispose);
  void (*lm_setup)(struct file_lock *fl, void **priv);
};

// One lock, or one request for a lock.
struct file_lock {
  struct file_lock *fl_blocker;  // the lock a waiting request waits on (under blocked_lock_lock)
  struct list_head fl_list;      // on one list of the inode's lock context
  struct hlist_node fl_link;     // on a CPU's list of granted locks, or in the blocked hash
  struct list_head fl_block;     // granted: its waiters; waiting: the link among them
  void *fl_owner;
  unsigned int fl_flags;
  unsigned char fl_type;
  unsigned int fl_pid;
  int fl_link_cpu;
  struct pid *fl_pid_ref;  // the setter's process, held while the lock is granted
  struct wait_queue_head fl_wait;
  struct file *fl_file;
  loff_t fl_start;
  loff_t fl_end;  // inclusive; OFFSET_MAX: to the end of any file
  struct fasync_struct *fl_fasync;
  unsigned long fl_break_time;
  unsigned long fl_downgrade_time;
  const struct file_lock_operations *fl_ops;
  const struct lock_manager_operations *fl_lmops;
  union {
    void *private_data[4];  // network file systems' and lock managers' own
  } fl_u;
};

// The locks of one inode, from its first lock until the inode goes.
struct file_lock_context {
  spinlock_t flc_lock;
  struct list_head flc_flock VX_GUARDED_BY(flc_lock);
  struct list_head flc_posix VX_GUARDED_BY(flc_lock);  // by owner, and by start within an owner
  struct list_head flc_lease VX_GUARDED_BY(flc_lock);
};

// ---- fcntl's user records ----------------------------------------------------------------------

struct flock {
  s16 l_type;
  s16 l_whence;
  s32 l_start;
  s32 l_len;
  s32 l_sysid;
  s32 l_pid;
  s32 pad[4];
};
static_assert(sizeof(struct flock) == 36 && __builtin_offsetof(struct flock, l_whence) == 2 &&
              __builtin_offsetof(struct flock, l_start) == 4 && __builtin_offsetof(struct flock, l_len) == 8 &&
              __builtin_offsetof(struct flock, l_sysid) == 12 && __builtin_offsetof(struct flock, l_pid) == 16);

struct flock64 {
  s16 l_type;
  s16 l_whence;
  s32 pad0;
  s64 l_start;
  s64 l_len;
  s32 l_pid;
  s32 pad1;
};
static_assert(sizeof(struct flock64) == 32 && __builtin_offsetof(struct flock64, l_whence) == 2 &&
              __builtin_offsetof(struct flock64, l_start) == 8 && __builtin_offsetof(struct flock64, l_len) == 16 &&
              __builtin_offsetof(struct flock64, l_pid) == 24);

// The range a user record names, from the base its whence picks (0, the position or the size):
// 0 with [*start, *end], -EINVAL (bad whence, negative start or range) or -EOVERFLOW.
int flock_range(int whence, loff_t base, loff_t start, loff_t len, loff_t *out_start, loff_t *out_end);
// The answer of F_GETLK in a user record (type, pid, whence 0, start and length): 0, or
// -EOVERFLOW when the lock does not fit the 32-bit record.
int posix_lock_to_flock(struct flock *out, const struct file_lock *fl);
void posix_lock_to_flock64(struct flock64 *out, const struct file_lock *fl);
// The 32-bit record widened, with sign extension.
void flock_widen(struct flock64 *out, const struct flock *in);

// ---- The lock core ---------------------------------------------------------------------------

// Boot: the "file_lock_cache" and "file_lock_ctx" caches (failure is fatal).
void filelock_init();

// Records. locks_alloc_lock: a zeroed record with empty lists and a wait queue, or null.
struct file_lock *locks_alloc_lock();
void locks_init_lock(struct file_lock *fl);
// The record must be on no list and have no waiters.
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *nfl, struct file_lock *fl);
void locks_copy_lock(struct file_lock *nfl, struct file_lock *fl);

// Setting, testing and cancelling through the file's lock slot (or the local core): 0,
// FILE_LOCK_DEFERRED or a negative errno. `conflict` (may be null) gets the blocking lock.
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conflict);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflict);
// Fills `fl` with the first lock that conflicts with it, or sets its type to F_UNLCK.
void posix_test_lock(struct file *filp, struct file_lock *fl);
// Takes a waiting request off its blocker: 0, or -ENOENT when it was not waiting.
int posix_unblock_lock(struct file_lock *waiter);
// Sets a POSIX or flock lock (by its flags), sleeping interruptibly while it is deferred: 0 or
// a negative errno (-ERESTARTSYS on a signal).
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl);

// The lock-listing line of one lock, with `id` and `pfx` ("" or " ->" for a waiter).
void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx);
// The fdinfo lines of the locks `filp` holds for `files` or for itself.
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);

// ---- System calls ------------------------------------------------------------------------------
extern "C" long sys_flock(unsigned int fd, unsigned int cmd);
