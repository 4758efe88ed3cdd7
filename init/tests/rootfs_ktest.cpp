// The first root: a "rootfs" instance backed by ramfs (the built-in line names a root device),
// and the type cannot be mounted a second time.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/ramfs.h>
#include <vorex/sched.h>
#include <vorex/string.h>

KTEST_LATE(rootfs, first_root_is_rootfs_on_ramfs) {
  struct super_block *sb = current->fs->root.mnt->mnt_sb;
  KEXPECT_EQ(0, strcmp(sb->s_type->name, "rootfs"));
  KEXPECT_EQ((long)RAMFS_MAGIC, (long)sb->s_magic);
}

KTEST_LATE(rootfs, second_mount_is_refused) {
  struct file_system_type *type = get_fs_type("rootfs");
  KASSERT_TRUE(type != nullptr);
  struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
  KEXPECT_TRUE(IS_ERR(mnt));
  if (IS_ERR(mnt))
    KEXPECT_EQ(-ENODEV, (int)PTR_ERR(mnt));
  else
    mntput(mnt);
  put_filesystem(type);
}
