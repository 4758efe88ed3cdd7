// The attribute calls on a testfs tree: owner and mode changes with their set-id rules, the
// truncation family, the utime family's permission split, the access check with the real ids,
// fallocate's mode checks, and what the one gate refuses for everyone.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/namei.h>
#include <vorex/pagemap.h>
#include <vorex/resource.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/utime.h>

#include "fs/notify/standin_events.h"
#include "fs/tests/namei_fixture.h"
#include "fs/tests/fd_fixture.h"
#include "log_scan.h"

using namei_fixture::as_user;
using namei_fixture::tree;
using fd_fixture::close_fd;
using fd_fixture::open_fd;

namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
const struct timespec long_ago = {1000, 0};

// Sets owner and mode directly (as a file system would have them from disk).
void own(struct dentry *d, u32 uid, u32 gid, umode_t perm) {
  struct inode *inode = d->d_inode;
  inode->i_uid.val = uid;
  inode->i_gid.val = gid;
  inode->i_mode = (umode_t)((inode->i_mode & S_IFMT) | perm);
}

}  // namespace

KTEST_LATE(attr_calls, chown_and_chmod_set_id_rules) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f");
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(f && d);
  struct inode *fi = f->d_inode;

  // A new owner does not inherit the old one's set-id power; a directory keeps its bits.
  own(f, 0, 0, 06755);
  KEXPECT_EQ(0l, sys_chown("f", 1000, 1000));
  KEXPECT_EQ((umode_t)(S_IFREG | 0755), fi->i_mode);
  KEXPECT_EQ(1000u, fi->i_uid.val);
  own(d, 0, 0, 06755);
  KEXPECT_EQ(0l, sys_lchown("d", 1000, (u32)-1));
  KEXPECT_EQ((umode_t)(S_IFDIR | 06755), d->d_inode->i_mode);
  KEXPECT_EQ(0u, d->d_inode->i_gid.val);

  // chown(-1, -1): nothing but the change time moves.
  own(f, 5, 6, 0644);
  fi->i_ctime = fi->i_mtime = long_ago;
  KEXPECT_EQ(0l, sys_chown("f", (u32)-1, (u32)-1));
  KEXPECT_EQ(5u, fi->i_uid.val);
  KEXPECT_EQ(6u, fi->i_gid.val);
  KEXPECT_TRUE(!same_time(fi->i_ctime, long_ago));
  KEXPECT_TRUE(same_time(fi->i_mtime, long_ago));
  KEXPECT_EQ(-EINVAL, sys_fchownat(AT_FDCWD, "f", 1, 1, 0x200));

  {
    // The owner, not in group 2000: set-group-id is dropped, the rest applies.
    own(f, 1000, 2000, 0644);
    as_user u(1000, 1000);
    KEXPECT_EQ(0l, sys_chmod("f", 02755));
    KEXPECT_EQ((umode_t)(S_IFREG | 0755), fi->i_mode);
    // Giving the file away, or to a group he is not in: refused.
    KEXPECT_EQ(-EPERM, sys_chown("f", 1001, (u32)-1));
    KEXPECT_EQ(-EPERM, sys_chown("f", (u32)-1, 2001));
    KEXPECT_EQ(0l, sys_chown("f", 1000, 1000));  // his own group
    KEXPECT_EQ(1000u, fi->i_gid.val);
  }
  {
    as_user u(1001, 1001);
    KEXPECT_EQ(-EPERM, sys_chmod("f", 0777));
  }
  // Through a descriptor; a path-only one does not do.
  int fd = open_fd(t.mnt, f, FM_READ);
  int pfd = open_fd(t.mnt, f, FM_PATH);
  KASSERT_TRUE(fd >= 0 && pfd >= 0);
  KEXPECT_EQ(0l, sys_fchmod((unsigned)fd, 0600));
  KEXPECT_EQ((umode_t)(S_IFREG | 0600), fi->i_mode);
  KEXPECT_EQ(-EBADF, sys_fchmod((unsigned)pfd, 0644));
  KEXPECT_EQ(0l, sys_fchown((unsigned)fd, 7, 8));
  KEXPECT_EQ(7u, fi->i_uid.val);
  // AT_EMPTY_PATH names the descriptor's file, even a path-only one.
  KEXPECT_EQ(0l, sys_fchownat(pfd, "", 9, 9, AT_EMPTY_PATH));
  KEXPECT_EQ(9u, fi->i_uid.val);
  close_fd(pfd);
  close_fd(fd);
}

KTEST_LATE(attr_calls, the_gate_refuses_for_everyone) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f");
  KASSERT_TRUE(f);
  struct inode *fi = f->d_inode;
  struct timespec now[2] = {{5, 0}, {6, 0}};

  // Immutable and append-only files refuse mode, owner and explicit times, even to root.
  static const unsigned int flags[] = {S_IMMUTABLE, S_APPEND};
  for (unsigned int flag : flags) {
    inode_set_flags(fi, flag, flag);
    KEXPECT_EQ(-EPERM, sys_chmod("f", 0600));
    KEXPECT_EQ(-EPERM, sys_chown("f", 1, 1));
    KEXPECT_EQ(-EPERM, sys_utimensat(AT_FDCWD, "f", now, 0));
    inode_set_flags(fi, 0, flag);
  }
  KEXPECT_EQ(0l, sys_chmod("f", 0600));
  // Watchers of the file and of its directory hear of it.
  struct fsnotify_standin_event self = fsnotify_standin_event(0), parent = fsnotify_standin_event(1);
  KEXPECT_TRUE(self.inode == fi);
  KEXPECT_EQ(FS_ATTRIB, self.mask);
  KEXPECT_TRUE(parent.dentry == f);
  KEXPECT_EQ(FS_ATTRIB, parent.mask);
  KEXPECT_EQ(0l, sys_truncate("f", 1));
  KEXPECT_EQ(FS_MODIFY, fsnotify_standin_event(0).mask);

  // Ids that map to nobody cannot be stored, nor left in place by another change.
  struct iattr attr = {};
  attr.ia_valid = ATTR_UID;
  attr.ia_uid.val = (u32)-1;
  inode_lock(fi);
  KEXPECT_EQ(-EOVERFLOW, notify_change(f, &attr, nullptr));
  inode_unlock(fi);
  fi->i_gid.val = (u32)-1;
  KEXPECT_EQ(-EOVERFLOW, sys_chmod("f", 0644));
  fi->i_gid.val = 0;
  KEXPECT_EQ(0l, sys_chmod("f", 0644));

  // A caller without the inode's lock is warned about, once.
  u64 from = log_seq_now();
  attr.ia_valid = ATTR_CTIME;
  KEXPECT_EQ(0, notify_change(f, &attr, nullptr));
  KEXPECT_EQ(0, notify_change(f, &attr, nullptr));
  KEXPECT_EQ(1, log_count(from, "fs/attr.cpp"));
}

KTEST_LATE(attr_calls, truncate_family) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0666);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *fifo = namei_fixture::tree::keep(testfs_mknod(t.mnt->mnt_root, "p", S_IFIFO | 0666, 0));
  KASSERT_TRUE(f && d && fifo);
  struct inode *fi = f->d_inode;

  KEXPECT_EQ(-EISDIR, sys_truncate("d", 0));
  KEXPECT_EQ(-EINVAL, sys_truncate("p", 0));
  KEXPECT_EQ(-EINVAL, sys_truncate("f", -1));
  KEXPECT_EQ(0l, sys_truncate("f", 100));
  KEXPECT_EQ(100ll, i_size_read(fi));
  KEXPECT_EQ(0l, sys_truncate64("f", 1ll << 32));
  KEXPECT_EQ(1ll << 32, i_size_read(fi));
  KEXPECT_EQ(0l, sys_truncate("f", 0));

  // A writer without the privilege loses the set-id bits with the data.
  own(f, 1000, 1000, 06777);
  {
    as_user u(1001, 1001);
    KEXPECT_EQ(0l, sys_truncate("f", 10));
  }
  KEXPECT_EQ((umode_t)(S_IFREG | 0777), fi->i_mode);
  {
    as_user u(1001, 1001);
    own(f, 1000, 1000, 0644);
    KEXPECT_EQ(-EACCES, sys_truncate("f", 0));
  }
  own(f, 0, 0, 0666);

  // ftruncate: written-to regular files only; 32-bit lengths unless opened for large files.
  int rd = open_fd(t.mnt, f, FM_READ);
  int wr = open_fd(t.mnt, f, FM_READ | FM_WRITE);
  int large = open_fd(t.mnt, f, FM_WRITE, O_LARGEFILE);
  KASSERT_TRUE(rd >= 0 && wr >= 0 && large >= 0);
  KEXPECT_EQ(-EINVAL, sys_ftruncate((unsigned)rd, 0));
  KEXPECT_EQ(-EINVAL, sys_ftruncate((unsigned)wr, 1ul << 31));
  KEXPECT_EQ(-EINVAL, sys_ftruncate64((unsigned)wr, -1));
  KEXPECT_EQ(0l, sys_ftruncate64((unsigned)wr, 1ll << 31));
  KEXPECT_EQ(1ll << 31, i_size_read(fi));
  KEXPECT_EQ(0l, sys_ftruncate((unsigned)large, (1ul << 31) + 1));
  KEXPECT_EQ((1ll << 31) + 1, i_size_read(fi));
  fi->i_mtime = long_ago;
  KEXPECT_EQ(0l, sys_ftruncate((unsigned)wr, 5));
  KEXPECT_EQ(5ll, i_size_read(fi));
  KEXPECT_TRUE(!same_time(fi->i_mtime, long_ago));
  inode_set_flags(fi, S_APPEND, S_APPEND);
  KEXPECT_EQ(-EPERM, sys_ftruncate((unsigned)wr, 0));
  KEXPECT_EQ(-EPERM, sys_truncate("f", 0));
  inode_set_flags(fi, 0, S_APPEND);
  KEXPECT_EQ(-EBADF, sys_ftruncate(999, 0));

  // Growing past the file-size limit is refused; shrinking is not limited.
  struct rlimit *lim = &current->signal->rlim[RLIMIT_FSIZE];
  unsigned long saved = lim->rlim_cur;
  lim->rlim_cur = 4096;
  // Blocked, the signal stays pending where this kernel thread would otherwise ignore it.
  kernel_sigset_t blocked = current->blocked;
  sigaddset(&current->blocked, SIGXFSZ);
  flush_signals(current);
  KEXPECT_EQ(-EFBIG, sys_ftruncate((unsigned)wr, 8192));
  KEXPECT_TRUE(sigismember(&current->pending.signal, SIGXFSZ));
  flush_signals(current);
  current->blocked = blocked;
  KEXPECT_EQ(0l, sys_ftruncate((unsigned)wr, 4096));
  KEXPECT_EQ(0l, sys_ftruncate((unsigned)wr, 1));
  lim->rlim_cur = saved;
  // Past the super block's maximum.
  KEXPECT_EQ(-EFBIG, sys_ftruncate64((unsigned)wr, fi->i_sb->s_maxbytes + 1));
  close_fd(large);
  close_fd(wr);
  close_fd(rd);
}

KTEST_LATE(attr_calls, utimes_family) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f");
  struct dentry *l = t.link(nullptr, "l", "f");
  KASSERT_TRUE(f && l);
  struct inode *fi = f->d_inode;
  own(f, 0, 0, 0666);
  fi->i_atime = fi->i_mtime = fi->i_ctime = long_ago;

  // Both omitted: a success that touches nothing, not even the change time.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  KEXPECT_EQ(0l, sys_utimensat(AT_FDCWD, "f", ts, 0));
  KEXPECT_TRUE(same_time(fi->i_ctime, long_ago));

  // Explicit times, one omitted.
  ts[0] = {77, 123};
  ts[1] = {0, UTIME_OMIT};
  KEXPECT_EQ(0l, sys_utimensat(AT_FDCWD, "f", ts, 0));
  KEXPECT_TRUE(same_time(fi->i_atime, (struct timespec){77, 123}));
  KEXPECT_TRUE(same_time(fi->i_mtime, long_ago));
  KEXPECT_TRUE(!same_time(fi->i_ctime, long_ago));

  ts[1] = {1, 1000000000};
  KEXPECT_EQ(-EINVAL, sys_utimensat(AT_FDCWD, "f", ts, 0));
  ts[1] = {1, -1};
  KEXPECT_EQ(-EINVAL, sys_utimensat(AT_FDCWD, "f", ts, 0));
  ts[1] = {0, UTIME_NOW};
  KEXPECT_EQ(-EINVAL, sys_utimensat(AT_FDCWD, "f", ts, 0x200));

  {
    // Another user who may write: "now" is his, given times are the owner's.
    as_user u(1000, 1000);
    struct timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    fi->i_mtime = long_ago;
    KEXPECT_EQ(0l, sys_utimensat(AT_FDCWD, "f", both_now, 0));
    KEXPECT_TRUE(!same_time(fi->i_mtime, long_ago));
    KEXPECT_EQ(0l, sys_utimes("f", nullptr));
    struct timespec given[2] = {{1, 0}, {2, 0}};
    KEXPECT_EQ(-EPERM, sys_utimensat(AT_FDCWD, "f", given, 0));
    own(f, 0, 0, 0644);
    KEXPECT_EQ(-EACCES, sys_utimensat(AT_FDCWD, "f", both_now, 0));
    own(f, 0, 0, 0666);
  }

  // utime: seconds only; futimesat and utimes: microseconds, checked.
  struct utimbuf ub = {300, 400};
  KEXPECT_EQ(0l, sys_utime("f", &ub));
  KEXPECT_TRUE(same_time(fi->i_atime, (struct timespec){300, 0}));
  KEXPECT_TRUE(same_time(fi->i_mtime, (struct timespec){400, 0}));
  struct timeval tv[2] = {{10, 5}, {20, 999999}};
  KEXPECT_EQ(0l, sys_utimes("f", tv));
  KEXPECT_TRUE(same_time(fi->i_atime, (struct timespec){10, 5000}));
  KEXPECT_TRUE(same_time(fi->i_mtime, (struct timespec){20, 999999000}));
  tv[1].tv_usec = 1000000;
  KEXPECT_EQ(-EINVAL, sys_futimesat(AT_FDCWD, "f", tv));
  tv[1].tv_usec = -1;
  KEXPECT_EQ(-EINVAL, sys_utimes("f", tv));

  // The link itself with AT_SYMLINK_NOFOLLOW; a descriptor with a null name.
  struct timespec lt[2] = {{50, 0}, {60, 0}};
  KEXPECT_EQ(0l, sys_utimensat(AT_FDCWD, "l", lt, AT_SYMLINK_NOFOLLOW));
  KEXPECT_TRUE(same_time(l->d_inode->i_mtime, (struct timespec){60, 0}));
  KEXPECT_TRUE(same_time(fi->i_mtime, (struct timespec){20, 999999000}));
  int fd = open_fd(t.mnt, f, FM_READ);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(0l, sys_utimensat(fd, nullptr, lt, 0));
  KEXPECT_TRUE(same_time(fi->i_mtime, (struct timespec){60, 0}));
  KEXPECT_EQ(-EINVAL, sys_utimensat(fd, nullptr, lt, AT_SYMLINK_NOFOLLOW));
  close_fd(fd);
  KEXPECT_EQ(-EBADF, sys_utimensat(fd, nullptr, lt, 0));
}

KTEST_LATE(attr_calls, access_with_real_ids) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0600);
  struct dentry *fifo = namei_fixture::tree::keep(testfs_mknod(t.mnt->mnt_root, "p", S_IFIFO | 0666, 0));
  KASSERT_TRUE(f && fifo);

  KEXPECT_EQ(0l, sys_access("f", 4 | 2));
  KEXPECT_EQ(-EINVAL, sys_access("f", 8));
  KEXPECT_EQ(-ENOENT, sys_faccessat(AT_FDCWD, "missing", 0));
  // A read-only mount: writing the file would write the mount, writing the FIFO would not.
  t.mnt->mnt_flags |= MNT_READONLY;
  KEXPECT_EQ(-EROFS, sys_access("f", 2));
  KEXPECT_EQ(0l, sys_access("p", 2));
  KEXPECT_EQ(0l, sys_access("f", 4));
  t.mnt->mnt_flags &= ~MNT_READONLY;
  // A mount that forbids execution answers for its regular files, whatever their mode.
  own(f, 0, 0, 0755);
  KEXPECT_EQ(0l, sys_access("f", 1));
  t.mnt->mnt_flags |= MNT_NOEXEC;
  KEXPECT_EQ(-EACCES, sys_access("f", 1));
  KEXPECT_EQ(0l, sys_access("f", 4));
  t.mnt->mnt_flags &= ~MNT_NOEXEC;
  own(f, 0, 0, 0600);

  // A set-uid-root program run by user 1000: effective root, but the question is about 1000.
  struct cred *c = prepare_creds();
  KASSERT_TRUE(c);
  c->uid.val = 1000;
  c->gid.val = 1000;
  const struct cred *old = override_creds(c);
  KEXPECT_EQ(-EACCES, sys_access("f", 4));
  KEXPECT_EQ(0l, sys_access("p", 2));
  revert_creds(old);
  KEXPECT_EQ(0l, sys_access("f", 4));  // the caller's own credentials are back
  put_cred(c);
}

namespace {
int fallocate_calls;
long count_fallocate(struct file *, int, loff_t, loff_t) {
  fallocate_calls++;
  return 0;
}
}  // namespace

KTEST_LATE(attr_calls, fallocate_checks) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0644);
  KASSERT_TRUE(f);
  int rd = open_fd(t.mnt, f, FM_READ);
  int wr = open_fd(t.mnt, f, FM_WRITE);
  KASSERT_TRUE(rd >= 0 && wr >= 0);

  static const struct {
    int mode;
    loff_t off, len;
    long want;
  } cases[] = {
      {0, -1, 1, -EINVAL},
      {0, 0, 0, -EINVAL},
      {0x40, 0, 1, -EOPNOTSUPP},
      {FALLOC_FL_PUNCH_HOLE, 0, 1, -EOPNOTSUPP},
      {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 1, -EOPNOTSUPP},
      {FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 1, -EINVAL},
      {FALLOC_FL_INSERT_RANGE | FALLOC_FL_ZERO_RANGE, 0, 1, -EINVAL},
      {0, 0x7fffffffffffffffll, 1, -EFBIG},
      {0, 1ll << 43, 1, -EFBIG},
      // testfs files have no fallocate slot.
      {0, 0, 4096, -EOPNOTSUPP},
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_fallocate(wr, c.mode, c.off, c.len));
  KEXPECT_EQ(-EBADF, sys_fallocate(rd, 0, 0, 4096));
  KEXPECT_EQ(-EBADF, sys_fallocate(999, 0, 0, 4096));

  // With a slot: called once the checks pass; append-only allows only keep-size growth.
  struct fd h = fdget((unsigned)wr);
  KASSERT_TRUE(h.file);
  struct file_operations fops = *h.file->f_op;
  fops.fallocate = count_fallocate;
  const struct file_operations *saved = h.file->f_op;
  h.file->f_op = &fops;
  KEXPECT_EQ(0l, sys_fallocate(wr, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096));
  KEXPECT_EQ(1, fallocate_calls);
  inode_set_flags(f->d_inode, S_APPEND, S_APPEND);
  KEXPECT_EQ(-EPERM, sys_fallocate(wr, FALLOC_FL_ZERO_RANGE, 0, 4096));
  KEXPECT_EQ(0l, sys_fallocate(wr, 0, 0, 4096));
  KEXPECT_EQ(0l, sys_fallocate(wr, FALLOC_FL_KEEP_SIZE, 0, 4096));
  inode_set_flags(f->d_inode, S_IMMUTABLE, S_APPEND | S_IMMUTABLE);
  KEXPECT_EQ(-EPERM, sys_fallocate(wr, FALLOC_FL_KEEP_SIZE, 0, 4096));
  inode_set_flags(f->d_inode, 0, S_IMMUTABLE);
  KEXPECT_EQ(3, fallocate_calls);
  h.file->f_op = saved;
  fdput(h);
  close_fd(wr);
  close_fd(rd);
}
