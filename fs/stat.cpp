// File status: the status record of an inode, through the file system or from the inode alone,
// the stat family of calls with their two user records, and reading symbolic links.
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

void generic_fillattr(struct inode *inode, struct kstat *stat) {
  stat->ino = inode->i_ino;
  stat->dev = inode->i_sb->s_dev;
  stat->mode = inode->i_mode;
  stat->nlink = inode->i_nlink;
  stat->uid = inode->i_uid;
  stat->gid = inode->i_gid;
  stat->rdev = inode->i_rdev;
  stat->size = i_size_read(inode);
  stat->atime = inode->i_atime;
  stat->mtime = inode->i_mtime;
  stat->ctime = inode->i_ctime;
  stat->blksize = 1u << inode->i_blkbits;
  spin_lock(&inode->i_lock);
  stat->blocks = inode->i_blocks;
  spin_unlock(&inode->i_lock);
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat) {
  struct inode *inode = path->dentry->d_inode;
  if (inode->i_op->getattr) return inode->i_op->getattr(path->mnt, path->dentry, stat);
  generic_fillattr(inode, stat);
  return 0;
}

// No security module asks to veto a status request: the two are one.
int vfs_getattr(const struct path *path, struct kstat *stat) { return vfs_getattr_nosec(path, stat); }

int vfs_fstat(unsigned int fd, struct kstat *stat) {
  // A path-only file may be stated: no need for it to be open for I/O.
  struct fd f = fdget_raw(fd);
  if (!f.file) return -EBADF;
  int error = vfs_getattr(&f.file->f_path, stat);
  fdput(f);
  return error;
}

int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flag) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) return -EINVAL;
  // A status request never triggers an automount: AT_NO_AUTOMOUNT changes nothing.
  unsigned int lookup_flags = 0;
  if (!(flag & AT_SYMLINK_NOFOLLOW)) lookup_flags |= LK_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= LK_EMPTY;
  for (;;) {
    struct path path;
    int error = user_path_at_empty(dfd, filename, lookup_flags, &path, nullptr);
    if (error) return error;
    error = vfs_getattr(&path, stat);
    path_put(&path);
    // A stale handle is worth one walk that revalidates every step.
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

int vfs_stat(const char *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(const char *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW); }

// ---- The calls ----

static long put_stat(int error, const struct kstat *stat, struct stat_record *statbuf) {
  if (error) return error;
  struct stat_record tmp;
  error = stat_record_fill(stat, &tmp);
  if (error) return error;
  return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static long put_stat64(int error, const struct kstat *stat, struct stat64_record *statbuf) {
  if (error) return error;
  struct stat64_record tmp;
  stat64_record_fill(stat, &tmp);
  return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" long sys_newstat(const char *filename, struct stat_record *statbuf) {
  struct kstat stat;
  return put_stat(vfs_stat(filename, &stat), &stat, statbuf);
}

extern "C" long sys_newlstat(const char *filename, struct stat_record *statbuf) {
  struct kstat stat;
  return put_stat(vfs_lstat(filename, &stat), &stat, statbuf);
}

extern "C" long sys_newfstat(unsigned int fd, struct stat_record *statbuf) {
  struct kstat stat;
  return put_stat(vfs_fstat(fd, &stat), &stat, statbuf);
}

extern "C" long sys_stat64(const char *filename, struct stat64_record *statbuf) {
  struct kstat stat;
  return put_stat64(vfs_stat(filename, &stat), &stat, statbuf);
}

extern "C" long sys_lstat64(const char *filename, struct stat64_record *statbuf) {
  struct kstat stat;
  return put_stat64(vfs_lstat(filename, &stat), &stat, statbuf);
}

extern "C" long sys_fstat64(unsigned long fd, struct stat64_record *statbuf) {
  struct kstat stat;
  return put_stat64(vfs_fstat((unsigned int)fd, &stat), &stat, statbuf);
}

extern "C" long sys_fstatat64(int dfd, const char *filename, struct stat64_record *statbuf, int flag) {
  struct kstat stat;
  return put_stat64(vfs_fstatat(dfd, filename, &stat, flag), &stat, statbuf);
}

// ---- Symbolic links ----

extern "C" long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz) {
  if (bufsiz <= 0) return -EINVAL;
  unsigned int lookup_flags = LK_EMPTY;
  for (;;) {
    struct path path;
    int empty = 0;
    int error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    if (error) return error;
    struct inode *inode = path.dentry->d_inode;
    if (inode->i_op->readlink) {
      touch_atime(&path);
      error = inode->i_op->readlink(path.dentry, buf, bufsiz);
    } else {
      // An empty name stands for the descriptor's own file, which then is no link at all.
      error = empty ? -ENOENT : -EINVAL;
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_readlink(const char *path, char *buf, int bufsiz) {
  return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}
