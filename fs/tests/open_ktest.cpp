// Opening and closing files on the running kernel: the open calls over a testfs tree that is the
// case's root, with an empty descriptor table of its own. Every failing open must leave no
// descriptor reserved and no file object behind.
#include <vorex/capability.h>
#include <vorex/cdev.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/fs_struct.h>
#include <vorex/fsnotify.h>
#include <vorex/root_dev.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/notify/standin_events.h"
#include "fs/standin_records.h"
#include "namei_fixture.h"
#include "rw_fixture.h"
#include "user_mode.h"

// From user mode: open("f", O_RDONLY); open of an unmapped name; openat(AT_FDCWD, "f",
// O_CREAT | O_EXCL | O_WRONLY, 0644); creat("g", 0600); close of the first descriptor. Results
// (v0, a3) in s0/s2, s3/s4, s5/s6, s7, s8.
USER_SNIPPET(openuser, open_calls,
             "\tlui $17, 0x40\n\tori $17, $17, 0x1000\n\tli $8, 0x66\n\tsb $8, 0($17)\n\tsb $0, 1($17)\n"
             "\tli $8, 0x67\n\tsb $8, 4($17)\n\tsb $0, 5($17)\n"
             "\tli $2, 4005\n\tmove $4, $17\n\tmove $5, $0\n\tmove $6, $0\n\tsyscall\n\tmove $16, $2\n\tmove $18, $7\n"
             "\tli $2, 4005\n\tli $4, 0x10\n\tmove $5, $0\n\tmove $6, $0\n\tsyscall\n\tmove $19, $2\n\tmove $20, $7\n"
             "\tli $2, 4288\n\tli $4, -100\n\tmove $5, $17\n\tli $6, 0x501\n\tli $7, 0644\n\tsyscall\n"
             "\tmove $21, $2\n\tmove $22, $7\n"
             "\tli $2, 4008\n\taddiu $4, $17, 4\n\tli $5, 0600\n\tsyscall\n\tmove $23, $2\n"
             "\tli $2, 4006\n\tmove $4, $16\n\tsyscall\n\tmove $30, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")

namespace {

using namei_fixture::as_user;
using namei_fixture::tree;

// A case's world: the tree as root and working directory, and an empty descriptor table.
struct world {
  tree t;
  rw_fixture::table fds;
  bool ok() const { return t.ok && fds.ok; }
  struct file *file(long fd) { return fds.file((int)fd); }
};

// Whether the descriptor table and the file objects are as they were: the lowest free
// descriptor is `lowest`, and no file object was added.
bool nothing_left(unsigned long files_before, int lowest) {
  flush_delayed_fput();
  int fd = get_unused_fd_flags(0);
  if (fd >= 0) put_unused_fd((unsigned)fd);
  return fd == lowest && get_nr_files_exact() == files_before;
}

struct open_row {
  const char *name;
  int flags;
  long want;
};

}  // namespace

KTEST_LATE(open, failures_leave_nothing_behind) {
  world w;
  KASSERT_TRUE(w.ok());
  KASSERT_TRUE(w.t.file(nullptr, "f") && w.t.dir(nullptr, "d"));
  KASSERT_TRUE(w.t.link(nullptr, "dangling", "nowhere") && w.t.link(nullptr, "lf", "f"));
  KASSERT_TRUE(w.t.link(nullptr, "loop", "loop"));
  const open_row rows[] = {
      {"f", O_CREAT | O_EXCL, -EEXIST},
      {"dangling", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},  // the link itself exists
      {"d/", O_CREAT, -EISDIR},
      {"new/", O_CREAT, -EISDIR},
      {"d", O_CREAT, -EISDIR},
      {"d", O_WRONLY, -EISDIR},
      {"d", O_RDWR, -EISDIR},
      {"f/", O_RDONLY, -ENOTDIR},
      {"f", O_DIRECTORY, -ENOTDIR},
      {"lf", O_NOFOLLOW, -ELOOP},
      {"loop", O_CREAT | O_WRONLY, -ELOOP},
      {"missing", O_RDONLY, -ENOENT},
      {"missing/x", O_CREAT, -ENOENT},
      {"f", __O_TMPFILE | O_RDWR, -EINVAL},
      {"d", O_TMPFILE | O_RDONLY, -EINVAL},
      {"f", O_DIRECT, -EINVAL},  // testfs has no direct I/O
      {"", O_RDONLY, -ENOENT},
  };
  unsigned long files_before = get_nr_files_exact();
  for (const open_row &r : rows) {
    long got = sys_open(r.name, r.flags, 0644);
    if (got != r.want) printk("row \"%s\" flags %#x\n", r.name, r.flags);
    KEXPECT_EQ(r.want, got);
    KEXPECT_TRUE(nothing_left(files_before, 0));
  }
  // A name that did not exist was not created by the failures above.
  KEXPECT_EQ(-ENOENT, sys_open("new", O_RDONLY, 0));

  // The successes: descriptors from the lowest up, the file bound to its dentry and operations.
  long fd = sys_open("lf", O_RDONLY, 0);  // follows the link
  KASSERT_EQ(0, fd);
  struct file *f = w.file(fd);
  KEXPECT_EQ(0, strcmp((const char *)f->f_path.dentry->d_name.name, "f"));
  KEXPECT_TRUE(S_ISREG(file_inode(f)->i_mode));
  KEXPECT_EQ(FM_READ | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS, f->f_mode & ~FM_CAN_READ);
  KEXPECT_EQ(1, sys_openat(AT_FDCWD, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  KEXPECT_TRUE(get_close_on_exec(1));
  KEXPECT_EQ(2, sys_openat(1, "../f", O_RDWR | O_CREAT, 0));  // relative to a directory descriptor
  KEXPECT_EQ(0, sys_close(0));
  KEXPECT_EQ(-EBADF, sys_close(0));
  KEXPECT_EQ(0, sys_close(1));
  KEXPECT_EQ(0, sys_close(2));

  // O_CREAT without O_EXCL follows a dangling link and creates its target.
  KEXPECT_EQ(0, sys_open("dangling", O_CREAT | O_WRONLY, 0600));
  KEXPECT_EQ(1, sys_open("nowhere", O_RDONLY, 0));
}

KTEST_LATE(open, calls_from_user_mode) {
  world w;
  KASSERT_TRUE(w.ok());
  KASSERT_TRUE(w.t.file(nullptr, "f"));
  ktest_user::user_program p = open_calls.program();
  p.real_syscalls = true;
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[16]);
  KEXPECT_EQ(0u, r.regs[18]);
  KEXPECT_EQ((u32)EFAULT, r.regs[19]);
  KEXPECT_EQ(1u, r.regs[20]);
  KEXPECT_EQ((u32)EEXIST, r.regs[21]);
  KEXPECT_EQ(1u, r.regs[22]);
  KEXPECT_EQ(1u, r.regs[23]);  // creat: the lowest free descriptor
  KEXPECT_EQ(0u, r.regs[30]);
  struct file *g = w.file(1);
  KASSERT_TRUE(g != nullptr);
  KEXPECT_EQ(0, strcmp((const char *)g->f_path.dentry->d_name.name, "g"));
  KEXPECT_EQ(O_WRONLY, (int)g->f_flags);  // creation and truncation are the open's, not the file's
  KEXPECT_EQ(FM_WRITE, g->f_mode & (FM_READ | FM_WRITE));
  KEXPECT_TRUE(w.file(0) == nullptr);
}

KTEST_LATE(open, path_only_files) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *secret = w.t.file(nullptr, "secret", 0000);
  struct dentry *link = w.t.link(nullptr, "lf", "secret");
  KASSERT_TRUE(secret && w.t.dir(nullptr, "d") && link);

  // The link itself, path-only, with no operations; every other flag is ignored.
  long fd = sys_open("lf", O_PATH | O_NOFOLLOW | O_RDWR | O_TRUNC | O_CREAT, 0);
  KASSERT_EQ(0, fd);
  struct file *f = w.file(fd);
  KEXPECT_TRUE(f->f_path.dentry == link);
  KEXPECT_EQ(FM_PATH, f->f_mode);
  KEXPECT_EQ(O_PATH | O_NOFOLLOW, (int)f->f_flags);
  KEXPECT_TRUE(f->f_op && !f->f_op->open && !f->f_op->read && !f->f_op->release);
  char c;
  KEXPECT_EQ(-EBADF, sys_read((unsigned)fd, &c, 1));

  // No permission is checked on the file itself.
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EACCES, sys_open("secret", O_RDONLY, 0));
    KEXPECT_EQ(1, sys_open("secret", O_PATH, 0));
  }
  // A path-only directory can be entered.
  long dfd = sys_open("d", O_PATH | O_DIRECTORY, 0);
  KASSERT_EQ(2, dfd);
  KEXPECT_EQ(0, sys_fchdir((unsigned)dfd));
  KEXPECT_EQ(-ENOENT, sys_open("secret", O_PATH, 0));
  KEXPECT_EQ(3, sys_open("../secret", O_PATH, 0));
  KEXPECT_EQ(-ENOTDIR, sys_open("/secret", O_PATH | O_DIRECTORY, 0));
}

KTEST_LATE(open, creation_mode_and_read_only_mounts) {
  world w;
  KASSERT_TRUE(w.ok());
  KASSERT_TRUE(w.t.file(nullptr, "f", 0666));
  current->fs->umask = 022;
  long fd = sys_open("new", O_CREAT | O_WRONLY, 0666);
  KASSERT_EQ(0, fd);
  struct inode *inode = file_inode(w.file(fd));
  KEXPECT_EQ(S_IFREG | 0644, inode->i_mode);
  // The directory is told of the creation, then the parent and the file of the open.
  struct fsnotify_standin_event ev = fsnotify_standin_event(2);
  KEXPECT_TRUE(ev.inode == w.t.mnt->mnt_root->d_inode && ev.mask == FS_CREATE);
  ev = fsnotify_standin_event(1);
  KEXPECT_TRUE(ev.dentry == w.file(fd)->f_path.dentry && ev.mask == FS_OPEN);
  ev = fsnotify_standin_event(0);
  KEXPECT_TRUE(ev.inode == inode && ev.mask == FS_OPEN);
  KEXPECT_EQ(1, sys_open(".", O_RDONLY, 0));
  KEXPECT_EQ(FS_OPEN | FS_ISDIR, fsnotify_standin_event(0).mask);
  sys_close(1);
  // The creator may write to a file it just made, whatever mode it gave it.
  KEXPECT_EQ(1, sys_open("private", O_CREAT | O_EXCL | O_RDWR, 0));
  KEXPECT_EQ(S_IFREG | 0000, file_inode(w.file(1))->i_mode);
  sys_close(0);
  sys_close(1);

  // No write permission in the directory: creation is refused, opening what exists is not.
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EACCES, sys_open("other", O_CREAT | O_RDONLY, 0644));
    KEXPECT_EQ(0, sys_open("f", O_CREAT | O_RDONLY, 0644));
    sys_close(0);
  }

  flush_delayed_fput();
  unsigned long files_before = get_nr_files_exact();
  w.t.mnt->mnt_flags |= MNT_READONLY;
  const open_row rows[] = {
      {"absent", O_CREAT | O_WRONLY, -EROFS},
      {"absent", O_CREAT | O_RDONLY, -EROFS},
      {"absent", O_CREAT | O_EXCL, -EROFS},
      {"f", O_CREAT | O_EXCL, -EEXIST},
      {"f", O_WRONLY, -EROFS},
      {"f", O_RDONLY | O_TRUNC, -EROFS},
      {"absent", O_RDONLY, -ENOENT},
  };
  for (const open_row &r : rows) {
    long got = sys_open(r.name, r.flags, 0644);
    if (got != r.want) printk("row \"%s\" flags %#x\n", r.name, r.flags);
    KEXPECT_EQ(r.want, got);
    KEXPECT_TRUE(nothing_left(files_before, 0));
  }
  // An existing file opened with O_CREAT opens for reading.
  KEXPECT_EQ(0, sys_open("f", O_CREAT | O_RDONLY, 0644));
  w.t.mnt->mnt_flags &= ~MNT_READONLY;
}

namespace {

int driver_opens;
int counting_open(struct inode *, struct file *) {
  driver_opens++;
  return 0;
}
constinit const struct file_operations counting_fops = {.open = counting_open};
constinit const struct file_operations large_fops = {.open = generic_file_open};
int positive_open(struct inode *, struct file *) { return 7; }
constinit const struct file_operations positive_fops = {.open = positive_open};

}  // namespace

KTEST_LATE(open, truncation_and_write_checks) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *f = w.t.file(nullptr, "f", 0644);
  KASSERT_TRUE(f != nullptr);
  struct dentry *dev = namei_fixture::tree::keep(testfs_mknod(w.t.mnt->mnt_root, "null", S_IFCHR | 0666, MKDEV(240, 7)));
  struct dentry *fifo = namei_fixture::tree::keep(testfs_mknod(w.t.mnt->mnt_root, "fifo", S_IFIFO | 0666, 0));
  KASSERT_TRUE(dev && fifo);

  // A regular file is truncated on open, and the truncation stamps its times.
  i_size_write(f->d_inode, 5000);
  f->d_inode->i_mtime = f->d_inode->i_ctime = timespec{0, 0};
  KASSERT_EQ(0, sys_open("f", O_WRONLY | O_TRUNC, 0));
  KEXPECT_EQ(0, i_size_read(f->d_inode));
  KEXPECT_TRUE((f->d_inode->i_mtime.tv_sec | f->d_inode->i_mtime.tv_nsec) != 0);
  KEXPECT_TRUE((f->d_inode->i_ctime.tv_sec | f->d_inode->i_ctime.tv_nsec) != 0);
  KEXPECT_EQ(1, atomic_read(&f->d_inode->i_writecount));  // the file's writer, not the truncation's
  sys_close(0);
  flush_delayed_fput();
  KEXPECT_EQ(0, atomic_read(&f->d_inode->i_writecount));

  // Devices and FIFOs are never truncated and need no write access to the mount: on a
  // read-only mount the open reaches the node's own open (no driver for the device; a FIFO
  // opened for writing without waiting finds no reader).
  w.t.mnt->mnt_flags |= MNT_READONLY;
  KEXPECT_EQ(-ENXIO, sys_open("null", O_WRONLY | O_TRUNC, 0));
  KEXPECT_EQ(-ENXIO, sys_open("fifo", O_WRONLY | O_TRUNC | O_NONBLOCK, 0));
  KEXPECT_EQ(-EROFS, sys_open("f", O_WRONLY | O_TRUNC, 0));
  w.t.mnt->mnt_flags &= ~MNT_READONLY;
  // Unless the mount forbids device nodes.
  w.t.mnt->mnt_flags |= MNT_NODEV;
  KEXPECT_EQ(-EACCES, sys_open("null", O_RDONLY, 0));
  w.t.mnt->mnt_flags &= ~MNT_NODEV;

  // Writing denied (a running program): no open for writing, no truncation; reading is fine.
  atomic_set(&f->d_inode->i_writecount, -1);
  KEXPECT_EQ(-ETXTBSY, sys_open("f", O_WRONLY, 0));
  KEXPECT_EQ(-ETXTBSY, sys_open("f", O_RDONLY | O_TRUNC, 0));
  KEXPECT_EQ(0, sys_open("f", O_RDONLY, 0));
  sys_close(0);
  atomic_set(&f->d_inode->i_writecount, 0);

  // Append-only: written only to append, never truncated.
  f->d_inode->i_flags |= S_APPEND;
  KEXPECT_EQ(-EPERM, sys_open("f", O_WRONLY, 0));
  KEXPECT_EQ(-EPERM, sys_open("f", O_WRONLY | O_APPEND | O_TRUNC, 0));
  KEXPECT_EQ(0, sys_open("f", O_WRONLY | O_APPEND, 0));
  KEXPECT_EQ(1, sys_open("f", O_RDONLY, 0));
  f->d_inode->i_flags &= ~S_APPEND;
  sys_close(0);
  sys_close(1);

  // O_NOATIME only for the owner.
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_open("f", O_RDONLY | O_NOATIME, 0));
    KEXPECT_EQ(0, sys_open("f", O_RDONLY, 0));
    sys_close(0);
  }

  // A file past 2 GB needs O_LARGEFILE where the open asks generic_file_open.
  struct dentry *big = w.t.file(nullptr, "big");
  KASSERT_TRUE(big != nullptr);
  const struct file_operations *own_fops = big->d_inode->i_fop;
  big->d_inode->i_fop = &large_fops;
  i_size_write(big->d_inode, 3ll << 30);
  KEXPECT_EQ(-EOVERFLOW, sys_open("big", O_RDONLY, 0));
  KEXPECT_EQ(0, sys_open("big", O_RDONLY | O_LARGEFILE, 0));
  sys_close(0);
  i_size_write(big->d_inode, 0);

  // The inode's own open is the one that runs.
  big->d_inode->i_fop = &counting_fops;
  driver_opens = 0;
  KEXPECT_EQ(0, sys_open("big", O_RDONLY, 0));
  KEXPECT_EQ(1, driver_opens);
  KEXPECT_EQ(0u, w.file(0)->f_mode & FM_CAN_READ);  // no read slot
  sys_close(0);
  flush_delayed_fput();
  // A positive answer from an open is a fault: the caller sees EINVAL.
  big->d_inode->i_fop = &positive_fops;
  KEXPECT_EQ(-EINVAL, sys_open("big", O_RDONLY, 0));
  big->d_inode->i_fop = nullptr;
  KEXPECT_EQ(-ENODEV, sys_open("big", O_RDONLY, 0));
  big->d_inode->i_fop = own_fops;
}

namespace {

constinit const struct inode_operations no_tmpfile_dir_ops = {.lookup = simple_lookup};

}  // namespace

KTEST_LATE(open, temporary_files) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *d = w.t.dir(nullptr, "d");
  KASSERT_TRUE(d && w.t.file(nullptr, "f"));

  long fd = sys_open("d", O_TMPFILE | O_RDWR, 0600);
  KASSERT_EQ(0, fd);
  struct inode *inode = file_inode(w.file(fd));
  KEXPECT_TRUE(S_ISREG(inode->i_mode));
  KEXPECT_EQ(0u, inode->i_nlink);
  KEXPECT_TRUE(inode->i_state & IST_LINKABLE);
  KEXPECT_TRUE(w.file(fd)->f_path.dentry->d_parent == d);
  KEXPECT_TRUE(w.file(fd)->f_mode & FM_WRITE);
  // O_EXCL: never to be given a name.
  fd = sys_open("d", O_TMPFILE | O_WRONLY | O_EXCL, 0600);
  KASSERT_EQ(1, fd);
  KEXPECT_TRUE(!(file_inode(w.file(fd))->i_state & IST_LINKABLE));

  KEXPECT_EQ(-ENOTDIR, sys_open("f", O_TMPFILE | O_RDWR, 0600));
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EACCES, sys_open("d", O_TMPFILE | O_RDWR, 0600));
  }
  // A directory whose file system cannot make unnamed files.
  const struct inode_operations *own = d->d_inode->i_op;
  d->d_inode->i_op = &no_tmpfile_dir_ops;
  KEXPECT_EQ(-EOPNOTSUPP, sys_open("d", O_TMPFILE | O_RDWR, 0600));
  d->d_inode->i_op = own;
  w.t.mnt->mnt_flags |= MNT_READONLY;
  KEXPECT_EQ(-EROFS, sys_open("d", O_TMPFILE | O_RDWR, 0600));
  w.t.mnt->mnt_flags &= ~MNT_READONLY;
}

namespace {

// An open that answers "stale" a given number of times, and a flush that answers a restart.
int stale_left, stale_calls;
int stale_open(struct inode *, struct file *) {
  stale_calls++;
  if (stale_left > 0) {
    stale_left--;
    return -EOPENSTALE;
  }
  return 0;
}
int flush_answer;
int answering_flush(struct file *, void *) { return flush_answer; }
constinit const struct file_operations stale_fops = {.open = stale_open, .flush = answering_flush};

}  // namespace

KTEST_LATE(open, stale_opens_walk_again) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *f = w.t.file(nullptr, "f");
  KASSERT_TRUE(f != nullptr);
  const struct file_operations *own = f->d_inode->i_fop;
  f->d_inode->i_fop = &stale_fops;

  unsigned long revals = namei_stats.reval_passes;
  stale_left = 1;
  stale_calls = 0;
  KEXPECT_EQ(0, sys_open("f", O_RDONLY, 0));
  KEXPECT_EQ(2, stale_calls);
  KEXPECT_EQ(revals, namei_stats.reval_passes);  // the reference walk was enough
  stale_left = 2;
  stale_calls = 0;
  KEXPECT_EQ(1, sys_open("f", O_RDONLY, 0));
  KEXPECT_EQ(3, stale_calls);
  KEXPECT_EQ(revals + 1, namei_stats.reval_passes);
  // Still stale after revalidating: the caller gets ESTALE, never the internal code.
  unsigned long files_before = get_nr_files_exact();
  stale_left = 3;
  KEXPECT_EQ(-ESTALE, sys_open("f", O_RDONLY, 0));
  KEXPECT_TRUE(nothing_left(files_before, 2));

  // close: the descriptor is gone whatever the flush says, and a restart code becomes EINTR.
  const int restarts[] = {-ERESTARTSYS, -ERESTARTNOINTR, -ERESTARTNOHAND, -ERESTART_RESTARTBLOCK};
  for (int code : restarts) {
    flush_answer = code;
    KEXPECT_EQ(-EINTR, sys_close(0));
    KEXPECT_TRUE(w.file(0) == nullptr);
    KEXPECT_EQ(-EBADF, sys_close(0));
    stale_left = 0;
    KASSERT_EQ(0, sys_open("f", O_RDONLY, 0));
  }
  flush_answer = -EIO;
  KEXPECT_EQ(-EIO, sys_close(0));
  flush_answer = 0;
  KEXPECT_EQ(0, sys_close(1));
  flush_delayed_fput();
  f->d_inode->i_fop = own;
}

KTEST_LATE(open, vhangup_needs_the_tty_capability) {
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_vhangup());
  }
  {
    as_user u(1000, 1000, 1u << CAP_SYS_TTY_CONFIG);
    KEXPECT_EQ(0, sys_vhangup());
  }
}

KTEST_LATE(open, kernel_opens) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *d = w.t.dir(nullptr, "d");
  struct dentry *link = w.t.link(nullptr, "lf", "f");
  KASSERT_TRUE(d && link && w.t.file(nullptr, "f"));

  struct file *f = filp_open("/d/../f", O_RDWR, 0);
  KASSERT_TRUE(!IS_ERR(f));
  KEXPECT_EQ(0, strcmp((const char *)f->f_path.dentry->d_name.name, "f"));
  KEXPECT_EQ(O_RDWR, (int)f->f_flags);

  struct file *clone = filp_clone_open(f);
  KASSERT_TRUE(!IS_ERR(clone));
  KEXPECT_TRUE(clone != f && clone->f_path.dentry == f->f_path.dentry && clone->f_path.mnt == f->f_path.mnt);
  KEXPECT_EQ(f->f_flags, clone->f_flags);
  KEXPECT_EQ(f->f_mode, clone->f_mode);
  KEXPECT_TRUE(clone->f_cred == f->f_cred);

  struct file *again = dentry_open(&f->f_path, O_RDONLY, current_cred());
  KASSERT_TRUE(!IS_ERR(again));
  KEXPECT_EQ(FM_READ, again->f_mode & (FM_READ | FM_WRITE));
  KEXPECT_EQ(-EINVAL, PTR_ERR(dentry_open(&f->f_path, O_RDONLY | O_DIRECT, current_cred())));
  KEXPECT_EQ(0, filp_close(again, nullptr));
  KEXPECT_EQ(0, filp_close(clone, nullptr));
  KEXPECT_EQ(0, filp_close(f, nullptr));

  // Relative to a given root, which bounds "..".
  KEXPECT_EQ(-ENOENT, PTR_ERR(file_open_root(d, w.t.mnt, "../f", O_RDONLY, 0)));
  f = file_open_root(w.t.mnt->mnt_root, w.t.mnt, "lf", O_RDONLY, 0);
  KASSERT_TRUE(!IS_ERR(f));
  filp_close(f, nullptr);
  // A root that is itself a link cannot be opened through.
  KEXPECT_EQ(-ELOOP, PTR_ERR(file_open_root(link, w.t.mnt, "", O_RDONLY, 0)));
  KEXPECT_EQ(-EINVAL, PTR_ERR(filp_open("/f", O_TMPFILE | O_RDONLY, 0)));
  flush_delayed_fput();
}

namespace {

// A directory whose file system looks up, creates and opens in one operation: it creates through
// testfs's own create and opens with finish_open, or hands a lookup back with finish_no_open.
struct atomic_log {
  int calls;
  unsigned flags;
  bool broken;  // answer 1 without finish_no_open
} atomic;
const struct inode_operations *testfs_dir_ops;

int atomic_open_op(struct inode *dir, struct dentry *dentry, struct file *file, unsigned open_flag, umode_t mode,
                   int *opened) {
  atomic.calls++;
  atomic.flags = open_flag;
  if (atomic.broken) return 1;
  if (!(open_flag & O_CREAT)) {
    struct dentry *res = simple_lookup(dir, dentry, 0);
    if (res) return (int)PTR_ERR(res);
    return finish_no_open(file, nullptr);
  }
  // Hashed as a negative name (which ends its lookup), then bound as testfs binds it.
  struct dentry *res = simple_lookup(dir, dentry, 0);
  if (res) return (int)PTR_ERR(res);
  int err = testfs_dir_ops->create(dir, dentry, mode, open_flag & O_EXCL);
  if (err) return err;
  *opened |= OPEN_CREATED;
  return finish_open(file, dentry, nullptr, opened);
}
struct inode_operations atomic_dir_ops;

}  // namespace

KTEST_LATE(open, atomic_open_by_the_file_system) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *ad = w.t.dir(nullptr, "ad", 0755);
  KASSERT_TRUE(ad != nullptr);
  testfs_dir_ops = ad->d_inode->i_op;
  atomic_dir_ops = *testfs_dir_ops;
  atomic_dir_ops.atomic_open = atomic_open_op;
  ad->d_inode->i_op = &atomic_dir_ops;
  current->fs->umask = 022;

  // Created and opened by the operation, under the umask, without a permission check.
  atomic = {};
  // Access mode 3 reaches the operation as read-write; the file itself neither reads nor writes.
  long fd = sys_open("ad/new", O_CREAT | 3, 0666);
  KASSERT_EQ(0, fd);
  KEXPECT_EQ(1, atomic.calls);
  KEXPECT_EQ((unsigned)(O_CREAT | O_RDWR), atomic.flags);
  KEXPECT_EQ(S_IFREG | 0644, file_inode(w.file(fd))->i_mode);
  KEXPECT_EQ(0, strcmp((const char *)w.file(fd)->f_path.dentry->d_name.name, "new"));
  KEXPECT_EQ(0u, w.file(fd)->f_mode & (FM_READ | FM_WRITE));
  // Cached now: the operation is not asked again.
  KEXPECT_EQ(1, sys_open("ad/new", O_RDONLY, 0));
  KEXPECT_EQ(1, atomic.calls);
  KEXPECT_EQ(-EEXIST, sys_open("ad/new", O_CREAT | O_EXCL, 0));

  // A lookup handed back: a missing name is ENOENT; on a read-only mount, the create error.
  unsigned long files_before = get_nr_files_exact();
  KEXPECT_EQ(-ENOENT, sys_open("ad/gone", O_WRONLY, 0));
  KEXPECT_EQ(2, atomic.calls);
  w.t.mnt->mnt_flags |= MNT_READONLY;
  KEXPECT_EQ(-EROFS, sys_open("ad/absent", O_CREAT | O_RDONLY, 0644));
  KEXPECT_EQ(3, atomic.calls);
  KEXPECT_EQ(-EROFS, sys_open("ad/absent", O_CREAT | O_EXCL, 0644));  // never asked: nothing to do
  KEXPECT_EQ(3, atomic.calls);
  w.t.mnt->mnt_flags &= ~MNT_READONLY;
  // An operation that answers "not opened" without saying what it found is a fault: EIO.
  atomic.broken = true;
  KEXPECT_EQ(-EIO, sys_open("ad/other", O_RDONLY, 0));
  atomic.broken = false;
  KEXPECT_TRUE(nothing_left(files_before, 2));
  ad->d_inode->i_op = testfs_dir_ops;
}

// init's console: descriptor 0 opened on the console node, 1 and 2 duplicating it, and a write
// to 1 reaching the console.
KTEST_LATE(open, console_on_descriptors) {
  world w;
  KASSERT_TRUE(w.ok());
  struct dentry *dev = w.t.dir(nullptr, "dev");
  KASSERT_TRUE(dev != nullptr);
  KASSERT_TRUE(namei_fixture::tree::keep(testfs_mknod(dev, "console", S_IFCHR | 0600, MKDEV(5, 1))));
  KASSERT_EQ(0, sys_open("/dev/console", O_RDWR, 0));
  KEXPECT_EQ(1, sys_dup(0));
  KEXPECT_EQ(2, sys_dup(0));
  static const char text[] = "console ok\n";
  KEXPECT_EQ((long)sizeof(text) - 1, sys_write(1, text, sizeof(text) - 1));

  // A path-only file on the node holds no reference on the device, and its release drops none.
  struct cdev *cdev = file_inode(w.file(0))->i_cdev;
  KASSERT_TRUE(cdev != nullptr);
  int refs = atomic_read(&cdev->kobj.refcount);
  KEXPECT_EQ(3, sys_open("/dev/console", O_PATH, 0));
  KEXPECT_EQ(0, sys_close(3));
  flush_delayed_fput();
  KEXPECT_EQ(refs, atomic_read(&cdev->kobj.refcount));
}
