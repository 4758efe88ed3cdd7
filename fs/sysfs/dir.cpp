// Directories of kobjects, and the empty directories other file systems mount on.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kobject.h>
#include <vorex/fs.h>
#include <vorex/slab.h>

#include "sysfs.h"

// Held while sysfs_remove_dir takes a kobject's sd and clears it, so code that reads sd under the
// same lock sees either the live node or null, never a node halfway through removal.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name) {
  // The path buffer is only for the warning: if the zeroed page cannot be allocated, the warning
  // is still printed, with an empty directory path in front of the name.
  auto *buf = static_cast<char *>(kzalloc(KERNFS_PAGE, GFP_KERNEL));
  if (buf) kernfs_path(parent, buf, KERNFS_PAGE);
  WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
  kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns) {
  // A kobject without a parent gets its directory under the sysfs root; if that root does not
  // exist yet, nothing can be created.
  struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
  if (!parent) return -ENOENT;
  // The kobject becomes the directory's private data, which is how the attribute files inside it
  // find their kobject again.
  struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IFDIR | 0755, kobj, ns);
  if (IS_ERR(kn)) {
    // Only a duplicate name is reported with its full path; other errors are returned without a
    // warning.
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, kobject_name(kobj));
    return (int)PTR_ERR(kn);
  }
  kobj->sd = kn;
  return 0;
}

void sysfs_remove_dir(struct kobject *kobj) {
  struct kernfs_node *kn;
  {
    spin_guard g(&sysfs_symlink_target_lock);
    // sd is taken and cleared in one step under the lock, so the node is removed at most once even
    // if two callers race here.
    kn = kobj->sd;
    kobj->sd = nullptr;
  }
  if (kn) {
    // A non-directory node is reported but still removed.
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    kernfs_remove(kn);
  }
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns) {
  // The parent stays the same and only the name and namespace change; the extra parent reference
  // is dropped once kernfs is done with it.
  struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
  int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
  kernfs_put(parent);
  return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns) {
  struct kernfs_node *kn = kobj->sd;
  // A missing new parent, or one that has no directory, sends the directory to the sysfs root.
  struct kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
  return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name) {
  struct kernfs_node *parent = parent_kobj->sd;
  // The empty directory carries no kobject and its node is not kept; sysfs_remove_mount_point
  // finds it again by name.
  struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, name);
    return (int)PTR_ERR(kn);
  }
  return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name) {
  kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}
