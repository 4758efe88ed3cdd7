// Opening by name: the walk to the last component, then looking it up or creating it, the
// exclusive-create, truncate-on-open, temporary-file and path-only variants, and handing the
// result to vfs_open. Each pass runs the whole pipeline; a pass that cannot finish lock-free
// (-ECHILD) or finds its answer stale (-ESTALE, or a file system's -EOPENSTALE) is run again with
// references, then with revalidation.
//
// Write access to the mount is taken before the directory lock (and given back before following
// a link or crossing a mount), so that a read-only mount is known while creating.
#include "namei_internal.h"

#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/fs_struct.h>
#include <vorex/fsnotify.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/wait.h>

namespace {

// The create event on a directory.
void fsnotify_create(struct inode *dir, struct dentry *dentry) {
  fsnotify(dir, FS_CREATE, dentry->d_inode, FSNOTIFY_EVENT_INODE, dentry->d_name.name, 0);
}

int revalidate(struct dentry *dentry, unsigned int flags) { return dentry->d_op->d_revalidate(dentry, flags); }

// Truncation on open, under write access to the inode: a file someone denied writing to (a
// running program) cannot be truncated either.
int handle_truncate(struct file *filp) {
  struct inode *inode = filp->f_path.dentry->d_inode;
  int error = get_write_access(inode);
  if (error) return error;
  if ((inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)
    error = locks_mandatory_locked(filp);
  if (!error) error = do_truncate(filp->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
  put_write_access(inode);
  return error;
}

// For a file system that looks up, creates and opens in one operation. The directory is
// locked. Answers 0 (the file is open), 1 (*path holds the dentry to open) or an error; the
// dentry is dropped in every outcome but 1.
int atomic_open(struct nameidata *nd, struct dentry *dentry, struct path *path, struct file *file,
                const struct open_intent *op, int open_flag, umode_t mode, int *opened) {
  struct dentry *const not_set = reinterpret_cast<struct dentry *>(-1L);
  struct inode *dir = nd->path.dentry->d_inode;
  int error;

  if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) open_flag &= ~O_TRUNC;
  if (nd->flags & LK_DIRECTORY) open_flag |= O_DIRECTORY;

  file->f_path.dentry = not_set;
  file->f_path.mnt = nd->path.mnt;
  // The operation sees access mode 3 as read-write.
  int fs_flags = (open_flag & O_ACCMODE) == O_ACCMODE ? open_flag - 1 : open_flag;
  error = dir->i_op->atomic_open(dir, dentry, file, (unsigned)fs_flags, mode, opened);
  d_lookup_done(dentry);
  if (!error) {
    int acc_mode = op->acc_mode;
    if (*opened & OPEN_CREATED) {
      WARN_ON(!(open_flag & O_CREAT));
      fsnotify_create(dir, dentry);
      acc_mode = 0;
    }
    error = may_open(&file->f_path, acc_mode, open_flag);
    if (WARN_ON(error > 0)) error = -EINVAL;
  } else if (error > 0) {
    if (WARN_ON(file->f_path.dentry == not_set)) {
      error = -EIO;
    } else {
      if (file->f_path.dentry) {
        dput(dentry);
        dentry = file->f_path.dentry;
      }
      if (*opened & OPEN_CREATED) fsnotify_create(dir, dentry);
      if (d_is_negative(dentry)) {
        error = -ENOENT;
      } else {
        path->dentry = dentry;
        path->mnt = nd->path.mnt;
        return 1;
      }
    }
  }
  dput(dentry);
  return error;
}

// Looks up the last component under the locked directory, and creates it when asked and
// allowed. Answers 1 with *path set (the file system's open still to run), 0 when an atomic
// open already opened the file, or an error. A create error (read-only mount, no permission)
// only counts when the name really had to be created.
int lookup_open(struct nameidata *nd, struct path *path, struct file *file, const struct open_intent *op,
                bool got_write, int *opened) {
  struct dentry *dir = nd->path.dentry;
  struct inode *dir_inode = dir->d_inode;
  int open_flag = op->open_flag;
  umode_t mode = op->mode;
  int error, create_error = 0;
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);

  if (dir_inode->i_flags & S_DEAD) return -ENOENT;
  *opened &= ~OPEN_CREATED;

  struct dentry *dentry = d_lookup(dir, &nd->last);
  for (;;) {
    if (!dentry) {
      dentry = d_alloc_parallel(dir, &nd->last, &wq);
      if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);
    }
    if (d_in_lookup(dentry) || !(dentry->d_flags & DF_OP_REVALIDATE)) break;
    error = revalidate(dentry, nd->flags);
    if (error > 0) break;
    if (error) goto out_dput;
    d_invalidate(dentry);
    dput(dentry);
    dentry = nullptr;
  }
  if (dentry->d_inode) goto out_no_open;  // cached positive: the file system's open sees it

  if (open_flag & O_CREAT) {
    if (!(dir_inode->i_sb->s_flags & MS_POSIXACL)) mode &= (umode_t)~current_umask();
    if (!got_write) {
      create_error = -EROFS;
      open_flag &= ~O_CREAT;
      if (open_flag & (O_EXCL | O_TRUNC)) goto no_open;
    } else {
      create_error = inode_permission(dir_inode, MAY_WRITE | MAY_EXEC);
      if (create_error) {
        open_flag &= ~O_CREAT;
        if (open_flag & O_EXCL) goto no_open;
      }
    }
  } else if ((open_flag & (O_TRUNC | O_WRONLY | O_RDWR)) && !got_write) {
    goto no_open;
  }

  if (dir_inode->i_op->atomic_open) {
    error = atomic_open(nd, dentry, path, file, op, open_flag, mode, opened);
    if (error == -ENOENT && create_error) error = create_error;
    return error;
  }

no_open:
  if (d_in_lookup(dentry)) {
    struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
    d_lookup_done(dentry);
    if (res) {
      if (IS_ERR(res)) {
        error = (int)PTR_ERR(res);
        goto out_dput;
      }
      dput(dentry);
      dentry = res;
    }
  }

  if (!dentry->d_inode && (open_flag & O_CREAT)) {
    *opened |= OPEN_CREATED;
    if (!dir_inode->i_op->create) {
      error = -EACCES;
      goto out_dput;
    }
    error = dir_inode->i_op->create(dir_inode, dentry, mode, open_flag & O_EXCL);
    if (error) goto out_dput;
    fsnotify_create(dir_inode, dentry);
  }
  if (create_error && !dentry->d_inode) {
    error = create_error;
    goto out_dput;
  }
out_no_open:
  path->dentry = dentry;
  path->mnt = nd->path.mnt;
  return 1;

out_dput:
  dput(dentry);
  return error;
}

// Opens the last component of the walk. Answers 0 (the file is open), 1 (a trailing link was
// pushed: the caller walks its body and comes back) or an error; a file opened before a later
// step failed has been released.
int do_last(struct nameidata *nd, struct file *file, const struct open_intent *op, int *opened) {
  struct dentry *dir = nd->path.dentry;
  int open_flag = op->open_flag;
  bool will_truncate = open_flag & O_TRUNC;
  bool got_write = false;
  int acc_mode = op->acc_mode;
  unsigned seq = 0;
  struct inode *inode = nullptr;
  struct path path;
  int error;

  nd->flags &= ~LK_PARENT;
  nd->flags |= (unsigned)op->intent;

  if (nd->last_type != COMP_NORMAL) {
    error = walk_component(nd, 0);  // "." or ".."
    if (error) return error;
    goto finish_open;
  }

  if (!(open_flag & O_CREAT)) {
    if (nd->last.name[nd->last.len]) nd->flags |= LK_FOLLOW | LK_DIRECTORY;
    error = lookup_fast(nd, &path, &inode, &seq);
    if (error > 0) goto finish_lookup;
    if (error < 0) return error;
    // Not cached: the walk holds references from here on.
  } else {
    error = complete_walk(nd);
    if (error) return error;
    if (nd->last.name[nd->last.len]) return -EISDIR;
  }

  // Asked for before the directory lock; whether it is needed is only known under it.
  if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) got_write = !mnt_want_write(nd->path.mnt);
  if (open_flag & O_CREAT)
    down_write(&dir->d_inode->i_rwsem);
  else
    down_read(&dir->d_inode->i_rwsem);
  error = lookup_open(nd, &path, file, op, got_write, opened);
  if (open_flag & O_CREAT)
    up_write(&dir->d_inode->i_rwsem);
  else
    up_read(&dir->d_inode->i_rwsem);

  if (error <= 0) {
    if (error) goto out;
    // Opened by the file system's atomic open.
    if ((*opened & OPEN_CREATED) || !S_ISREG(file_inode(file)->i_mode)) will_truncate = false;
    goto opened;
  }

  if (*opened & OPEN_CREATED) {
    // A file this open created: nothing to truncate and no permission to check.
    open_flag &= ~O_TRUNC;
    will_truncate = false;
    acc_mode = 0;
    path_to_nameidata(&path, nd);
    goto finish_open_created;
  }

  if (got_write) {
    mnt_drop_write(nd->path.mnt);
    got_write = false;
  }
  error = follow_managed(&path, nd);
  if (error < 0) return error;
  if (d_is_negative(path.dentry)) {
    path_to_nameidata(&path, nd);
    return -ENOENT;
  }
  if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
    path_to_nameidata(&path, nd);
    return -EEXIST;
  }
  seq = 0;
  inode = path.dentry->d_inode;

finish_lookup: {
  int step = (nd->flags & LK_FOLLOW) ? STEP_FOLLOW : 0;
  if (nd->depth) step |= STEP_POP;
  error = step_into(nd, &path, step, inode, seq);
  if (error) return error;
}

finish_open:
  error = complete_walk(nd);
  if (error) return error;
  error = -EISDIR;
  if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry)) goto out;
  error = -ENOTDIR;
  if ((nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry)) goto out;
  if (!d_is_reg(nd->path.dentry)) will_truncate = false;
  if (will_truncate) {
    error = mnt_want_write(nd->path.mnt);
    if (error) goto out;
    got_write = true;
  }

finish_open_created:
  error = may_open(&nd->path, acc_mode, open_flag);
  if (error) goto out;
  BUG_ON(*opened & OPEN_DONE);
  error = vfs_open(&nd->path, file, current_cred());
  if (error) goto out;
  *opened |= OPEN_DONE;

opened:
  error = open_check_o_direct(file);
  if (!error && will_truncate) error = handle_truncate(file);

out:
  if (error > 0) {
    WARN_ON(1);
    error = -EINVAL;
  }
  if (error && (*opened & OPEN_DONE)) fput(file);
  if (got_write) mnt_drop_write(nd->path.mnt);
  return error;
}

// An unnamed file in the directory the walk names; linkable later unless O_EXCL was given.
int do_tmpfile(struct nameidata *nd, unsigned flags, const struct open_intent *op, struct file *file,
               int *opened) {
  static const struct qstr slash = QSTR_INIT("/", 1);
  struct path path;
  int error = path_lookupat(nd, flags | LK_DIRECTORY, &path);
  if (error) return error;
  error = mnt_want_write(path.mnt);
  if (error) goto out;
  {
    struct inode *dir = path.dentry->d_inode;
    error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error) goto out2;
    error = -EOPNOTSUPP;
    if (!dir->i_op->tmpfile) goto out2;
    error = -ENOMEM;
    struct dentry *child = d_alloc(path.dentry, &slash);
    if (!child) goto out2;
    dput(path.dentry);
    path.dentry = child;
    error = dir->i_op->tmpfile(dir, child, op->mode);
    if (error) goto out2;
    error = may_open(&path, 0, op->open_flag);
    if (error) goto out2;
    file->f_path.mnt = path.mnt;
    error = finish_open(file, child, nullptr, opened);
    if (error) goto out2;
    error = open_check_o_direct(file);
    if (error) {
      fput(file);
    } else if (!(op->open_flag & O_EXCL)) {
      struct inode *inode = file_inode(file);
      spin_lock(&inode->i_lock);
      inode->i_state |= IST_LINKABLE;
      spin_unlock(&inode->i_lock);
    }
  }
out2:
  mnt_drop_write(path.mnt);
out:
  path_put(&path);
  return error;
}

// O_PATH: the place itself, with no permission check on it and no file operations.
int do_o_path(struct nameidata *nd, unsigned flags, struct file *file, int *opened) {
  struct path path;
  int error = path_lookupat(nd, flags, &path);
  if (!error) {
    error = vfs_open(&path, file, current_cred());
    if (!error) *opened |= OPEN_DONE;
    path_put(&path);
  }
  return error;
}

// One pass of an open.
struct file *path_openat(struct nameidata *nd, const struct open_intent *op, unsigned flags) {
  int opened = 0;
  int error;
  struct file *file = get_empty_filp();
  if (IS_ERR(file)) return file;
  file->f_flags = (unsigned)op->open_flag;

  if (file->f_flags & __O_TMPFILE) {
    error = do_tmpfile(nd, flags, op, file, &opened);
  } else if (file->f_flags & O_PATH) {
    error = do_o_path(nd, flags, file, &opened);
  } else {
    const char *s = path_init(nd, flags);
    while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, file, op, &opened)) > 0) {
      nd->flags &= ~(LK_OPEN | LK_CREATE | LK_EXCL);
      s = trailing_symlink(nd);
    }
    terminate_walk(nd);
  }
  if (!(opened & OPEN_DONE)) {
    BUG_ON(!error);
    put_filp(file);
  }
  if (error) {
    if (error == -EOPENSTALE) error = (flags & LK_RCU) ? -ECHILD : -ESTALE;
    return ERR_PTR(error);
  }
  return file;
}

// The three passes: lock-free, with references, revalidating.
struct file *open_passes(struct nameidata *nd, const struct open_intent *op, unsigned flags) {
  start_pass(nd);
  struct file *filp = path_openat(nd, op, flags | LK_RCU);
  if (filp == ERR_PTR(-ECHILD)) {
    start_pass(nd);
    filp = path_openat(nd, op, flags);
  }
  if (filp == ERR_PTR(-ESTALE)) {
    namei_stats.reval_passes++;
    start_pass(nd);
    filp = path_openat(nd, op, flags | LK_REVAL);
  }
  return filp;
}

}  // namespace

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_intent *op) {
  struct nameidata nd;
  set_nameidata(&nd, dfd, pathname);
  struct file *filp = open_passes(&nd, op, (unsigned)op->lookup_flags);
  restore_nameidata();
  return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_intent *op) {
  if (d_is_symlink(dentry) && (op->intent & LK_OPEN)) return ERR_PTR(-ELOOP);
  struct filename *filename = getname_kernel(name);
  if (IS_ERR(filename)) return ERR_CAST<struct file>(filename);
  struct nameidata nd;
  nd.root.mnt = mnt;
  nd.root.dentry = dentry;
  set_nameidata(&nd, -1, filename);
  struct file *file = open_passes(&nd, op, (unsigned)op->lookup_flags | LK_ROOT);
  restore_nameidata();
  putname(filename);
  return file;
}
