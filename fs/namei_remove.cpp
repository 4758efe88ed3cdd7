// Removing names: the deletion check, vfs_unlink and vfs_rmdir, and the unlink, unlinkat and
// rmdir calls.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/mount.h>
#include <vorex/syscalls.h>

#include "namei_internal.h"
#include "namei_ops.h"

static_assert(ENOTEMPTY == 93 && EISDIR == 21 && ENOTDIR == 20 && EBUSY == 16);

// Checks run in a fixed order and the first failure decides the error, so a caller lacking write
// and search permission on dir gets that error even when the victim is also immutable. The callers
// in these files hold dir's lock when they call it.
int may_delete(struct inode *dir, struct dentry *victim, bool isdir) {
  struct inode *inode = victim->d_inode;
  if (d_is_negative(victim)) return -ENOENT;
  // Past the negative test, the victim must have an inode and be a child of dir.
  VX_ASSERT(inode && victim->d_parent->d_inode == dir);
  int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
  if (error) return error;
  if (dir->i_flags & S_APPEND) return -EPERM;
  // In a sticky directory, __check_sticky decides whether this caller may remove the entry; a
  // nonzero answer refuses it.
  if ((dir->i_mode & S_ISVTX) && __check_sticky(dir, inode)) return -EPERM;
  if (inode->i_flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE)) return -EPERM;
  if (id_invalid(inode->i_uid.val) || id_invalid(inode->i_gid.val)) return -EPERM;
  // The kind asked for must match the victim: removing a directory refuses a non-directory and the
  // root of a tree, and removing a non-directory refuses a directory.
  if (isdir) {
    if (!dentry_is_dir(victim)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (dentry_is_dir(victim)) {
    return -EISDIR;
  }
  // S_DEAD is set on a directory once vfs_rmdir or vfs_rename has removed or replaced it, so
  // nothing inside it can be deleted.
  if (dir->i_flags & S_DEAD) return -ENOENT;
  if (victim->d_flags & DF_RENAMED_AWAY) return -EBUSY;
  return 0;
}

// Holds its own reference to the victim and locks the victim's inode around the file system's
// rmdir; d_delete runs only after both are released.
int vfs_rmdir(struct inode *dir, struct dentry *dentry) {
  int error = may_delete(dir, dentry, true);
  if (error) return error;
  if (!dir->i_op->rmdir) return -EPERM;

  dget(dentry);
  struct inode *inode = dentry->d_inode;
  inode_lock(inode);
  // A name with something mounted on it keeps its directory: -EBUSY, before the file system is
  // asked.
  if (is_local_mountpoint(dentry)) {
    error = -EBUSY;
  } else {
    // Cached children of an empty directory are negative: they go before the directory does.
    shrink_dcache_parent(dentry);
    error = dir->i_op->rmdir(dir, dentry);
    if (!error) {
      // A dead directory makes __lookup_hash and may_delete answer -ENOENT for anything inside it.
      inode->i_flags |= S_DEAD;
      dont_mount(dentry);
      detach_mounts(dentry);
    }
  }
  inode_unlock(inode);
  dput(dentry);
  if (!error) d_delete(dentry);
  return error;
}

// An error from try_break_deleg stops the removal before the file system sees it; when it leaves
// an inode in *delegated_inode, do_unlinkat waits on it and runs the lookup and unlink again.
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode) {
  int error = may_delete(dir, dentry, false);
  if (error) return error;
  if (!dir->i_op->unlink) return -EPERM;

  struct inode *target = dentry->d_inode;
  inode_lock(target);
  if (is_local_mountpoint(dentry)) {
    error = -EBUSY;
  } else {
    error = try_break_deleg(target, delegated_inode);
    if (!error) error = dir->i_op->unlink(dir, dentry);
    if (!error) {
      dont_mount(dentry);
      detach_mounts(dentry);
    }
  }
  inode_unlock(target);

  // A name its file system renamed away while open has no dentry of its own left to delete.
  if (!error && !(dentry->d_flags & DF_RENAMED_AWAY)) {
    fsnotify_link_count(target);
    d_delete(dentry);
  }
  return error;
}

namespace {

// Only a plain last component is removed: ".." gives -ENOTEMPTY, "." -EINVAL and the root -EBUSY.
// The lookup and removal happen under the parent's lock, with write access to the mount held
// around both.
long do_rmdir(int dfd, const char *pathname) {
  unsigned int lookup_flags = 0;
  for (;;) {
    struct path path;
    struct qstr last;
    int type;
    struct filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &path, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);

    int error;
    switch (type) {
      case COMP_DOTDOT:
        error = -ENOTEMPTY;
        break;
      case COMP_DOT:
        error = -EINVAL;
        break;
      case COMP_ROOT:
        error = -EBUSY;
        break;
      default:
        error = mnt_want_write(path.mnt);
        if (error) break;
        {
          struct inode *dir = path.dentry->d_inode;
          inode_lock(dir);
          struct dentry *dentry = __lookup_hash(&last, path.dentry, lookup_flags);
          if (IS_ERR(dentry)) {
            error = (int)PTR_ERR(dentry);
          } else {
            error = d_is_negative(dentry) ? -ENOENT : vfs_rmdir(dir, dentry);
            dput(dentry);
          }
          inode_unlock(dir);
        }
        mnt_drop_write(path.mnt);
        break;
    }
    path_put(&path);
    putname(name);
    // When retry_estale accepts the error, the whole walk runs again from the name with LK_REVAL
    // set.
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LK_REVAL;
  }
}

// The error of unlinking a name that ends in a slash, or a missing one.
int unlink_slashes(struct dentry *dentry) {
  if (d_is_negative(dentry)) return -ENOENT;
  // For example, "dir/" naming a directory gives -EISDIR, and "file/" naming a file gives
  // -ENOTDIR.
  return dentry_is_dir(dentry) ? -EISDIR : -ENOTDIR;
}

long do_unlinkat(int dfd, const char *pathname) {
  unsigned int lookup_flags = 0;
  for (;;) {
    struct path path;
    struct qstr last;
    int type;
    struct filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &path, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);

    // ".", ".." and the root all end here with -EISDIR; only a plain component goes on.
    int error = -EISDIR;
    if (type == COMP_NORMAL) error = mnt_want_write(path.mnt);
    if (type == COMP_NORMAL && !error) {
      struct inode *dir = path.dentry->d_inode;
      struct inode *delegated_inode = nullptr;
      for (;;) {
        struct inode *inode = nullptr;
        inode_lock(dir);
        struct dentry *dentry = __lookup_hash(&last, path.dentry, lookup_flags);
        if (IS_ERR(dentry)) {
          error = (int)PTR_ERR(dentry);
        } else {
          // A nonzero byte after the component means the path went on with slashes, e.g. last "b"
          // of "a/b/".
          if (last.name[last.len] || d_is_negative(dentry)) {
            error = unlink_slashes(dentry);
          } else {
            inode = dentry->d_inode;
            ihold(inode);
            error = vfs_unlink(dir, dentry, &delegated_inode);
          }
          dput(dentry);
        }
        inode_unlock(dir);
        // The last reference may end the inode: that happens outside the directory's lock.
        if (inode) iput(inode);
        // A delegation is left to break: wait for it, then look the name up and unlink it again
        // under a fresh lock.
        if (!delegated_inode) break;
        error = break_deleg_wait(&delegated_inode);
        if (error) break;
      }
      mnt_drop_write(path.mnt);
    }
    path_put(&path);
    putname(name);
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LK_REVAL;
  }
}

}  // namespace

extern "C" long sys_unlinkat(int dfd, const char *pathname, int flag) {
  // AT_REMOVEDIR is the only flag accepted; with it, the call behaves as rmdir.
  if (flag & ~AT_REMOVEDIR) return -EINVAL;
  if (flag & AT_REMOVEDIR) return do_rmdir(dfd, pathname);
  return do_unlinkat(dfd, pathname);
}

extern "C" long sys_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, pathname); }

extern "C" long sys_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, pathname); }
