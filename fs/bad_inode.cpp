// Bad inodes: an inode a file system could not read (or found corrupt) stays in place with
// operations that all fail with -EIO, so every later use gets an error instead of stale data.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>

namespace {
int bad_file_open(struct inode *, struct file *) { return -EIO; }

struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR(-EIO); }
int bad_inode_permission(struct inode *, int) { return -EIO; }
int bad_inode_readlink(struct dentry *, char *, int) { return -EIO; }
int bad_inode_create(struct inode *, struct dentry *, umode_t, bool) { return -EIO; }
int bad_inode_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_inode_unlink(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_symlink(struct inode *, struct dentry *, const char *) { return -EIO; }
int bad_inode_mkdir(struct inode *, struct dentry *, umode_t) { return -EIO; }
int bad_inode_rmdir(struct inode *, struct dentry *) { return -EIO; }
int bad_inode_mknod(struct inode *, struct dentry *, umode_t, dev_t) { return -EIO; }
int bad_inode_rename2(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int) { return -EIO; }
int bad_inode_setattr(struct dentry *, struct iattr *) { return -EIO; }
int bad_inode_getattr(struct vfsmount *, struct dentry *, struct kstat *) { return -EIO; }
int bad_inode_setxattr(struct dentry *, const char *, const void *, size_t, int) { return -EIO; }
ssize_t bad_inode_getxattr(struct dentry *, const char *, void *, size_t) { return -EIO; }
ssize_t bad_inode_listxattr(struct dentry *, char *, size_t) { return -EIO; }
int bad_inode_removexattr(struct dentry *, const char *) { return -EIO; }
}  // namespace

constinit const struct file_operations bad_file_ops = {.open = bad_file_open};

constinit const struct inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .permission = bad_inode_permission,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename2 = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .setxattr = bad_inode_setxattr,
    .getxattr = bad_inode_getxattr,
    .listxattr = bad_inode_listxattr,
    .removexattr = bad_inode_removexattr,
};

void make_bad_inode(struct inode *inode) {
  // Off the hash, so that no lookup finds it and its last reference evicts it; an inode only
  // marked hashed is on no chain to leave.
  if (inode->i_hash.pprev != &inode->i_hash.next) remove_inode_hash(inode);
  inode->i_mode = S_IFREG;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  inode->i_op = &bad_inode_ops;
  inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

void iget_failed(struct inode *inode) {
  make_bad_inode(inode);
  unlock_new_inode(inode);
  iput(inode);
}
