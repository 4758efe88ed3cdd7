// Renaming: the parents' locks (lock_rename), vfs_rename with its no-replace, exchange and
// whiteout forms, and the rename, renameat and renameat2 calls.
#include <vorex/atomic.h>
#include <vorex/capability.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/mount.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "namei_internal.h"
#include "namei_ops.h"

#define CAP_MKNOD 27

// The same parent is locked once and nullptr is returned. Otherwise the super block's rename mutex
// comes first, then both inodes: p2 first when d_ancestor(p2, p1) finds a dentry, which is
// returned; else p1 first, returning d_ancestor(p1, p2). sys_renameat2 uses the result as its
// trap.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (p1 == p2) {
    inode_lock(p1->d_inode);
    return nullptr;
  }
  // Only one cross-directory rename per super block at a time: ancestry cannot change under us.
  mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
  struct dentry *p = d_ancestor(p2, p1);
  if (p) {
    inode_lock(p2->d_inode);
    inode_lock(p1->d_inode);
    return p;
  }
  p = d_ancestor(p1, p2);
  inode_lock(p1->d_inode);
  inode_lock(p2->d_inode);
  return p;
}

// Releases what lock_rename(p1, p2) took: one inode lock for a single parent; otherwise both inode
// locks and the rename mutex of p1's super block.
void unlock_rename(struct dentry *p1, struct dentry *p2) VX_NO_THREAD_SAFETY_ANALYSIS {
  inode_unlock(p1->d_inode);
  if (p1 != p2) {
    inode_unlock(p2->d_inode);
    mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
  }
}

namespace {

// The inode a dentry stands for, through the real-dentry operation of a stacking file system.
struct inode *d_real_inode(struct dentry *dentry) {
  // With DF_OP_REAL, the dentry's d_real operation names the dentry underneath; if it gives none,
  // the answer is nullptr.
  if (unlikely(dentry->d_flags & DF_OP_REAL)) {
    struct dentry *real = dentry->d_op->d_real(dentry, nullptr, 0);
    return real ? real->d_inode : nullptr;
  }
  return dentry->d_inode;
}

// Each move takes the next value, so its moved-from and moved-to events share one cookie that
// pairs them for a listener.
atomic_t rename_cookie = ATOMIC_INIT(0);

// The moved-from / moved-to pair for one entry (and the changes that come with it).
void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name, bool isdir,
                   struct inode *target, struct dentry *moved) {
  struct inode *source = moved->d_inode;
  u32 cookie = (u32)atomic_inc_return(&rename_cookie);
  u32 old_mask = FS_MOVED_FROM | FS_EVENT_ON_CHILD, new_mask = FS_MOVED_TO | FS_EVENT_ON_CHILD;
  if (old_dir == new_dir) old_mask |= FS_DN_RENAME;
  if (isdir) {
    old_mask |= FS_ISDIR;
    new_mask |= FS_ISDIR;
  }
  fsnotify(old_dir, old_mask, source, FSNOTIFY_EVENT_INODE, old_name, cookie);
  // The new name is read from the moved dentry, which already carries it; the old one has to come
  // from the caller.
  fsnotify(new_dir, new_mask, source, FSNOTIFY_EVENT_INODE, moved->d_name.name, cookie);
  if (target) fsnotify_link_count(target);
  if (source) fsnotify(source, FS_MOVE_SELF, moved->d_inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

}  // namespace

// Expects both parents locked (lock_rename). Checks that the source can be deleted and the target
// created or deleted, locks the inodes involved, calls the file system, updates the name cache,
// then notifies.
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated_inode, unsigned int flags) {
  // Two names of one file: renaming one onto the other changes nothing.
  if (d_real_inode(old_dentry) == d_real_inode(new_dentry)) return 0;

  struct inode *source = old_dentry->d_inode;
  struct inode *target = new_dentry->d_inode;
  bool is_dir = dentry_is_dir(old_dentry);
  bool new_is_dir = false;
  // A target must be deletable as the kind it replaces: without exchange, a file over a directory
  // gives -EISDIR and a directory over a file -ENOTDIR; an exchange checks each side as itself.
  int error = may_delete(old_dir, old_dentry, is_dir);
  if (error) return error;
  if (!target) {
    error = may_create(new_dir, new_dentry);
  } else {
    new_is_dir = dentry_is_dir(new_dentry);
    error = may_delete(new_dir, new_dentry, (flags & RENAME_EXCHANGE) ? new_is_dir : is_dir);
  }
  if (error) return error;

  const struct inode_operations *ops = old_dir->i_op;
  if (!ops->rename && !ops->rename2) return -EPERM;
  // Any flag needs rename2; e.g. RENAME_NOREPLACE on a file system with only rename gives -EINVAL.
  if (flags && !ops->rename2) return -EINVAL;

  // Moving a directory rewrites its "..": that takes write permission on it.
  if (new_dir != old_dir) {
    if (is_dir) {
      error = inode_permission(source, MAY_WRITE);
      if (error) return error;
    }
    if ((flags & RENAME_EXCHANGE) && new_is_dir) {
      error = inode_permission(target, MAY_WRITE);
      if (error) return error;
    }
  }

  // The old name, for the notification after the dentry has taken the new one.
  unsigned char old_name[256];
  {
    // Names longer than 255 bytes are cut to 255 and NUL-terminated.
    unsigned len = old_dentry->d_name.len < sizeof(old_name) - 1 ? old_dentry->d_name.len : sizeof(old_name) - 1;
    memcpy(old_name, old_dentry->d_name.name, len);
    old_name[len] = 0;
  }

  dget(new_dentry);
  // Non-directories, and both sides of an exchange, get both inodes locked together; a directory
  // moving without exchange has only the target's inode locked.
  bool both = !is_dir || (flags & RENAME_EXCHANGE);
  if (both)
    lock_two_nondirectories(source, target);
  else if (target)
    inode_lock(target);

  // An s_max_links of zero means no limit. Otherwise a directory entering a new parent, not over a
  // directory, needs that parent below the limit: with limit 100 and new_dir at 100 links,
  // -EMLINK. An exchange sending a directory back checks old_dir alike.
  unsigned max_links = new_dir->i_sb->s_max_links;
  if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry)) {
    error = -EBUSY;
  } else if (max_links && new_dir != old_dir &&
             ((is_dir && !new_is_dir && new_dir->i_nlink >= max_links) ||
              ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links))) {
    error = -EMLINK;
  } else {
    // A directory about to be replaced loses its cached children first, as in vfs_rmdir.
    if (is_dir && target && !(flags & RENAME_EXCHANGE)) shrink_dcache_parent(new_dentry);
    // Delegations are broken on whichever side is not a directory; a pending one makes
    // sys_renameat2 wait and retry.
    if (!is_dir) error = try_break_deleg(source, delegated_inode);
    if (!error && target && !new_is_dir) error = try_break_deleg(target, delegated_inode);
    if (!error) {
      if (ops->rename2) {
        if (ops->rename) printk(KERN_WARNING "VFS: %s has both rename slots filled, using rename2\n",
                                old_dir->i_sb->s_type->name);
        error = ops->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
      } else {
        error = ops->rename(old_dir, old_dentry, new_dir, new_dentry);
      }
    }
    if (!error) {
      // A replaced target is gone: a directory is marked dead, and the name can no longer be
      // mounted on and loses its mounts.
      if (!(flags & RENAME_EXCHANGE) && target) {
        if (is_dir) target->i_flags |= S_DEAD;
        dont_mount(new_dentry);
        detach_mounts(new_dentry);
      }
      // Unless the file system moves the dentries itself, the name cache is updated here: swapped
      // for an exchange, moved otherwise.
      if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (flags & RENAME_EXCHANGE)
          d_exchange(old_dentry, new_dentry);
        else
          d_move(old_dentry, new_dentry);
      }
    }
  }

  if (both)
    unlock_two_nondirectories(source, target);
  else if (target)
    inode_unlock(target);
  dput(new_dentry);
  if (!error) {
    // Notifications wait until the inode locks are released. A replaced target is reported only
    // without exchange; an exchange adds the reverse move for new_dentry.
    fsnotify_move(old_dir, new_dir, old_name, is_dir, !(flags & RENAME_EXCHANGE) ? target : nullptr, old_dentry);
    if (flags & RENAME_EXCHANGE)
      fsnotify_move(new_dir, old_dir, old_dentry->d_name.name, new_is_dir, nullptr, new_dentry);
  }
  return error;
}

// Accepts only the three rename flags, exchange alone, and whiteout only with CAP_MKNOD. The
// target lookup gets LK_RENAME_TARGET except for an exchange.
extern "C" long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if ((flags & RENAME_EXCHANGE) && (flags & (RENAME_NOREPLACE | RENAME_WHITEOUT))) return -EINVAL;
  if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) return -EPERM;
  unsigned int target_flags = (flags & RENAME_EXCHANGE) ? 0 : LK_RENAME_TARGET;
  unsigned int lookup_flags = 0;

  for (;;) {
    struct path old_path, new_path;
    struct qstr old_last, new_last;
    int old_type, new_type;
    struct filename *from = filename_parentat(olddfd, getname(oldname), lookup_flags, &old_path, &old_last, &old_type);
    if (IS_ERR(from)) return PTR_ERR(from);
    struct filename *to = filename_parentat(newdfd, getname(newname), lookup_flags, &new_path, &new_last, &new_type);
    if (IS_ERR(to)) {
      path_put(&old_path);
      putname(from);
      return PTR_ERR(to);
    }

    int error = 0;
    // Both names must lie on one mount (-EXDEV) and end in plain components: ".", ".." or the root
    // give -EBUSY, or -EEXIST for the target under RENAME_NOREPLACE.
    if (old_path.mnt != new_path.mnt)
      error = -EXDEV;
    else if (old_type != COMP_NORMAL)
      error = -EBUSY;
    else if (new_type != COMP_NORMAL)
      error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
    if (!error) error = mnt_want_write(old_path.mnt);
    if (!error) {
      struct inode *delegated_inode = nullptr;
      for (;;) {
        struct dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
        struct dentry *old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
        struct dentry *new_dentry = nullptr;
        if (IS_ERR(old_dentry)) {
          error = (int)PTR_ERR(old_dentry);
          old_dentry = nullptr;
        } else if (d_is_negative(old_dentry)) {
          error = -ENOENT;
        } else {
          new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
          if (IS_ERR(new_dentry)) {
            error = (int)PTR_ERR(new_dentry);
            new_dentry = nullptr;
          }
        }
        if (new_dentry) {
          // A nonzero byte after a component means that name ended in slashes.
          bool old_slash = old_last.name[old_last.len], new_slash = new_last.name[new_last.len];
          error = 0;
          if ((flags & RENAME_NOREPLACE) && !d_is_negative(new_dentry)) {
            error = -EEXIST;
          } else if (flags & RENAME_EXCHANGE) {
            if (d_is_negative(new_dentry))
              error = -ENOENT;
            else if (!dentry_is_dir(new_dentry) && new_slash)
              error = -ENOTDIR;
          }
          // "name/" asks for a directory.
          if (!error && !dentry_is_dir(old_dentry)) {
            // For example, renaming a file "f" to "g/" gives -ENOTDIR; for an exchange, the
            // target's slash was judged above by the target's own kind.
            if (old_slash || (!(flags & RENAME_EXCHANGE) && new_slash)) error = -ENOTDIR;
          }
          // Into its own subtree, or over an ancestor of the source.
          if (!error && old_dentry == trap) error = -EINVAL;
          if (!error && new_dentry == trap) error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
          if (!error)
            error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry,
                               &delegated_inode, flags);
          dput(new_dentry);
        }
        if (old_dentry) dput(old_dentry);
        unlock_rename(new_path.dentry, old_path.dentry);
        // A delegation to break: wait, then lock, look up and rename again.
        if (!delegated_inode) break;
        error = break_deleg_wait(&delegated_inode);
        if (error) break;
      }
      mnt_drop_write(old_path.mnt);
    }
    path_put(&new_path);
    putname(to);
    path_put(&old_path);
    putname(from);
    // A stale error accepted by retry_estale reruns both walks with LK_REVAL.
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LK_REVAL;
  }
}

extern "C" long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname) {
  return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

extern "C" long sys_rename(const char *oldname, const char *newname) {
  return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
