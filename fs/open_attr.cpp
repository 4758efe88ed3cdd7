// Attribute calls on a name or a descriptor: truncation, space allocation, the access check with
// the real ids, and mode and owner changes. Every change goes through notify_change under the
// inode's lock; a delegation met on the way is waited for with the lock dropped, then retried.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/syscalls.h>

bool path_noexec(const struct path *path) { return (path->mnt->mnt_flags & MNT_NOEXEC) != 0; }

// ---- Truncation ----

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp) {
  if (length < 0) return -EINVAL;
  struct iattr newattrs = {};
  newattrs.ia_size = length;
  newattrs.ia_valid = ATTR_SIZE | time_attrs;
  if (filp) {
    newattrs.ia_file = filp;
    newattrs.ia_valid |= ATTR_FILE;
  }
  // Set-id bits and file capabilities go with the data they vouched for.
  int ret = dentry_needs_remove_privs(dentry);
  if (ret < 0) return ret;
  if (ret) newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;
  struct inode *inode = dentry->d_inode;
  inode_lock(inode);
  // Leases and delegations were broken by the caller.
  ret = notify_change(dentry, &newattrs, nullptr);
  inode_unlock(inode);
  return ret;
}

// With mandatory locking in force, no one else may hold a lock over the bytes that change.
static int truncate_locks_ok(struct inode *inode, struct file *filp, loff_t length) {
  if (!mandatory_lock(inode) || !inode->i_flctx) return 0;
  loff_t size = i_size_read(inode);
  loff_t start = length < size ? length : size;
  loff_t end = length > size ? length : size;
  if (start == end) return 0;
  return locks_mandatory_area(inode, filp, start, end - 1, F_WRLCK);
}

int vfs_truncate(const struct path *path, loff_t length) {
  struct inode *inode = path->dentry->d_inode;
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  int error = mnt_want_write(path->mnt);
  if (error) return error;
  error = inode_permission(inode, MAY_WRITE);
  if (!error && (inode->i_flags & S_APPEND)) error = -EPERM;
  if (error) goto drop_mnt;
  error = get_write_access(inode);
  if (error) goto drop_mnt;
  error = break_lease(inode, O_WRONLY);
  if (!error) error = truncate_locks_ok(inode, nullptr, length);
  if (!error) error = do_truncate(path->dentry, length, 0, nullptr);
  put_write_access(inode);
drop_mnt:
  mnt_drop_write(path->mnt);
  return error;
}

static long do_sys_truncate(const char *pathname, loff_t length) {
  if (length < 0) return -EINVAL;
  unsigned int lookup_flags = LK_FOLLOW;
  for (;;) {
    struct path path;
    int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error) return error;
    error = vfs_truncate(&path, length);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_truncate(const char *path, long length) { return do_sys_truncate(path, length); }
extern "C" long sys_truncate64(const char *path, loff_t length) { return do_sys_truncate(path, length); }

// small: the call takes a 32-bit length (ftruncate), unless the file was opened for large files.
static long do_sys_ftruncate(unsigned int fd, loff_t length, bool small) {
  if (length < 0) return -EINVAL;
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  if (f.file->f_flags & O_LARGEFILE) small = false;
  struct dentry *dentry = f.file->f_path.dentry;
  struct inode *inode = dentry->d_inode;
  int error = -EINVAL;
  if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE)) goto out;
  if (small && length > 0x7fffffffll) goto out;
  error = -EPERM;
  if (inode->i_flags & S_APPEND) goto out;
  sb_start_write(inode->i_sb);
  error = truncate_locks_ok(inode, f.file, length);
  if (!error) error = do_truncate(dentry, length, ATTR_MTIME | ATTR_CTIME, f.file);
  sb_end_write(inode->i_sb);
out:
  fdput(f);
  return error;
}

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, (loff_t)length, true); }
extern "C" long sys_ftruncate64(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, false); }

// ---- Space allocation ----

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct inode *inode = file_inode(file);
  if (offset < 0 || len <= 0) return -EINVAL;
  if (mode & ~FALLOC_FL_SUPPORTED_MASK) return -EOPNOTSUPP;
  // Punching a hole keeps the size by definition, and is no zeroing.
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    return -EOPNOTSUPP;
  if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
  // Collapsing and inserting move the data after the range: nothing combines with them.
  if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE)) return -EINVAL;
  if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE)) return -EINVAL;
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  // An append-only file may grow, but nothing in it may change.
  if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->i_flags & S_APPEND)) return -EPERM;
  if (inode->i_flags & S_IMMUTABLE) return -EPERM;
  if (inode->i_flags & S_SWAPFILE) return -ETXTBSY;
  if (S_ISFIFO(inode->i_mode)) return -ESPIPE;
  if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return -ENODEV;
  // Both are non-negative, so the sum cannot wrap as an unsigned value.
  u64 end = (u64)offset + (u64)len;
  if (end > (u64)inode->i_sb->s_maxbytes || end > (u64)0x7fffffffffffffffll) return -EFBIG;
  if (!file->f_op->fallocate) return -EOPNOTSUPP;

  sb_start_write(inode->i_sb);
  int ret = (int)file->f_op->fallocate(file, mode, offset, len);
  if (ret == 0 && !(file->f_mode & FM_NONOTIFY)) {
    u32 mask = FS_MODIFY | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0);
    __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
    fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
  }
  sb_end_write(inode->i_sb);
  return ret;
}

extern "C" long sys_fallocate(int fd, int mode, loff_t offset, loff_t len) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  int error = vfs_fallocate(f.file, mode, offset, len);
  fdput(f);
  return error;
}

// ---- The access check ----

// The secure bit that keeps capabilities across id changes.
#define SECBIT_NO_SETUID_FIXUP 0x4

extern "C" long sys_faccessat(int dfd, const char *filename, int mode) {
  if (mode & ~7) return -EINVAL;
  // The question is what the real user may do: check with the real ids, and with the
  // capabilities a set-id program would have had without its set-id.
  struct cred *override = prepare_creds();
  if (!override) return -ENOMEM;
  override->fsuid = override->uid;
  override->fsgid = override->gid;
  if (!(override->securebits & SECBIT_NO_SETUID_FIXUP)) {
    if (override->uid.val != 0)
      override->cap_effective = {};
    else
      override->cap_effective = override->cap_permitted;
  }
  const struct cred *old = override_creds(override);

  unsigned int lookup_flags = LK_FOLLOW;
  long res;
  for (;;) {
    struct path path;
    res = user_path_at(dfd, filename, lookup_flags, &path);
    if (res) break;
    struct inode *inode = path.dentry->d_inode;
    if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode) && path_noexec(&path)) {
      res = -EACCES;
    } else {
      res = inode_permission(inode, mode | MAY_ACCESS);
      // Writing a device, FIFO or socket does not write the file system it lives on.
      if (!res && (mode & MAY_WRITE) && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode) &&
          !S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode) && __mnt_is_readonly(path.mnt))
        res = -EROFS;
    }
    path_put(&path);
    if (res == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    break;
  }
  revert_creds(old);
  put_cred(override);
  return res;
}

extern "C" long sys_access(const char *filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

// ---- Mode ----

static int chmod_common(const struct path *path, umode_t mode) {
  struct inode *inode = path->dentry->d_inode;
  struct inode *delegated_inode = nullptr;
  int error = mnt_want_write(path->mnt);
  if (error) return error;
  for (;;) {
    struct iattr newattrs = {};
    inode_lock(inode);
    newattrs.ia_mode = (umode_t)((mode & 07777) | (inode->i_mode & S_IFMT));
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
    inode_unlock(inode);
    if (!delegated_inode) break;
    error = break_deleg_wait(&delegated_inode);
    if (error) break;
  }
  mnt_drop_write(path->mnt);
  return error;
}

extern "C" long sys_fchmod(unsigned int fd, unsigned short mode) {
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  int err = chmod_common(&f.file->f_path, mode);
  fdput(f);
  return err;
}

extern "C" long sys_fchmodat(int dfd, const char *filename, unsigned short mode) {
  unsigned int lookup_flags = LK_FOLLOW;
  for (;;) {
    struct path path;
    int error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error) return error;
    error = chmod_common(&path, mode);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_chmod(const char *filename, unsigned short mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

// ---- Owner and group ----

static int chown_common(const struct path *path, u32 user, u32 group) {
  struct inode *inode = path->dentry->d_inode;
  struct inode *delegated_inode = nullptr;
  int error;
  for (;;) {
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_CTIME;
    if (user != (u32)-1) {
      newattrs.ia_valid |= ATTR_UID;
      newattrs.ia_uid.val = user;
    }
    if (group != (u32)-1) {
      newattrs.ia_valid |= ATTR_GID;
      newattrs.ia_gid.val = group;
    }
    // A new owner must not inherit the old one's set-id power; directories keep their bits.
    if (!S_ISDIR(inode->i_mode)) newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
    inode_lock(inode);
    error = notify_change(path->dentry, &newattrs, &delegated_inode);
    inode_unlock(inode);
    if (!delegated_inode) break;
    error = break_deleg_wait(&delegated_inode);
    if (error) break;
  }
  return error;
}

extern "C" long sys_fchownat(int dfd, const char *filename, u32 user, u32 group, int flag) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= LK_EMPTY;
  for (;;) {
    struct path path;
    int error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error) return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
      error = chown_common(&path, user, group);
      mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_chown(const char *filename, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

extern "C" long sys_lchown(const char *filename, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

extern "C" long sys_fchown(unsigned int fd, u32 user, u32 group) {
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  int error = mnt_want_write_file(f.file);
  if (!error) {
    error = chown_common(&f.file->f_path, user, group);
    mnt_drop_write_file(f.file);
  }
  fdput(f);
  return error;
}
