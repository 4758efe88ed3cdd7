// Hard links: vfs_link, the "protected_hardlinks" rule and the link and linkat calls.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mount.h>
#include <vorex/sysctl.h>
#include <vorex/syscalls.h>

#include "namei_internal.h"
#include "namei_ops.h"

static_assert(EXDEV == 18 && EPERM == 1);

int sysctl_protected_hardlinks = 0;

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode) {
  struct inode *inode = old_dentry->d_inode;
  if (!inode) return -ENOENT;
  int error = may_create(dir, new_dentry);
  if (error) return error;
  if (dir->i_sb != inode->i_sb) return -EXDEV;
  if (inode->i_flags & (S_APPEND | S_IMMUTABLE)) return -EPERM;
  if (id_invalid(inode->i_uid.val) || id_invalid(inode->i_gid.val)) return -EPERM;
  if (!dir->i_op->link) return -EPERM;
  if (S_ISDIR(inode->i_mode)) return -EPERM;

  inode_lock(inode);
  unsigned max_links = dir->i_sb->s_max_links;
  // A file whose last name went may get one again only while it is a linkable temporary file.
  if (inode->i_nlink == 0 && !(inode->i_state & IST_LINKABLE)) {
    error = -ENOENT;
  } else if (max_links && inode->i_nlink >= max_links) {
    error = -EMLINK;
  } else {
    error = try_break_deleg(inode, delegated_inode);
    if (!error) error = dir->i_op->link(old_dentry, dir, new_dentry);
  }
  if (!error && (inode->i_state & IST_LINKABLE)) {
    spin_lock(&inode->i_lock);
    inode->i_state &= ~IST_LINKABLE;
    spin_unlock(&inode->i_lock);
  }
  inode_unlock(inode);
  if (!error) {
    fsnotify_link_count(inode);
    fsnotify_create(dir, new_dentry);
  }
  return error;
}

namespace {

// A source anyone may link to under "protected_hardlinks": a plain file that grants no
// privilege when run and that the caller may read and write anyway.
bool safe_hardlink_source(struct inode *inode) {
  umode_t mode = inode->i_mode;
  if (!S_ISREG(mode)) return false;
  if (mode & S_ISUID) return false;
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return false;
  return inode_permission(inode, MAY_READ | MAY_WRITE) == 0;
}

int may_linkat(const struct path *link) {
  if (!sysctl_protected_hardlinks) return 0;
  struct inode *inode = link->dentry->d_inode;
  if (inode_owner_or_capable(inode) || safe_hardlink_source(inode)) return 0;
  return -EPERM;
}

constexpr int hardlinks_min = 0, hardlinks_max = 1;
struct ctl_table link_sysctls[] = {
    {.procname = "protected_hardlinks",
     .data = &sysctl_protected_hardlinks,
     .maxlen = sizeof(int),
     .mode = 0600,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = const_cast<int *>(&hardlinks_min),
     .extra2 = const_cast<int *>(&hardlinks_max)},
    {},
};

}  // namespace

// The table, for tests of its handler.
struct ctl_table *protected_hardlinks_sysctl = &link_sysctls[0];


extern "C" long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags) {
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  // Linking an open file by its descriptor would let anyone holding one give it a name: only
  // those who may look names up everywhere may.
  unsigned int how = 0;
  if (flags & AT_EMPTY_PATH) {
    if (!capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
    how = LK_EMPTY;
  }
  if (flags & AT_SYMLINK_FOLLOW) how |= LK_FOLLOW;

  struct inode *delegated_inode = nullptr;
  for (;;) {
    struct path old_path;
    int error = user_path_at(olddfd, oldname, how, &old_path);
    if (error) return error;
    struct path new_path;
    struct dentry *new_dentry = user_path_create(newdfd, newname, &new_path, how & LK_REVAL);
    if (IS_ERR(new_dentry)) {
      error = (int)PTR_ERR(new_dentry);
    } else {
      if (old_path.mnt != new_path.mnt) error = -EXDEV;
      if (!error) error = may_linkat(&old_path);
      if (!error) error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated_inode);
      done_path_create(&new_path, new_dentry);
    }
    path_put(&old_path);
    if (delegated_inode) {
      error = break_deleg_wait(&delegated_inode);
      if (!error) continue;
      return error;
    }
    if (!retry_estale(error, how)) return error;
    how |= LK_REVAL;
  }
}

extern "C" long sys_link(const char *oldname, const char *newname) {
  return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
