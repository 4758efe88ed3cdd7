// kernfs directories as the VFS sees them: lookup and revalidation of names, listing in hash
// order with exact resumption, and mkdir, rmdir and rename through the hierarchy's callbacks.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernfs.h>
#include <vorex/libfs.h>
#include <vorex/namei.h>
#include <vorex/string.h>

#include "kernfs-internal.h"

#define rb_to_kn(X) rb_entry((X), struct kernfs_node, rb)

static struct kernfs_node *kernfs_dentry_kn(struct dentry *dentry) {
  return static_cast<struct kernfs_node *>(dentry->d_fsdata);
}

// The tag a mount sees in a directory: its own in namespace-enabled ones, none elsewhere.
static const void *kernfs_dir_ns(struct kernfs_node *parent, struct super_block *sb) {
  return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags) {
  if (flags & LK_RCU) return -ECHILD;
  // A negative dentry may have been created since: look it up afresh.
  if (d_is_negative(dentry)) return 0;
  struct kernfs_node *kn = kernfs_dentry_kn(dentry);
  mutex_guard g(&kernfs_mutex);
  if (!kernfs_active(kn)) return 0;
  if (kernfs_dentry_kn(dentry->d_parent) != kn->parent) return 0;
  if (strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name)) return 0;
  if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns) return 0;
  return 1;
}

static void kernfs_dop_release(struct dentry *dentry) { kernfs_put(kernfs_dentry_kn(dentry)); }

const struct dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct kernfs_node *parent = kernfs_dentry_kn(dentry->d_parent);
  struct inode *inode = nullptr;
  {
    mutex_guard g(&kernfs_mutex);
    const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, kernfs_dir_ns(parent, dir->i_sb));
    if (!kn || !kernfs_active(kn)) {
      d_add(dentry, nullptr);
      return nullptr;
    }
    kernfs_get(kn);
    dentry->d_fsdata = kn;
    // kernfs_get_inode refreshes under kernfs_mutex itself.
    g.unlock();
    inode = kernfs_get_inode(dir->i_sb, kn);
    if (!inode) return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
  }
  return d_splice_alias(inode, dentry);
}

// Runs a directory callback with active references on the nodes involved.
static int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) {
  struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
  struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
  if (!scops || !scops->mkdir) return -EPERM;
  if (!kernfs_get_active(parent)) return -ENODEV;
  int ret = scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), mode);
  kernfs_put_active(parent);
  return ret;
}

static int kernfs_iop_rmdir(struct inode *, struct dentry *dentry) {
  struct kernfs_node *kn = kernfs_dentry_kn(dentry);
  struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
  if (!scops || !scops->rmdir) return -EPERM;
  if (!kernfs_get_active(kn)) return -ENODEV;
  int ret = scops->rmdir(kn);
  kernfs_put_active(kn);
  return ret;
}

static int kernfs_iop_rename(struct inode *, struct dentry *old_dentry, struct inode *new_dir,
                             struct dentry *new_dentry) {
  struct kernfs_node *kn = kernfs_dentry_kn(old_dentry);
  struct kernfs_node *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
  struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
  if (!scops || !scops->rename) return -EPERM;
  if (!kernfs_get_active(kn)) return -ENODEV;
  if (!kernfs_get_active(new_parent)) {
    kernfs_put_active(kn);
    return -ENODEV;
  }
  int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
  kernfs_put_active(new_parent);
  kernfs_put_active(kn);
  return ret;
}

const struct inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

// --- listing ---

// The child to resume at: the one remembered if still valid, else the first with a hash at or
// after the position. kernfs_mutex held.
static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                          struct kernfs_node *pos) {
  if (pos) {
    bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
    kernfs_put(pos);
    if (!valid) pos = nullptr;
  }
  if (!pos && hash > 1 && hash < KERNFS_POS_END) {
    struct rb_node *node = parent->dir.children.rb_node;
    while (node) {
      pos = rb_to_kn(node);
      if (hash < pos->hash)
        node = node->left;
      else if (hash > pos->hash)
        node = node->right;
      else
        break;
    }
    // The last node visited may lie before the position.
    while (pos && pos->hash < hash) {
      struct rb_node *next = rb_next(&pos->rb);
      pos = next ? rb_to_kn(next) : nullptr;
    }
  }
  // Skip what cannot be listed.
  while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
    struct rb_node *next = rb_next(&pos->rb);
    pos = next ? rb_to_kn(next) : nullptr;
  }
  return pos;
}

// The child after the one emitted at `hash` (remembered in `pos`, whose reference goes).
static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                               struct kernfs_node *pos) {
  pos = kernfs_dir_pos(ns, parent, hash, pos);
  if (pos && pos->hash == hash) {
    do {
      struct rb_node *next = rb_next(&pos->rb);
      pos = next ? rb_to_kn(next) : nullptr;
    } while (pos && (!kernfs_active(pos) || pos->ns != ns));
  }
  return pos;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx) {
  struct dentry *dentry = file->f_path.dentry;
  struct kernfs_node *parent = kernfs_dentry_kn(dentry);
  struct kernfs_node *pos = static_cast<struct kernfs_node *>(file->private_data);
  if (!dir_emit_dots(file, ctx)) return 0;

  mutex_lock(&kernfs_mutex);
  const void *ns = kernfs_dir_ns(parent, dentry->d_sb);
  for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos; pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
    const char *name = pos->name;
    unsigned int type = (pos->mode >> 12) & 15;
    int len = (int)strlen(name);
    u64 ino = pos->ino;
    ctx->pos = pos->hash;
    // The reference lets the next call resume exactly here, whatever changes meanwhile.
    file->private_data = pos;
    kernfs_get(pos);
    mutex_unlock(&kernfs_mutex);
    if (!dir_emit(ctx, name, len, ino, type)) return 0;
    mutex_lock(&kernfs_mutex);
  }
  mutex_unlock(&kernfs_mutex);
  file->private_data = nullptr;
  ctx->pos = KERNFS_POS_END;
  return 0;
}

static int kernfs_dir_fop_release(struct inode *, struct file *filp) {
  kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
  return 0;
}

const struct file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};
