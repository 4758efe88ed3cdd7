// The VFS's extended-attribute entry points: the permission rule of each namespace, then the
// inode's xattr slots. Set and remove run under the inode's i_rwsem; get and list take no VFS
// lock, the file system serialises what it must.
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/namei.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/xattr.h>

namespace {

bool has_prefix(const char *name, const char *prefix, size_t len) { return !strncmp(name, prefix, len); }

// An attribute changed: the inode's watchers and its parent's hear of it.
void notify_xattr_change(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  u32 mask = FS_ATTRIB;
  if (S_ISDIR(inode->i_mode)) mask |= FS_ISDIR;
  __fsnotify_parent(nullptr, dentry, mask);
  fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

}  // namespace

int xattr_permission(struct inode *inode, const char *name, int mask) {
  bool writing = mask & MAY_WRITE;
  if (writing) {
    if (inode->i_flags & (S_IMMUTABLE | S_APPEND)) return -EPERM;
    // An owner or group that does not map could not be written back faithfully.
    if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid)) return -EPERM;
  }
  // The capability policy decides "security."; "system." names are their handlers' to check.
  if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
      has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
    return 0;
  if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
    if (capable(CAP_SYS_ADMIN)) return 0;
    return writing ? -EPERM : -ENODATA;
  }
  if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
    // A symlink's or device's permission bits say nothing about who owns its contents: users may
    // annotate only what they could have written.
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return writing ? -EPERM : -ENODATA;
    // Sticky directories are shared: only their owner labels them.
    if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && writing && !inode_owner_or_capable(inode))
      return -EPERM;
  }
  return inode_permission(inode, mask);
}

int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {
  struct inode *inode = dentry->d_inode;
  // The inode may now carry security attributes: writes must look for them again.
  if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) inode->i_flags &= ~S_NOSEC;
  if (!inode->i_op->setxattr) return -EOPNOTSUPP;
  int error = inode->i_op->setxattr(dentry, name, value, size, flags);
  if (!error) notify_xattr_change(dentry);
  return error;
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {
  struct inode *inode = dentry->d_inode;
  int error = xattr_permission(inode, name, MAY_WRITE);
  if (error) return error;
  inode_lock(inode);
  error = cap_inode_setxattr(dentry, name, value, size, flags);
  if (!error) error = __vfs_setxattr_noperm(dentry, name, value, size, flags);
  inode_unlock(inode);
  return error;
}

int xattr_getsecurity(struct inode *, const char *, void **, bool) { return -EOPNOTSUPP; }

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size) {
  struct inode *inode = dentry->d_inode;
  int error = xattr_permission(inode, name, MAY_READ);
  if (error) return error;
  if (!inode->i_op->getxattr) return -EOPNOTSUPP;
  return inode->i_op->getxattr(dentry, name, value, size);
}

ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
                           gfp_t flags) {
  struct inode *inode = dentry->d_inode;
  int error = xattr_permission(inode, name, MAY_READ);
  if (error) return error;
  if (!inode->i_op->getxattr) return -EOPNOTSUPP;
  ssize_t len = inode->i_op->getxattr(dentry, name, nullptr, 0);
  if (len < 0) return len;
  char *value = *xattr_value;
  if (!value || (size_t)len > xattr_size) {
    // The caller's buffer stays valid until the new one exists.
    value = static_cast<char *>(krealloc(*xattr_value, (size_t)len + 1, flags));
    if (!value) return -ENOMEM;
    memset(value, 0, (size_t)len + 1);
  }
  len = inode->i_op->getxattr(dentry, name, value, (size_t)len);
  *xattr_value = value;
  return len;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size) {
  struct inode *inode = dentry->d_inode;
  if (!inode->i_op->listxattr) return 0;
  return inode->i_op->listxattr(dentry, list, size);
}

int vfs_removexattr(struct dentry *dentry, const char *name) {
  struct inode *inode = dentry->d_inode;
  // A file system without attributes answers so before anyone is asked for permission.
  if (!inode->i_op->removexattr) return -EOPNOTSUPP;
  int error = xattr_permission(inode, name, MAY_WRITE);
  if (error) return error;
  inode_lock(inode);
  error = cap_inode_removexattr(dentry, name);
  if (!error) error = inode->i_op->removexattr(dentry, name);
  inode_unlock(inode);
  if (!error) notify_xattr_change(dentry);
  return error;
}
