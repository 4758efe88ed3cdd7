// kernfs as a file system: one super block per (hierarchy, namespace tag), listed in its root so
// that notification and pinning find it; and the way from a node to its dentry and back.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernfs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/statfs.h>

#include "kernfs-internal.h"

static int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data) {
  struct kernfs_root *root = kernfs_info(sb)->root;
  // Remount is passed to the hierarchy's syscall_ops when it provides one; otherwise it succeeds
  // and changes nothing.
  if (root->syscall_ops && root->syscall_ops->remount_fs) return root->syscall_ops->remount_fs(root, flags, data);
  return 0;
}

static int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry) {
  struct kernfs_root *root = kernfs_root(static_cast<struct kernfs_node *>(dentry->d_fsdata));
  if (root->syscall_ops && root->syscall_ops->show_options) return root->syscall_ops->show_options(sf, root);
  return 0;
}

static int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry) {
  struct kernfs_node *node = static_cast<struct kernfs_node *>(dentry->d_fsdata);
  struct kernfs_root *root = kernfs_root(node);
  if (root->syscall_ops && root->syscall_ops->show_path) return root->syscall_ops->show_path(sf, node, root);
  // The default path is the dentry's own, with space, tab, newline and backslash escaped.
  seq_dentry(sf, dentry, " \t\n\\");
  return 0;
}

// With generic_delete_inode, an inode is evicted on its last put and not cached. kernfs_get_inode
// later rebuilds it from the node.
static const struct super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry) {
  // Comparing s_op tells kernfs super blocks from any other; for another file system the result is
  // null.
  if (dentry->d_sb->s_op == &kernfs_sops) return static_cast<struct kernfs_node *>(dentry->d_fsdata);
  return nullptr;
}

const void *kernfs_super_ns(struct super_block *sb) { return kernfs_info(sb)->ns; }

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb) {
  if (sb->s_op == &kernfs_sops) return kernfs_info(sb)->root;
  return nullptr;
}

// The child of `parent` on the way down to `child`, or null.
static struct kernfs_node *find_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent) {
  if (child == parent) {
    static bool once;
    if (!once) {
      once = true;
      pr_crit("BUG in find_next_ancestor: called with parent == child");
    }
    return nullptr;
  }
  while (child->parent != parent) {
    if (!child->parent) return nullptr;
    child = child->parent;
  }
  return child;
}

// Walks down from the super block's root, one name lookup per level. Each step drops the previous
// dentry, so only the returned one holds a reference. For a node at /a/b, "a" is looked up under
// the root, then "b" under "a". A node outside this hierarchy gives -EINVAL.
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb) {
  struct dentry *dentry = dget(sb->s_root);
  struct kernfs_node *knparent = kernfs_root(kn)->kn;
  if (knparent == kn) return dentry;
  for (;;) {
    struct kernfs_node *kntmp = find_next_ancestor(kn, knparent);
    if (WARN_ON(!kntmp)) {
      dput(dentry);
      return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
    }
    struct dentry *dtmp = lookup_one_len_unlocked(kntmp->name, dentry, (int)strlen(kntmp->name));
    dput(dentry);
    if (IS_ERR(dtmp)) return dtmp;
    knparent = kntmp;
    dentry = dtmp;
    if (kntmp == kn) return dentry;
  }
}

static int kernfs_fill_super(struct super_block *sb, unsigned long magic) {
  struct kernfs_super_info *info = kernfs_info(sb);
  // Recorded so that kernfs_pin_sb can reach the super block from the root's list.
  info->sb = sb;
  // Nothing is executed from and no device is opened on these trees.
  sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = magic;
  sb->s_op = &kernfs_sops;
  // A granularity of one nanosecond means timespec_trunc in kernfs_refresh_inode keeps times
  // unchanged.
  sb->s_time_gran = 1;

  // The inode is filled from the node under kernfs_mutex.
  struct inode *inode = kernfs_get_inode(sb, info->root->kn);
  if (!inode) return -ENOMEM;
  struct dentry *root = d_make_root(inode);
  if (!root) return -ENOMEM;
  // This reference belongs to the root dentry and is dropped in kernfs_kill_sb.
  kernfs_get(info->root->kn);
  root->d_fsdata = info->root->kn;
  sb->s_root = root;
  sb->s_d_op = &kernfs_dops;
  return 0;
}

static int kernfs_test_super(struct super_block *sb, void *data) {
  struct kernfs_super_info *sb_info = kernfs_info(sb), *info = static_cast<struct kernfs_super_info *>(data);
  // A super block is reused only for the same hierarchy and the same namespace tag.
  return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, void *data) {
  int error = set_anon_super(sb, data);
  // s_fs_info is set only once the anonymous device is obtained.
  if (!error) sb->s_fs_info = data;
  return error;
}

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns) {
  auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
  if (!info) return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
  info->root = root;
  info->ns = ns;
  INIT_LIST_HEAD(&info->node);

  struct super_block *sb = sget_userns(fs_type, kernfs_test_super, kernfs_set_super, flags, &init_user_ns, info);
  // If an existing super block was matched, it keeps its own record and ours is freed. It is also
  // freed on error.
  if (IS_ERR(sb) || sb->s_fs_info != info) kfree(info);
  if (IS_ERR(sb)) return static_cast<struct dentry *>(ERR_PTR(PTR_ERR(sb)));
  // A super block with no root yet is the one just created for `info`.
  if (new_sb_created) *new_sb_created = !sb->s_root;

  if (!sb->s_root) {
    int error = kernfs_fill_super(sb, magic);
    if (error) {
      deactivate_locked_super(sb);
      return static_cast<struct dentry *>(ERR_PTR(error));
    }
    sb->s_flags |= MS_ACTIVE;
    mutex_guard g(&kernfs_mutex);
    // Listed only after filling succeeds, so notification and kernfs_pin_sb never find a
    // half-built super block.
    list_add(&info->node, &root->supers);
  }
  return dget(sb->s_root);
}

void kernfs_kill_sb(struct super_block *sb) {
  struct kernfs_super_info *info = kernfs_info(sb);
  struct kernfs_node *root_kn = info->root->kn;
  {
    mutex_guard g(&kernfs_mutex);
    // Unlisted before teardown so kernfs_pin_sb cannot reach a dying super block. root_kn was read
    // above because `info` is freed below.
    list_del(&info->node);
  }
  kill_anon_super(sb);
  kfree(info);
  // The root dentry's reference: the root dentry has no kernfs dentry operations to drop it.
  kernfs_put(root_kn);
}

struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns) {
  mutex_guard g(&kernfs_mutex);
  struct kernfs_super_info *info;
  list_for_each_entry(info, &root->supers, node) {
    if (info->ns != ns) continue;
    struct super_block *sb = info->sb;
    // Returns the first super block with this tag. s_active is raised only from nonzero; zero
    // means it is going away, and that gives -EINVAL. Null means none is mounted.
    if (!atomic_inc_not_zero(&sb->s_active)) return static_cast<struct super_block *>(ERR_PTR(-EINVAL));
    return sb;
  }
  return nullptr;
}
