// The unmount teardown with an entry still held below the root: the busy-dentry report and a
// warning, and the unmount completes. A boot of its own ("ktest=dcache_umount_busy"), as the
// report is a bug report the other suites must not print.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/sprintf.h>

#include "fs/tests/testfs.h"
#include "kernel/tests/support/log_scan.h"

KTEST_ALONE(dcache_umount_busy, held_entry_is_reported_and_unmount_completes) {
  KASSERT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR_OR_NULL(mnt));
  struct dentry *d = testfs_mkdir(mnt->mnt_root, "d", 0755);
  KASSERT_TRUE(!IS_ERR(d));
  struct dentry *f = testfs_create(d, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  dput(d);
  struct super_block *sb = f->d_sb;
  char line[160];
  snprintf(line, sizeof(line), "BUG: Dentry %p{i=%lx,n=%pd}  still in use (1) [unmount of testfs %s]", f,
           f->d_inode->i_ino, f, sb->s_id);
  u64 from = log_seq_now();
  // Our reference on f is never given back: the super block is gone after this.
  mntput(mnt);
  KEXPECT_EQ(1, log_count(from, line));
  // Only the leaf is reported; its directory is busy through it.
  KEXPECT_EQ(1, log_count(from, "still in use"));
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_EQ(1, log_count(from, "VFS: Busy inodes after unmount of"));
}
