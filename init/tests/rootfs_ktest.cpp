// The first root and the root mount: a "rootfs" instance backed by ramfs (the built-in line
// names a root device), the type cannot be mounted a second time, and the root's options reach
// the mount call as a copy.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/ramfs.h>
#include <vorex/sched.h>
#include <vorex/pfn.h>
#include <vorex/string.h>

#include "init/do_mounts.h"

KTEST_LATE(rootfs, first_root_is_rootfs_on_ramfs) {
  struct path root;
  get_fs_root(current->fs, &root);
  struct super_block *sb = root.mnt->mnt_sb;
  KEXPECT_EQ(0, strcmp(sb->s_type->name, "rootfs"));
  KEXPECT_EQ((long)RAMFS_MAGIC, (long)sb->s_magic);
  path_put(&root);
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

// The root mount's option data comes from the command line: the mount call, which ends a whole
// data page at its last byte, must get a copy. The bytes beyond the text stay as they were.
KTEST_LATE(root_mount, options_are_copied_before_the_mount_call) {
  static char cmdline_tail[PAGE_SIZE + 16];
  memset(cmdline_tail, 'x', sizeof(cmdline_tail));
  strcpy(cmdline_tail, "mode=0755");
  KEXPECT_EQ(-ENODEV, do_mount_root("none", "vxnosuchfs", 0, cmdline_tail));
  KEXPECT_EQ('x', cmdline_tail[PAGE_SIZE - 1]);
  KEXPECT_EQ(0, strcmp(cmdline_tail, "mode=0755"));
}
