// The status calls on a testfs tree: the old and new records by name, by descriptor (path-only
// files too) and relative to one, their overflow errors, and reading symbolic links.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/root_dev.h>
#include <vorex/stat.h>
#include <vorex/string.h>

#include "fs/tests/namei_fixture.h"
#include "fs/tests/stat_fixture.h"

using namei_fixture::tree;
using stat_fixture::close_fd;
using stat_fixture::open_fd;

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
