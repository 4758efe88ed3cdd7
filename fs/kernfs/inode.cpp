// kernfs inodes: made on demand from nodes, with the attributes (owner, mode, times and
// "trusted." extended attributes) kept on the node so that they outlive every inode.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernfs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/namei.h>
#include <vorex/pagemap.h>
#include <vorex/slab.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>
#include <vorex/xattr.h>

#include "kernfs-internal.h"

// Page-cache operations from libfs; kernfs_init_inode installs them on the mapping of every inode
// it builds, whatever the node's type.
static const struct address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Operations for file nodes; kernfs_init_inode replaces them with kernfs_dir_iops for directories
// and kernfs_symlink_iops for links.
static const struct inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

// Creation is rare and may sleep: a private mutex, not kernfs_mutex, which callers may hold.
static DEFINE_MUTEX(iattr_mutex);

// Returns the node's record and creates it on first use. The check and the store both happen under
// iattr_mutex, so two racing callers cannot both allocate. A new record starts with the node's
// mode, uid and gid 0, and all three times set to the current wall time. Null means only that
// allocation failed. The record stays on the node until kernfs_free_iattrs.
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn) {
  mutex_guard g(&iattr_mutex);
  if (kn->iattr) return kn->iattr;
  auto *attrs = static_cast<struct kernfs_iattrs *>(kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL));
  if (!attrs) return nullptr;
  struct iattr *ia = &attrs->ia_iattr;
  ia->ia_mode = kn->mode;
  ia->ia_uid = {0};
  ia->ia_gid = {0};
  struct timespec64 now;
  getnstimeofday64(&now);
  // The 64-bit seconds are narrowed to timespec's tv_sec type, since the iattr times are plain
  // timespecs.
  ia->ia_atime = ia->ia_mtime = ia->ia_ctime = {(decltype(timespec::tv_sec))now.tv_sec, now.tv_nsec};
  simple_xattrs_init(&attrs->xattrs);
  kn->iattr = attrs;
  return attrs;
}

// Takes no lock of its own. Clearing the pointer makes a second call return at once, and lets a
// later kernfs_iattrs build a fresh record.
void kernfs_free_iattrs(struct kernfs_node *kn) {
  if (!kn->iattr) return;
  simple_xattrs_free(&kn->iattr->xattrs);
  kfree(kn->iattr);
  kn->iattr = nullptr;
}

// Copies only the fields whose ATTR_ bit is set. For example, ia_valid = ATTR_UID | ATTR_MTIME
// changes the uid and mtime and nothing else, and ATTR_SIZE is ignored. The mode also goes into
// kn->mode because kernfs_refresh_inode reads the mode from the node, not from the record.
static int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr) {
  struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
  if (!attrs) return -ENOMEM;
  struct iattr *ia = &attrs->ia_iattr;
  unsigned int valid = iattr->ia_valid;
  if (valid & ATTR_UID) ia->ia_uid = iattr->ia_uid;
  if (valid & ATTR_GID) ia->ia_gid = iattr->ia_gid;
  if (valid & ATTR_ATIME) ia->ia_atime = iattr->ia_atime;
  if (valid & ATTR_MTIME) ia->ia_mtime = iattr->ia_mtime;
  if (valid & ATTR_CTIME) ia->ia_ctime = iattr->ia_ctime;
  if (valid & ATTR_MODE) ia->ia_mode = kn->mode = iattr->ia_mode;
  return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr) {
  mutex_guard g(&kernfs_mutex);
  return __kernfs_setattr(kn, iattr);
}

static struct kernfs_node *kernfs_dentry_kn(struct dentry *dentry) {
  return static_cast<struct kernfs_node *>(dentry->d_fsdata);
}

// Checks the change against the live inode, stores it on the node, and only then copies it into
// the inode. A refusal or -ENOMEM therefore leaves both untouched. A dentry without a node gives
// -EINVAL.
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr) {
  struct inode *inode = dentry->d_inode;
  struct kernfs_node *kn = kernfs_dentry_kn(dentry);
  if (!kn) return -EINVAL;
  mutex_guard g(&kernfs_mutex);
  int error = inode_change_ok(inode, iattr);
  if (error) return error;
  error = __kernfs_setattr(kn, iattr);
  if (error) return error;
  // Sizes of kernfs files are the owner's business.
  struct iattr copy = *iattr;
  // Only the local copy loses ATTR_SIZE; the caller's iattr is not modified.
  copy.ia_valid &= ~ATTR_SIZE;
  setattr_copy(inode, &copy);
  return 0;
}

// The inode's view of the node; kernfs_mutex held.
static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode) {
  // The mode always comes from the node. Owner and times come from the record only once it exists;
  // until then the inode keeps what kernfs_init_inode set.
  inode->i_mode = kn->mode;
  if (struct kernfs_iattrs *attrs = kn->iattr) {
    const struct iattr *ia = &attrs->ia_iattr;
    inode->i_uid = ia->ia_uid;
    inode->i_gid = ia->ia_gid;
    unsigned int gran = inode->i_sb->s_time_gran;
    inode->i_atime = timespec_trunc(ia->ia_atime, gran);
    inode->i_mtime = timespec_trunc(ia->ia_mtime, gran);
    inode->i_ctime = timespec_trunc(ia->ia_ctime, gran);
  }
  // Counts "." and the parent's entry for this directory, plus each subdirectory's "..". With 3
  // subdirectories, nlink is 5.
  if (kernfs_type(kn) == KERNFS_DIR) set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

int kernfs_iop_permission(struct inode *inode, int mask) {
  // kernfs_refresh_inode takes a sleeping mutex, so a non-blocking permission check is refused
  // with -ECHILD.
  if (mask & MAY_NOT_BLOCK) return -ECHILD;
  struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
  {
    // The refresh comes first so that generic_permission sees mode and owner changes made on the
    // node, for example through kernfs_setattr.
    mutex_guard g(&kernfs_mutex);
    kernfs_refresh_inode(kn, inode);
  }
  return generic_permission(inode, mask);
}

int kernfs_iop_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
  {
    mutex_guard g(&kernfs_mutex);
    kernfs_refresh_inode(kn, inode);
  }
  generic_fillattr(inode, stat);
  return 0;
}

// The record is created before the name is checked. Names in the security prefix give -EOPNOTSUPP,
// "trusted." names are stored, and any other name gives -EINVAL.
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {
  struct kernfs_node *kn = kernfs_dentry_kn(dentry);
  struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
  if (!attrs) return -ENOMEM;
  // No security module is built; only the trusted name space is kept.
  if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) return -EOPNOTSUPP;
  if (!strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
    return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
  return -EINVAL;
}

int kernfs_iop_removexattr(struct dentry *dentry, const char *name) {
  struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_kn(dentry));
  if (!attrs) return -ENOMEM;
  // Removal is a set with a null value and XATTR_REPLACE. No name-space check is made here.
  return simple_xattr_set(&attrs->xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size) {
  // Even a read creates the record, so getxattr, like listxattr, can fail with -ENOMEM.
  struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_kn(dentry));
  if (!attrs) return -ENOMEM;
  return simple_xattr_get(&attrs->xattrs, name, buf, size);
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size) {
  struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_kn(dentry));
  if (!attrs) return -ENOMEM;
  return simple_xattr_list(dentry->d_inode, &attrs->xattrs, buf, size);
}

// Takes a node reference, which kernfs_evict_inode drops. i_private is how the inode operations
// find the node.
static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode) {
  kernfs_get(kn);
  inode->i_private = kn;
  inode->i_mapping->a_ops = &kernfs_aops;
  inode->i_op = &kernfs_iops;
  inode->i_mode = kn->mode;
  // These times remain only when the node has no attribute record yet.
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  {
    mutex_guard g(&kernfs_mutex);
    kernfs_refresh_inode(kn, inode);
  }
  switch (kernfs_type(kn)) {
    case KERNFS_DIR:
      inode->i_op = &kernfs_dir_iops;
      inode->i_fop = &kernfs_dir_fops;
      if (kn->flags & KERNFS_EMPTY_DIR) make_empty_dir_inode(inode);
      break;
    case KERNFS_FILE:
      inode->i_size = kn->attr.size;
      inode->i_fop = &kernfs_file_fops;
      break;
    case KERNFS_LINK:
      inode->i_op = &kernfs_symlink_iops;
      break;
  }
  // Runs last so that others waiting in iget_locked on this inode see it fully built.
  unlock_new_inode(inode);
}

// Looks the inode up by node number. Only a new, still-locked inode is initialised; an existing
// one is returned as it is. The result is null if allocation fails.
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn) {
  struct inode *inode = iget_locked(sb, kn->ino);
  if (inode && (inode->i_state & IST_NEW)) kernfs_init_inode(kn, inode);
  return inode;
}

void kernfs_evict_inode(struct inode *inode) {
  struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  // Drops the reference taken in kernfs_init_inode, after the inode's pages and state are gone.
  kernfs_put(kn);
}
