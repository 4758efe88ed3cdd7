// Directory reading through the system calls on a testfs directory: record layouts, resuming
// after a short buffer, the errors, a signal after the first record, and the old one-entry call.
#include <asm/thread_info.h>
#include <vorex/dcache.h>
#include <vorex/dirent.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "fs/tests/d_path_fixture.h"
#include "fs/tests/fd_fixture.h"
#include "fs/tests/testfs.h"
#include "user_mode.h"

namespace {

// A testfs instance with directory "d" holding "a" and "bb", and regular file "f" at the top.
struct tree {
  struct vfsmount *mnt = nullptr;
  struct dentry *d = nullptr, *a = nullptr, *bb = nullptr, *f = nullptr;
  bool ok = false;
  tree() {
    if (testfs_register()) return;
    mnt = testfs_mount(nullptr);
    if (IS_ERR_OR_NULL(mnt)) return;
    d = testfs_mkdir(mnt->mnt_root, "d", 0755);
    a = IS_ERR(d) ? d : testfs_create(d, "a", 0644);
    bb = IS_ERR(a) ? a : testfs_create(d, "bb", 0644);
    f = IS_ERR(bb) ? bb : testfs_create(mnt->mnt_root, "f", 0644);
    ok = !IS_ERR(f);
  }
  ~tree() {
    if (IS_ERR_OR_NULL(mnt)) return;
    struct dentry *held[] = {f, bb, a, d};
    for (struct dentry *x : held)
      if (!IS_ERR_OR_NULL(x)) dput(x);
    mntput(mnt);
  }
};

// `dentry` opened for reading on a descriptor of the test task, or a negative errno.
int open_fd(struct vfsmount *mnt, struct dentry *dentry) { return fd_fixture::open_fd(mnt, dentry, FM_READ); }
using fd_fixture::close_fd;

// The 64-bit records of one call, as (name, type, inode, next position).
struct entry64 {
  char name[8];
  unsigned int type;
  u64 ino;
  s64 off;
};
int parse64(const unsigned char *buf, long len, entry64 *out, int max) {
  int n = 0;
  for (long at = 0; at < len && n < max; n++) {
    const auto *r = reinterpret_cast<const struct getdents64_record *>(buf + at);
    strscpy(out[n].name, r->d_name, sizeof(out[n].name));
    out[n].type = r->d_type;
    out[n].ino = r->d_ino;
    out[n].off = r->d_off;
    at += r->d_reclen;
  }
  return n;
}

}  // namespace

KTEST_LATE(readdir, getdents64_records_and_resume) {
  tree t;
  KASSERT_TRUE(t.ok);
  int fd = open_fd(t.mnt, t.d);
  KASSERT_TRUE(fd >= 0);
  alignas(8) unsigned char buf[256];

  // Smaller than the first record ("." needs 24): refused, nothing consumed.
  memset(buf, 0xaa, sizeof(buf));
  KEXPECT_EQ(-EINVAL, sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), 23));
  // Exactly one record: ".", then the next call gives "..".
  KEXPECT_EQ(24l, sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), 24));
  const auto *r = reinterpret_cast<const struct getdents64_record *>(buf);
  KEXPECT_EQ(t.d->d_inode->i_ino, (unsigned long)r->d_ino);
  KEXPECT_EQ(1ll, (long long)r->d_off);
  KEXPECT_EQ(24u, (unsigned)r->d_reclen);
  KEXPECT_EQ((unsigned)DT_DIR, (unsigned)r->d_type);
  KEXPECT_EQ(0, memcmp(buf + 19, ".\0", 2));
  // The bytes after the name's 0 are not written.
  for (int i = 21; i < 24; i++) KEXPECT_EQ(0xaa, (int)buf[i]);
  KEXPECT_EQ(24l, sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), 24));
  KEXPECT_EQ(0, strcmp(r->d_name, ".."));

  // The rest in one call, then the end.
  long n = sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf));
  KEXPECT_EQ(48l, n);
  entry64 e[4];
  KASSERT_EQ(2, parse64(buf, n, e, 4));
  bool a_first = !strcmp(e[0].name, "a");
  KEXPECT_EQ(0, strcmp(e[a_first ? 0 : 1].name, "a"));
  KEXPECT_EQ(0, strcmp(e[a_first ? 1 : 0].name, "bb"));
  KEXPECT_EQ(8u, e[0].type);  // regular
  KEXPECT_EQ(3ll, e[0].off);
  KEXPECT_EQ(4ll, e[1].off);  // the last record carries where the walk ended
  KEXPECT_EQ(0l, sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf)));
  close_fd(fd);
}

KTEST_LATE(readdir, getdents_record_layout) {
  tree t;
  KASSERT_TRUE(t.ok);
  int fd = open_fd(t.mnt, t.d);
  KASSERT_TRUE(fd >= 0);
  alignas(4) unsigned char buf[64];
  memset(buf, 0xaa, sizeof(buf));
  // "." and "..": 16 bytes each, the type in the last byte, padding untouched.
  KEXPECT_EQ(32l, sys_getdents((unsigned)fd, reinterpret_cast<struct getdents_record *>(buf), 32));
  const auto *r = reinterpret_cast<const struct getdents_record *>(buf);
  KEXPECT_EQ(16u, (unsigned)r->d_reclen);
  KEXPECT_EQ(1u, r->d_off);
  KEXPECT_EQ((u32)t.d->d_inode->i_ino, r->d_ino);
  KEXPECT_EQ(0, memcmp(buf + 10, ".\0", 2));
  for (int i = 12; i < 15; i++) KEXPECT_EQ(0xaa, (int)buf[i]);
  KEXPECT_EQ(DT_DIR, (int)buf[15]);
  const auto *r2 = reinterpret_cast<const struct getdents_record *>(buf + 16);
  KEXPECT_EQ(16u, (unsigned)r2->d_reclen);
  KEXPECT_EQ(2u, r2->d_off);
  KEXPECT_EQ(0, strcmp(r2->d_name, ".."));
  close_fd(fd);
}

KTEST_LATE(readdir, errors) {
  tree t;
  KASSERT_TRUE(t.ok);
  alignas(8) unsigned char buf[128];
  // A regular file, a descriptor that is not open.
  int ffd = open_fd(t.mnt, t.f);
  KASSERT_TRUE(ffd >= 0);
  KEXPECT_EQ(-ENOTDIR, sys_getdents64((unsigned)ffd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf)));
  KEXPECT_EQ(-ENOTDIR, sys_getdents((unsigned)ffd, reinterpret_cast<struct getdents_record *>(buf), sizeof(buf)));
  KEXPECT_EQ(-ENOTDIR, sys_old_readdir((unsigned)ffd, reinterpret_cast<struct readdir_record *>(buf), 1));
  close_fd(ffd);
  KEXPECT_EQ(-EBADF, sys_getdents64(ffd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf)));
  KEXPECT_EQ(-EBADF, sys_old_readdir(ffd, reinterpret_cast<struct readdir_record *>(buf), 1));

  // A directory removed while open: rmdir marks its inode dead, and reading ends there.
  struct dentry *gone = testfs_mkdir(t.mnt->mnt_root, "gone", 0755);
  KASSERT_TRUE(!IS_ERR(gone));
  int gfd = open_fd(t.mnt, gone);
  KASSERT_TRUE(gfd >= 0);
  struct inode *inode = gone->d_inode;
  KEXPECT_EQ(0, testfs_remove(gone));
  inode_lock(inode);
  inode->i_flags |= S_DEAD;
  inode_unlock(inode);
  KEXPECT_EQ(-ENOENT, sys_getdents64((unsigned)gfd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf)));
  KEXPECT_EQ(-ENOENT, sys_getdents((unsigned)gfd, reinterpret_cast<struct getdents_record *>(buf), sizeof(buf)));
  close_fd(gfd);
}

// A signal pending once the first record is written ends the call with what it has.
KTEST_LATE(readdir, signal_after_first_record) {
  tree t;
  KASSERT_TRUE(t.ok);
  int fd = open_fd(t.mnt, t.d);
  KASSERT_TRUE(fd >= 0);
  alignas(8) unsigned char buf[256];
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  long n64 = sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf));
  long n32 = sys_getdents((unsigned)fd, reinterpret_cast<struct getdents_record *>(buf), sizeof(buf));
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  KEXPECT_EQ(24l, n64);
  KEXPECT_EQ(16l, n32);
  KEXPECT_EQ(0, strcmp(reinterpret_cast<struct getdents_record *>(buf)->d_name, ".."));
  close_fd(fd);
}

KTEST_LATE(readdir, old_readdir_one_entry_per_call) {
  tree t;
  KASSERT_TRUE(t.ok);
  int fd = open_fd(t.mnt, t.d);
  KASSERT_TRUE(fd >= 0);
  alignas(4) unsigned char buf[64];
  const auto *r = reinterpret_cast<const struct readdir_record *>(buf);
  static const char *const names[] = {".", ".."};
  for (int i = 0; i < 2; i++) {
    KEXPECT_EQ(1l, sys_old_readdir((unsigned)fd, reinterpret_cast<struct readdir_record *>(buf), 0));
    KEXPECT_EQ(0, strcmp(r->d_name, names[i]));
    KEXPECT_EQ(strlen(names[i]), (size_t)r->d_namlen);
    KEXPECT_EQ((u32)i, r->d_offset);
  }
  int more = 0;
  while (sys_old_readdir((unsigned)fd, reinterpret_cast<struct readdir_record *>(buf), 0) == 1) more++;
  KEXPECT_EQ(2, more);
  KEXPECT_EQ(0l, sys_old_readdir((unsigned)fd, reinterpret_cast<struct readdir_record *>(buf), 0));
  close_fd(fd);
}

// The calls through the system-call entry from user mode, a0 the directory's descriptor:
// getdents with 8 bytes, getdents64 of the whole directory into the data page, getdents64 into
// kernel memory, old readdir at the end, and getcwd. Results land in s-registers.
USER_SNIPPET(dirsnip, calls,
             "\tmove $16, $4\n"
             "\tli $2, 4141\n\tmove $4, $16\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tli $6, 8\n\tsyscall\n"
             "\tmove $17, $2\n\tmove $18, $7\n"
             "\tli $2, 4219\n\tmove $4, $16\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tli $6, 2048\n\tsyscall\n"
             "\tmove $19, $2\n"
             "\tli $2, 4219\n\tmove $4, $16\n\tlui $5, 0x8000\n\tli $6, 100\n\tsyscall\n"
             "\tmove $20, $2\n\tmove $21, $7\n"
             "\tli $2, 4089\n\tmove $4, $16\n\tlui $5, 0x40\n\tori $5, $5, 0x1800\n\tli $6, 1\n\tsyscall\n"
             "\tmove $22, $2\n"
             "\tli $2, 4203\n\tlui $4, 0x40\n\tori $4, $4, 0x1c00\n\tli $5, 64\n\tsyscall\n"
             "\tmove $23, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(readdir, calls_from_user_mode) {
  tree t;
  KASSERT_TRUE(t.ok);
  private_fs_struct own_fs;
  KASSERT_EQ(0, own_fs.err);
  struct path old_root, old_pwd;
  get_fs_root(current->fs, &old_root);
  get_fs_pwd(current->fs, &old_pwd);
  struct path root = {t.mnt, t.mnt->mnt_root}, pwd = {t.mnt, t.d};
  set_fs_root(current->fs, &root);
  set_fs_pwd(current->fs, &pwd);
  int fd = open_fd(t.mnt, t.d);
  KASSERT_TRUE(fd >= 0);

  ktest_user::user_program p = calls.program();
  p.real_syscalls = true;
  p.a0 = (u32)fd;
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ((u32)EINVAL, r.regs[17]);
  KEXPECT_EQ(1u, r.regs[18]);
  KEXPECT_EQ(96u, r.regs[19]);  // ".", "..", "a", "bb": 24 bytes each
  KEXPECT_EQ((u32)EFAULT, r.regs[20]);
  KEXPECT_EQ(1u, r.regs[21]);
  KEXPECT_EQ(0u, r.regs[22]);
  KEXPECT_EQ(3u, r.regs[23]);
  const u32 *data = ktest_user::user_data_page();
  const auto *rec = reinterpret_cast<const unsigned char *>(data);
  KEXPECT_EQ(0, memcmp(rec + 19, ".", 2));
  KEXPECT_EQ(0, memcmp(rec + 24 + 19, "..", 3));
  KEXPECT_EQ(0, memcmp(rec + 0xc00, "/d", 3));

  close_fd(fd);
  set_fs_root(current->fs, &old_root);
  set_fs_pwd(current->fs, &old_pwd);
  path_put(&old_root);
  path_put(&old_pwd);
}

namespace {

// What a directory operation saw of the inode lock and the cursor.
struct lock_probe {
  int calls;
  bool could_read, could_write;
  loff_t pos_in;
} probe;

int probe_iterate(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  probe.calls++;
  probe.pos_in = ctx->pos;
  probe.could_read = down_read_trylock(&inode->i_rwsem);
  if (probe.could_read) up_read(&inode->i_rwsem);
  probe.could_write = down_write_trylock(&inode->i_rwsem);
  if (probe.could_write) up_write(&inode->i_rwsem);
  ctx->pos += 5;
  return 7;
}

}  // namespace

// iterate_shared runs under the shared inode lock, iterate under the exclusive one; the file
// position goes in and comes back advanced; a file with neither is no directory, and a dead
// directory is not read at all.
KTEST_LATE(readdir, iterate_dir_lock_modes) {
  tree t;
  KASSERT_TRUE(t.ok);
  static struct file_operations shared_ops, exclusive_ops, none_ops;
  shared_ops.iterate_shared = probe_iterate;
  exclusive_ops.iterate = probe_iterate;
  static struct file file;
  memset(&file, 0, sizeof(file));
  file.f_inode = t.d->d_inode;
  file.f_path = {t.mnt, t.d};
  file.f_mode = FM_READ | FM_NONOTIFY;
  file.f_flags = O_NOATIME;
  struct dir_context cursor = {nullptr, 0};

  static const struct {
    const struct file_operations *ops;
    bool dead;
    int ret, calls;
    bool could_read;
  } cases[] = {
      {&shared_ops, false, 7, 1, true},
      {&exclusive_ops, false, 7, 1, false},
      {&none_ops, false, -ENOTDIR, 0, false},
      {&shared_ops, true, -ENOENT, 0, false},
      {&exclusive_ops, true, -ENOENT, 0, false},
  };
  for (const auto &c : cases) {
    probe = {};
    file.f_op = c.ops;
    file.f_pos = 10;
    if (c.dead) t.d->d_inode->i_flags |= S_DEAD;
    KEXPECT_EQ(c.ret, iterate_dir(&file, &cursor));
    t.d->d_inode->i_flags &= ~S_DEAD;
    KEXPECT_EQ(c.calls, probe.calls);
    if (c.calls) {
      KEXPECT_EQ(10ll, probe.pos_in);
      KEXPECT_EQ(15ll, file.f_pos);
      KEXPECT_EQ(c.could_read, probe.could_read);
      KEXPECT_TRUE(!probe.could_write);
    } else {
      KEXPECT_EQ(10ll, file.f_pos);
    }
  }
}
