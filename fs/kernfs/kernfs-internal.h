// What the parts of kernfs share: the persistent attributes, the super-block record, and the
// helpers of the node tree that the file and inode sides call.
#pragma once

#include <vorex/fs.h>
#include <vorex/kernfs.h>
#include <vorex/list.h>
#include <vorex/xattr.h>

// A node's attributes, kept on the node so that they outlive its inodes.
struct kernfs_iattrs {
  struct iattr ia_iattr;
  void *ia_secdata;
  u32 ia_secdata_len;
  struct simple_xattrs xattrs;
};

// One per file node with open files.
struct kernfs_open_node {
  atomic_t refcnt;
  atomic_t event;  // starts at 1, one more per notification delivered
  wait_queue_head_t poll;
  struct list_head files;  // kernfs_open_file records, under kernfs_open_file_mutex
};

struct kernfs_super_info {
  struct super_block *sb;
  struct kernfs_root *root;
  const void *ns;
  struct list_head node;  // in root->supers, under kernfs_mutex
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb) {
  return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

// Tree helpers (dir.cpp).
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_active(struct kernfs_node *kn);
int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn);
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;

// Paths under kernfs_rename_lock (names.cpp).
int kernfs_path_from_node_locked(struct kernfs_node *kn_to, struct kernfs_node *kn_from, char *buf, size_t buflen)
    VX_REQUIRES(kernfs_rename_lock);
int kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen) VX_REQUIRES(kernfs_rename_lock);

// Inodes (inode.cpp).
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
void kernfs_free_iattrs(struct kernfs_node *kn);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
int kernfs_iop_removexattr(struct dentry *dentry, const char *name);

// Symbolic links (symlink.cpp).
extern const struct inode_operations kernfs_symlink_iops;
