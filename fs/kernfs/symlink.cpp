// kernfs symbolic links: nodes that hold their target, whose text is worked out on every read as
// a relative path, so that moving or renaming the target changes what the link says.
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernfs.h>
#include <vorex/libfs.h>
#include <vorex/slab.h>

#include "kernfs-internal.h"

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target) {
  // Mode 0777; the link's text is computed anew on each read.
  struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KERNFS_LINK);
  if (!kn) return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
  // In a namespaced directory, the link takes the target's tag.
  if (kernfs_ns_enabled(parent)) kn->ns = target->ns;
  kn->symlink.target_kn = target;
  // The link holds a reference on its target for as long as the node exists.
  kernfs_get(target);
  int error = kernfs_add_one(kn);
  if (!error) return kn;
  kernfs_put(kn);
  return static_cast<struct kernfs_node *>(ERR_PTR(error));
}

// A null dentry gives -ECHILD. The path is computed under kernfs_mutex, so the tree cannot change
// while parents are walked. The buffer is zeroed because kernfs_get_target_path writes no
// terminating byte. The delayed call frees it once the caller has used the text.
static const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *, struct delayed_call *done) {
  if (!dentry) return static_cast<const char *>(ERR_PTR(-ECHILD));
  auto *body = static_cast<char *>(kzalloc(KERNFS_PAGE, GFP_KERNEL));
  if (!body) return static_cast<const char *>(ERR_PTR(-ENOMEM));
  struct kernfs_node *kn = static_cast<struct kernfs_node *>(dentry->d_fsdata);
  int error;
  {
    mutex_guard g(&kernfs_mutex);
    error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
  }
  if (error < 0) {
    kfree(body);
    return static_cast<const char *>(ERR_PTR(error));
  }
  set_delayed_call(done, kfree_link, body);
  return body;
}

const struct inode_operations kernfs_symlink_iops = {
    .get_link = kernfs_iop_get_link,
    .permission = kernfs_iop_permission,
    .readlink = generic_readlink,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};
