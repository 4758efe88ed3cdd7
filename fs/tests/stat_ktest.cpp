// The status calls on a testfs tree: the old and new records by name, by descriptor (path-only
// files too) and relative to one, their overflow errors, and reading symbolic links.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/stat.h>
#include <vorex/string.h>

#include "fs/tests/namei_fixture.h"
#include "fs/tests/fd_fixture.h"
#include "user_mode.h"

using namei_fixture::tree;
using fd_fixture::close_fd;
using fd_fixture::open_fd;

KTEST_LATE(stat, by_name_link_and_descriptor) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0640);
  struct dentry *l = t.link(nullptr, "l", "f");
  KASSERT_TRUE(f && l);
  struct stat_record st;
  struct stat64_record st64;

  KEXPECT_EQ(0l, sys_newstat("l", &st));
  KEXPECT_EQ((u32)(S_IFREG | 0640), st.st_mode);
  KEXPECT_EQ((u32)f->d_inode->i_ino, st.st_ino);
  KEXPECT_EQ(0l, sys_newlstat("l", &st));
  KEXPECT_EQ((u32)S_IFLNK, st.st_mode & S_IFMT);
  KEXPECT_EQ(1, st.st_size);  // the target's length
  KEXPECT_EQ(0l, sys_lstat64("l", &st64));
  KEXPECT_EQ((u32)S_IFLNK, st64.st_mode & S_IFMT);
  KEXPECT_EQ(0l, sys_fstatat64(AT_FDCWD, "l", &st64, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT));
  KEXPECT_EQ((u32)S_IFLNK, st64.st_mode & S_IFMT);
  KEXPECT_EQ(0l, sys_fstatat64(AT_FDCWD, "l", &st64, 0));
  KEXPECT_EQ((u32)S_IFREG, st64.st_mode & S_IFMT);
  KEXPECT_EQ(-EINVAL, sys_fstatat64(AT_FDCWD, "l", &st64, 0x200));
  KEXPECT_EQ(-ENOENT, sys_newstat("missing", &st));

  // By descriptor: a path-only file may be stated; an empty name needs AT_EMPTY_PATH.
  int fd = open_fd(t.mnt, f, FM_PATH);
  KASSERT_TRUE(fd >= 0);
  memset(&st64, 0, sizeof(st64));
  KEXPECT_EQ(0l, sys_fstat64((unsigned)fd, &st64));
  KEXPECT_EQ((u32)f->d_inode->i_ino, st64.st_ino_lo);
  KEXPECT_EQ(0l, sys_newfstat((unsigned)fd, &st));
  memset(&st64, 0, sizeof(st64));
  KEXPECT_EQ(0l, sys_fstatat64(fd, "", &st64, AT_EMPTY_PATH));
  KEXPECT_EQ((u32)(S_IFREG | 0640), st64.st_mode);
  KEXPECT_EQ(-ENOENT, sys_fstatat64(fd, "", &st64, 0));
  close_fd(fd);
  KEXPECT_EQ(-EBADF, sys_newfstat((unsigned)fd, &st));
}

KTEST_LATE(stat, old_record_overflows) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *big = t.file(nullptr, "big");
  struct dentry *dev = namei_fixture::tree::keep(testfs_mknod(t.mnt->mnt_root, "dev", S_IFBLK | 0600, MKDEV(8, 300)));
  KASSERT_TRUE(big && dev);
  i_size_write(big->d_inode, 1ll << 31);
  struct stat_record st;
  struct stat64_record st64;
  KEXPECT_EQ(-EOVERFLOW, sys_newstat("big", &st));
  KEXPECT_EQ(0l, sys_stat64("big", &st64));
  KEXPECT_EQ(0x80000000u, st64.st_size_lo);
  KEXPECT_EQ(0u, st64.st_size_hi);
  KEXPECT_EQ(-EOVERFLOW, sys_newlstat("dev", &st));
  KEXPECT_EQ(0l, sys_lstat64("dev", &st64));
  KEXPECT_EQ(0x10082Cu, st64.st_rdev);
  i_size_write(big->d_inode, 0);
}

KTEST_LATE(stat, readlink_rules) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f");
  KASSERT_TRUE(f && t.link(nullptr, "l", "target"));
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(6l, sys_readlink("l", buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, "targetx", 7));  // no terminator written
  // A short buffer gets a cut body, without a word.
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(3l, sys_readlinkat(AT_FDCWD, "l", buf, 3));
  KEXPECT_EQ(0, memcmp(buf, "tarx", 4));
  KEXPECT_EQ(-EINVAL, sys_readlink("l", buf, 0));
  KEXPECT_EQ(-EINVAL, sys_readlink("l", buf, -1));
  KEXPECT_EQ(-EINVAL, sys_readlink("f", buf, sizeof(buf)));
  KEXPECT_EQ(-ENOENT, sys_readlink("missing", buf, sizeof(buf)));
  // An empty name is the descriptor's own file: not a link, so ENOENT rather than EINVAL.
  int fd = open_fd(t.mnt, f, FM_PATH);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(-ENOENT, sys_readlinkat(fd, "", buf, sizeof(buf)));
  close_fd(fd);
}

// Through the system-call entry from user mode, a0 a writable descriptor of "f": the 64-bit
// lengths of ftruncate64 and truncate64 in the aligned pair a2/a3 (a1 unused), stat64 into the
// data page and into kernel memory, and fallocate's offset in a2/a3 with its length in the fifth
// and sixth stack words. Each call's v0 and a3 land at data + 0x200 + 8 * n; "f" is at data.
USER_SNIPPET(statsnip, calls,
             "\tmove $16, $4\n\tlui $23, 0x40\n\tori $23, $23, 0x1000\n"
             "\tli $8, 0x66\n\tsb $8, 0($23)\n\tsb $0, 1($23)\n"
             // ftruncate64(fd, 0x1_0000_2000)
             "\tli $2, 4212\n\tmove $4, $16\n\tli $5, 0xdead\n\tli $6, 0x2000\n\tli $7, 1\n\tsyscall\n"
             "\tsw $2, 0x200($23)\n\tsw $7, 0x204($23)\n"
             // truncate64("f", 0x3000)
             "\tli $2, 4211\n\tmove $4, $23\n\tli $5, 0xdead\n\tli $6, 0x3000\n\tli $7, 0\n\tsyscall\n"
             "\tsw $2, 0x208($23)\n\tsw $7, 0x20c($23)\n"
             // stat64("f", data + 0x100); stat64("f", kernel memory)
             "\tli $2, 4213\n\tmove $4, $23\n\taddiu $5, $23, 0x100\n\tsyscall\n"
             "\tsw $2, 0x210($23)\n\tsw $7, 0x214($23)\n"
             "\tli $2, 4213\n\tmove $4, $23\n\tlui $5, 0x8000\n\tsyscall\n"
             "\tsw $2, 0x218($23)\n\tsw $7, 0x21c($23)\n"
             // fallocate(fd, 0, 0, 0x1000): no slot on testfs, so past every check
             "\tli $8, 0x1000\n\tsw $8, 16($29)\n\tsw $0, 20($29)\n"
             "\tli $2, 4320\n\tmove $4, $16\n\tli $5, 0\n\tli $6, 0\n\tli $7, 0\n\tsyscall\n"
             "\tsw $2, 0x220($23)\n\tsw $7, 0x224($23)\n"
             // fallocate(fd, 0, 0, 0x800 << 32): past the largest file
             "\tsw $0, 16($29)\n\tli $8, 0x800\n\tsw $8, 20($29)\n"
             "\tli $2, 4320\n\tmove $4, $16\n\tli $5, 0\n\tli $6, 0\n\tli $7, 0\n\tsyscall\n"
             "\tsw $2, 0x228($23)\n\tsw $7, 0x22c($23)\n"
             // fallocate(fd, 0, 0x80000000 << 32, 0x1000): a negative offset
             "\tli $8, 0x1000\n\tsw $8, 16($29)\n\tsw $0, 20($29)\n"
             "\tli $2, 4320\n\tmove $4, $16\n\tli $5, 0\n\tli $6, 0\n\tlui $7, 0x8000\n\tsyscall\n"
             "\tsw $2, 0x230($23)\n\tsw $7, 0x234($23)\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(stat, calls_from_user_mode) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0644);
  KASSERT_TRUE(f);
  int fd = open_fd(t.mnt, f, FM_READ | FM_WRITE, O_LARGEFILE);
  KASSERT_TRUE(fd >= 0);
  ktest_user::user_program p = calls.program();
  p.real_syscalls = true;
  p.a0 = (u32)fd;
  p.sp = ktest_user::USER_DATA + 2048;  // the stack words lie in the data page
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  const u32 *data = ktest_user::user_data_page();
  const u32 *res = data + 0x200 / 4;
  const struct {
    const char *what;
    u32 v0, a3;
  } want[] = {
      {"ftruncate64", 0, 0},
      {"truncate64", 0, 0},
      {"stat64", 0, 0},
      {"stat64 into kernel memory", EFAULT, 1},
      {"fallocate", EOPNOTSUPP, 1},
      {"fallocate past the largest file", EFBIG, 1},
      {"fallocate at a negative offset", EINVAL, 1},
  };
  for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
    KEXPECT_EQ(want[i].v0, res[2 * i]);
    KEXPECT_EQ(want[i].a3, res[2 * i + 1]);
    if (res[2 * i] != want[i].v0) printk("stat.calls_from_user_mode: %s\n", want[i].what);
  }
  // The record stat64 wrote: the size truncate64 left.
  const auto *st = reinterpret_cast<const struct stat64_record *>(data + 0x100 / 4);
  KEXPECT_EQ(0x3000u, st->st_size_lo);
  KEXPECT_EQ(0u, st->st_size_hi);
  KEXPECT_EQ((u32)(S_IFREG | 0644), st->st_mode);
  close_fd(fd);
}
