// sysfs start-up and mounting: one kernfs hierarchy for the whole device model, seen through a
// super block per network namespace.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kobject.h>
#include <vorex/mount.h>

#include "sysfs.h"

struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

// Mounts not made by the kernel itself (without MS_KERNMOUNT) are refused with -EPERM unless the
// current task may mount in its network namespace. Kernel mounts skip that check.
static struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *, void *) {
  if (!(flags & MS_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET)) {
    return static_cast<struct dentry *>(ERR_PTR(-EPERM));
  }
  void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
  bool new_sb = false;
  struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
  // The namespace reference taken above is kept only by a newly made super block, and
  // sysfs_kill_sb drops it. It is given back here when the mount failed or reused an existing
  // super block, since that block already holds its own reference.
  if (IS_ERR(root) || !new_sb)
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
  else
    root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
  return root;
}

static void sysfs_kill_sb(struct super_block *sb) {
  // The namespace is read before kernfs_kill_sb, while the super block can still be consulted, and
  // dropped after it.
  void *ns = const_cast<void *>(kernfs_super_ns(sb));
  kernfs_kill_sb(sb);
  kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

int sysfs_init() {
  sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
  if (IS_ERR(sysfs_root)) return (int)PTR_ERR(sysfs_root);
  sysfs_root_kn = sysfs_root->kn;
  // If registration fails, the root made above is destroyed again and the error is returned.
  int err = register_filesystem(&sysfs_fs_type);
  if (err) {
    kernfs_destroy_root(sysfs_root);
    return err;
  }
  return 0;
}
