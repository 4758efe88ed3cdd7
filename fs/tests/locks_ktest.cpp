// File locks on the running kernel: merging and splitting of one owner's locks, the split that
// finds no spare record, deadlock detection, waiters on the other hardware thread that are woken
// by a shrinking or vanishing lock, and the lock calls through descriptors (close, flock,
// /proc/locks).
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fcntl.h>
#include <vorex/filelock.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "cpu_thread.h"
#include "fs/locks_internal.h"
#include "fs/proc/tests/proc_fixture.h"
#include "rw_fixture.h"
#include "wait_until.h"

namespace {

constinit const struct file_operations plain_fops = {};

// Owners are any distinct addresses.
char owner_a, owner_b, owner_c, owner_d;

struct held {
  void *owner;
  unsigned char type;
  loff_t start, end;
};

// A request of `owner` on `filp`.
void request(struct file_lock *fl, struct file *filp, void *owner, unsigned char type, loff_t start, loff_t end,
             unsigned int flags = FL_POSIX) {
  locks_init_lock(fl);
  fl->fl_flags = flags;
  fl->fl_type = type;
  fl->fl_start = start;
  fl->fl_end = end;
  fl->fl_owner = owner;
  fl->fl_file = filp;
  fl->fl_pid = 1;
}

int set(struct file *filp, void *owner, unsigned char type, loff_t start, loff_t end, unsigned int flags = FL_POSIX) {
  struct file_lock fl;
  request(&fl, filp, owner, type, start, end, flags);
  return posix_lock_file(filp, &fl, nullptr);
}

// Do the inode's POSIX locks read exactly `want`, in list order?
bool holds(struct file *filp, const held *want, int n) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
  if (!ctx) return n == 0;
  int i = 0;
  bool same = true;
  spin_lock(&ctx->flc_lock);
  struct file_lock *fl;
  list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
    if (i >= n || fl->fl_owner != want[i].owner || fl->fl_type != want[i].type || fl->fl_start != want[i].start ||
        fl->fl_end != want[i].end) {
      printk("locks: lock %d is [%lld, %lld] type %u\n", i, fl->fl_start, fl->fl_end, fl->fl_type);
      same = false;
    }
    i++;
  }
  spin_unlock(&ctx->flc_lock);
  return same && i == n;
}

// Every owner's locks off the file.
void clear(struct file *filp) {
  void *const owners[] = {&owner_a, &owner_b, &owner_c, &owner_d};
  for (void *o : owners) set(filp, o, F_UNLCK, 0, OFFSET_MAX);
}

struct lock_file {
  rw_fixture::table t;
  struct dentry *d = nullptr;
  int fd = -1;
  struct file *filp = nullptr;
  explicit lock_file(fmode_t mode = FM_READ | FM_WRITE) {
    if (!t.ok) return;
    d = t.node(S_IFREG | 0644, 100);
    if (!d) return;
    fd = t.install(d, mode, &plain_fops, O_RDWR);
    filp = t.file(fd);
  }
  ~lock_file() {
    if (filp) clear(filp);
    if (d) dput(d);
  }
  bool ok() const { return filp != nullptr; }
};

KTEST_LATE(locks, merge_split_and_unlock_inside) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 0, 9));
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 10, 19));
  const held merged[] = {{&owner_a, F_WRLCK, 0, 19}};
  KEXPECT_TRUE(holds(f.filp, merged, 1));

  KEXPECT_EQ(0, set(f.filp, &owner_a, F_RDLCK, 5, 14));
  const held split[] = {{&owner_a, F_WRLCK, 0, 4}, {&owner_a, F_RDLCK, 5, 14}, {&owner_a, F_WRLCK, 15, 19}};
  KEXPECT_TRUE(holds(f.filp, split, 3));
  // Back to one write lock: the read piece is replaced and everything touching merges.
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 3, 16));
  KEXPECT_TRUE(holds(f.filp, merged, 1));

  KEXPECT_EQ(0, set(f.filp, &owner_a, F_UNLCK, 5, 14));
  const held hole[] = {{&owner_a, F_WRLCK, 0, 4}, {&owner_a, F_WRLCK, 15, 19}};
  KEXPECT_TRUE(holds(f.filp, hole, 2));
  // Another owner's conflicting request fails at once; a read lock elsewhere is granted.
  KEXPECT_EQ(-EAGAIN, set(f.filp, &owner_b, F_RDLCK, 4, 4));
  KEXPECT_EQ(0, set(f.filp, &owner_b, F_RDLCK, 5, 14));
  // An unlock that must find a lock.
  KEXPECT_EQ(-ENOENT, set(f.filp, &owner_c, F_UNLCK, 0, 9, FL_POSIX | FL_EXISTS));
  KEXPECT_EQ(0, set(f.filp, &owner_b, F_UNLCK, 0, 99, FL_POSIX | FL_EXISTS));
  KEXPECT_TRUE(holds(f.filp, hole, 2));
}

bool fail_second_spare(void *, void *args, long *) { return *static_cast<int *>(args) == 1; }

KTEST_LATE(locks, split_without_a_spare_changes_nothing) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 0, 19));
  {
    fault_point_scope withheld("locks.alloc_spare", fail_second_spare, nullptr);
    KASSERT_EQ(0, withheld.error());
    KEXPECT_EQ(-ENOLCK, set(f.filp, &owner_a, F_RDLCK, 5, 14));
    KEXPECT_EQ(-ENOLCK, set(f.filp, &owner_a, F_UNLCK, 5, 14));
    const held whole[] = {{&owner_a, F_WRLCK, 0, 19}};
    KEXPECT_TRUE(holds(f.filp, whole, 1));
    // Shrinking from one end needs no second record.
    KEXPECT_EQ(0, set(f.filp, &owner_a, F_UNLCK, 15, 19));
  }
  const held shrunk[] = {{&owner_a, F_WRLCK, 0, 14}};
  KEXPECT_TRUE(holds(f.filp, shrunk, 1));
}

// A request of its own, set from the other hardware thread, sleeping while deferred.
struct waiter {
  struct file_lock fl;
  struct inode *inode;
  int result = 1;  // FILE_LOCK_DEFERRED: still waiting
  bool done = false;
};

int waiter_fn(void *data) {
  auto *w = static_cast<waiter *>(data);
  int r = locks_lock_inode_wait(w->inode, &w->fl);
  w->result = r;
  __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
  ktest_park();
}

bool start_waiter(waiter *w, struct file *filp, void *owner, unsigned char type, loff_t start, loff_t end,
                  unsigned int flags = FL_POSIX | FL_SLEEP) {
  request(&w->fl, filp, owner, type, start, end, flags);
  w->inode = file_inode(filp);
  return !IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), waiter_fn, w, "lockwaiter"));
}

bool waiting(waiter *w) { return __atomic_load_n(&w->fl.fl_blocker, __ATOMIC_ACQUIRE) != nullptr; }
bool finished(waiter *w) { return __atomic_load_n(&w->done, __ATOMIC_ACQUIRE); }

KTEST_LATE(locks, deadlock_of_classic_owners_only) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 0, 0));
  KEXPECT_EQ(0, set(f.filp, &owner_b, F_WRLCK, 1, 1));
  static waiter a;
  a = waiter();
  KASSERT_TRUE(start_waiter(&a, f.filp, &owner_a, F_WRLCK, 1, 1));
  KASSERT_WITHIN(500, waiting(&a));

  // B waiting for A, who waits for B, closes the cycle.
  struct file_lock fl;
  request(&fl, f.filp, &owner_b, F_WRLCK, 0, 0, FL_POSIX | FL_SLEEP);
  KEXPECT_EQ(-EDEADLK, posix_lock_file(f.filp, &fl, nullptr));
  KEXPECT_TRUE(fl.fl_blocker == nullptr);

  // The same pattern between open-file owners is not looked at: the request queues.
  request(&fl, f.filp, &owner_b, F_WRLCK, 0, 0, FL_POSIX | FL_OFDLCK | FL_SLEEP);
  KEXPECT_EQ(FILE_LOCK_DEFERRED, posix_lock_file(f.filp, &fl, nullptr));
  KEXPECT_EQ(0, posix_unblock_lock(&fl));
  KEXPECT_EQ(-ENOENT, posix_unblock_lock(&fl));

  // B's unlock lets A in.
  KEXPECT_EQ(0, set(f.filp, &owner_b, F_UNLCK, 1, 1));
  KASSERT_WITHIN(500, finished(&a));
  KEXPECT_EQ(0, a.result);
  const held both[] = {{&owner_a, F_WRLCK, 0, 1}};
  KEXPECT_TRUE(holds(f.filp, both, 1));
}

KTEST_LATE(locks, shrinking_blocker_requeues_its_waiter) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 0, 9));
  static waiter w;
  w = waiter();
  KASSERT_TRUE(start_waiter(&w, f.filp, &owner_b, F_RDLCK, 5, 5));
  KASSERT_WITHIN(500, waiting(&w));
  // The lock shrinks elsewhere: the waiter retries and queues again.
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_UNLCK, 0, 1));
  schedule_timeout_uninterruptible(5);
  KEXPECT_WITHIN(500, waiting(&w));
  KEXPECT_TRUE(!finished(&w));
  // Shrinking away from its byte lets it in.
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_UNLCK, 5, 9));
  KASSERT_WITHIN(500, finished(&w));
  KEXPECT_EQ(0, w.result);
  const held after[] = {{&owner_a, F_WRLCK, 2, 4}, {&owner_b, F_RDLCK, 5, 5}};
  KEXPECT_TRUE(holds(f.filp, after, 2));
}

KTEST_LATE(locks, unlock_wakes_every_waiter_one_wins) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 0, 0));
  static waiter w[3];
  void *owners[3] = {&owner_b, &owner_c, &owner_d};
  for (int i = 0; i < 3; i++) {
    w[i] = waiter();
    KASSERT_TRUE(start_waiter(&w[i], f.filp, owners[i], F_WRLCK, 0, 0));
  }
  KASSERT_WITHIN(500, waiting(&w[0]) && waiting(&w[1]) && waiting(&w[2]));
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_UNLCK, 0, 0));
  // Exactly one wins; the others wait on the winner.
  auto done_count = [&] { return (int)finished(&w[0]) + (int)finished(&w[1]) + (int)finished(&w[2]); };
  KASSERT_WITHIN(500, done_count() == 1);
  int winner = finished(&w[0]) ? 0 : finished(&w[1]) ? 1 : 2;
  KEXPECT_EQ(0, w[winner].result);
  for (int i = 0; i < 3; i++)
    if (i != winner) KEXPECT_WITHIN(500, waiting(&w[i]) && w[i].fl.fl_blocker->fl_owner == owners[winner]);
  // Each unlock lets the next one in.
  KEXPECT_EQ(0, set(f.filp, owners[winner], F_UNLCK, 0, 0));
  KASSERT_WITHIN(500, done_count() == 2);
  for (int i = 0; i < 3; i++)
    if (i != winner && finished(&w[i])) KEXPECT_EQ(0, set(f.filp, owners[i], F_UNLCK, 0, 0));
  KASSERT_WITHIN(500, done_count() == 3);
}

// ---- Through descriptors ---------------------------------------------------------------------

int fcntl64_lock(int fd, unsigned int cmd, short type, loff_t start, loff_t len, int pid = 0) {
  struct flock64 l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  l.l_pid = pid;
  return (int)sys_fcntl64((unsigned int)fd, cmd, (unsigned long)&l);
}

KTEST_LATE(locks, close_drops_classic_locks_last_close_the_rest) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  int dup = (int)sys_dup((unsigned int)f.fd);
  KASSERT_TRUE(dup >= 0);
  KEXPECT_EQ(0, fcntl64_lock(f.fd, F_SETLK64, F_WRLCK, 0, 10));
  KEXPECT_EQ(0, fcntl64_lock(f.fd, F_OFD_SETLK, F_WRLCK, 20, 10));
  KEXPECT_EQ(-EINVAL, fcntl64_lock(f.fd, F_OFD_SETLK, F_WRLCK, 40, 10, 5));
  // F_GETLK through another open file sees both owners' locks.
  int ofd = f.t.install(f.d, FM_READ | FM_WRITE, &plain_fops, O_RDWR);
  struct file *other = f.t.file(ofd);
  KASSERT_TRUE(other != nullptr);
  struct flock64 l = {F_WRLCK, SEEK_SET, 0, 25, 1, 0, 0};
  KEXPECT_EQ(0, (int)sys_fcntl64((unsigned int)ofd, F_OFD_GETLK, (unsigned long)&l));
  KEXPECT_EQ(F_WRLCK, l.l_type);
  KEXPECT_EQ(20, l.l_start);
  KEXPECT_EQ(10, l.l_len);
  KEXPECT_EQ(-1, l.l_pid);

  // Any close of the process's descriptors drops its classic locks, not the open file's.
  KEXPECT_EQ(0, (int)sys_close((unsigned int)dup));
  const held ofd_only[] = {{f.filp, F_WRLCK, 20, 29}};
  KEXPECT_TRUE(holds(f.filp, ofd_only, 1));
  // The last close of the open file drops the rest.
  get_file(f.filp);
  KEXPECT_EQ(0, (int)sys_close((unsigned int)f.fd));
  KEXPECT_TRUE(holds(f.filp, ofd_only, 1));
  struct file *filp = f.filp;
  f.filp = nullptr;
  fput(filp);
  flush_delayed_fput();
  KEXPECT_TRUE(holds(other, nullptr, 0));
}

KTEST_LATE(locks, flock_conversion_and_refusals) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  int other = f.t.install(f.d, FM_READ, &plain_fops, O_RDONLY);
  KASSERT_TRUE(other >= 0);
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)f.fd, LOCK_SH));
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)other, LOCK_SH | LOCK_NB));
  // The conversion drops the shared lock before it finds the other file's in the way.
  KEXPECT_EQ(-EAGAIN, (int)sys_flock((unsigned int)f.fd, LOCK_EX | LOCK_NB));
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)other, LOCK_EX | LOCK_NB));
  KEXPECT_EQ(-EINVAL, (int)sys_flock((unsigned int)f.fd, 3));
  KEXPECT_EQ(-EINVAL, (int)sys_flock((unsigned int)f.fd, 0));
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)f.fd, LOCK_UN));
  KEXPECT_EQ(-EBADF, (int)sys_flock(1000, LOCK_SH));
  int path = f.t.install(f.d, FM_PATH, &plain_fops, O_PATH);
  KEXPECT_EQ(-EBADF, (int)sys_flock((unsigned int)path, LOCK_SH));
  // A write lock on a descriptor open for reading only.
  KEXPECT_EQ(-EBADF, fcntl64_lock(other, F_SETLK64, F_WRLCK, 0, 1));
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)other, LOCK_UN));
}

// The fdinfo lines: the locks a file holds for the table or for itself, flock first, numbered
// from 1.
KTEST_LATE(locks, fdinfo_lines_of_one_file) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  int other = f.t.install(f.d, FM_READ | FM_WRITE, &plain_fops, O_RDWR);
  KASSERT_TRUE(other >= 0);
  static char buf[512];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  show_fd_locks(&m, f.filp, current->files);
  KEXPECT_EQ(0u, m.count);  // no lines for a file without locks

  KEXPECT_EQ(0, fcntl64_lock(f.fd, F_SETLK64, F_WRLCK, 0, 10));
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)f.fd, LOCK_SH));
  KEXPECT_EQ(0, fcntl64_lock(other, F_OFD_SETLK, F_RDLCK, 10, 0));  // another file's
  show_fd_locks(&m, f.filp, current->files);
  buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
  struct inode *inode = file_inode(f.filp);
  char want[256];
  snprintf(want, sizeof(want),
           "lock:\t1: FLOCK  ADVISORY  READ  %d %02x:%02x:%ld 0 EOF\n"
           "lock:\t2: POSIX  ADVISORY  WRITE %d %02x:%02x:%ld 0 9\n",
           (int)current->tgid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), (long)inode->i_ino,
           (int)current->tgid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), (long)inode->i_ino);
  KEXPECT_EQ(0, strcmp(want, buf));
  if (strcmp(want, buf)) printk("locks: fdinfo lines:\n%s", buf);
  KEXPECT_EQ(0, (int)sys_flock((unsigned int)f.fd, LOCK_UN));
}

KTEST_LATE(locks, proc_locks_lists_holders_and_waiters) {
  lock_file f;
  KASSERT_TRUE(f.ok());
  KEXPECT_EQ(0, set(f.filp, &owner_a, F_WRLCK, 0, 99));
  static waiter w;
  w = waiter();
  KASSERT_TRUE(start_waiter(&w, f.filp, &owner_b, F_RDLCK, 50, 50));
  KASSERT_WITHIN(500, waiting(&w));

  static char text[4096];
  long n = proc_test_read("locks", text, sizeof(text));
  KASSERT_TRUE(n > 0);
  char want[128];
  struct inode *inode = file_inode(f.filp);
  snprintf(want, sizeof(want), ": POSIX  ADVISORY  WRITE %d %02x:%02x:%ld 0 99\n", (int)current->tgid,
           MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), (long)inode->i_ino);
  KEXPECT_TRUE(strstr(text, want) != nullptr);
  snprintf(want, sizeof(want), ": -> POSIX  ADVISORY  READ  1 %02x:%02x:%ld 50 50\n", MAJOR(inode->i_sb->s_dev),
           MINOR(inode->i_sb->s_dev), (long)inode->i_ino);
  KEXPECT_TRUE(strstr(text, want) != nullptr);
  if (!strstr(text, want)) printk("locks: /proc/locks reads:\n%s", text);

  KEXPECT_EQ(0, set(f.filp, &owner_a, F_UNLCK, 0, 99));
  KASSERT_WITHIN(500, finished(&w));
}

}  // namespace
