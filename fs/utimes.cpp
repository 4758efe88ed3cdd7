// The utime family: access and modification times set to now, to given values, or left alone.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/utime.h>

// Accepts the two markers or a nanosecond count in 0..999999999; 1000000000 fails here and makes
// do_utimes return -EINVAL.
static bool nsec_valid(long nsec) {
  if (nsec == UTIME_OMIT || nsec == UTIME_NOW) return true;
  return nsec >= 0 && nsec <= 999999999;
}

// Holds write access on the mount for the whole change and drops it at out on every path after
// mnt_want_write succeeds; null times means both set to now.
static int utimes_common(const struct path *path, struct timespec *times) {
  struct inode *inode = path->dentry->d_inode;
  struct inode *delegated_inode = nullptr;
  int error = mnt_want_write(path->mnt);
  if (error) return error;

  // Both set to now is treated like null times, so it is judged by write permission rather than by
  // ownership.
  if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
  struct iattr newattrs = {};
  // All three times start out changing; OMIT clears a bit and a given value adds its _SET bit, so
  // {OMIT, {5,0}} yields CTIME|MTIME|MTIME_SET|TIMES_SET.
  newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.ia_atime = times[0];
      newattrs.ia_valid |= ATTR_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.ia_mtime = times[1];
      newattrs.ia_valid |= ATTR_MTIME_SET;
    }
    // Given times are the owner's to set (checked in inode_change_ok).
    newattrs.ia_valid |= ATTR_TIMES_SET;
  } else {
    // "Now" is what any writer could achieve by writing: write permission is enough.
    error = -EPERM;
    // error is already -EPERM, so an immutable inode leaves with that.
    if (inode->i_flags & S_IMMUTABLE) goto out;
    if (!inode_owner_or_capable(inode)) {
      error = inode_permission(inode, MAY_WRITE);
      if (error) goto out;
    }
  }
  for (;;) {
    inode_lock(inode);
    struct iattr attempt = newattrs;
    // Each try starts from a fresh copy of newattrs. When a delegation must be broken, the lock is
    // dropped, the break is awaited, and the change is tried again.
    error = notify_change(path->dentry, &attempt, &delegated_inode);
    inode_unlock(inode);
    if (!delegated_inode) break;
    error = break_deleg_wait(&delegated_inode);
    if (error) break;
  }
out:
  mnt_drop_write(path->mnt);
  return error;
}

long do_utimes(int dfd, const char *filename, struct timespec *times, int flags) {
  // Checked before any lookup, so bad values fail even for a missing file.
  if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) return -EINVAL;
  if (flags & ~AT_SYMLINK_NOFOLLOW) return -EINVAL;

  // A null name with a real descriptor acts on the descriptor's file; with AT_FDCWD it goes on to
  // path lookup.
  if (!filename && dfd != AT_FDCWD) {
    // The descriptor's own file: there is no name whose link could be followed or not.
    if (flags & AT_SYMLINK_NOFOLLOW) return -EINVAL;
    struct fd f = fdget((unsigned int)dfd);
    if (!f.file) return -EBADF;
    int error = utimes_common(&f.file->f_path, times);
    fdput(f);
    return error;
  }

  unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
  for (;;) {
    struct path path;
    int error = user_path_at(dfd, filename, lookup_flags, &path);
    if (error) return error;
    error = utimes_common(&path, times);
    path_put(&path);
    // -ESTALE is retried only once, with LK_REVAL; a second -ESTALE is returned.
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_utime(const char *filename, struct utimbuf *times) {
  struct timespec tv[2];
  if (times) {
    struct utimbuf t;
    if (copy_from_user(&t, times, sizeof(t))) return -EFAULT;
    // Whole seconds with nanoseconds 0, so neither marker can arise here.
    tv[0].tv_sec = t.actime;
    tv[0].tv_nsec = 0;
    tv[1].tv_sec = t.modtime;
    tv[1].tv_nsec = 0;
  }
  return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

extern "C" long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags) {
  struct timespec tstimes[2];
  if (utimes) {
    if (copy_from_user(tstimes, utimes, sizeof(tstimes))) return -EFAULT;
    // Nothing to change: not even the change time moves.
    if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT) return 0;
  }
  return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

extern "C" long sys_futimesat(int dfd, const char *filename, struct timeval *utimes) {
  struct timespec tstimes[2];
  if (utimes) {
    struct timeval times[2];
    if (copy_from_user(times, utimes, sizeof(times))) return -EFAULT;
    // Microseconds only: the special nanosecond values cannot be expressed here.
    for (int i = 0; i < 2; i++) {
      // Rejects 1000000 and negatives; 999999 becomes 999999000 ns, which nsec_valid accepts.
      if (times[i].tv_usec >= 1000000 || times[i].tv_usec < 0) return -EINVAL;
      tstimes[i].tv_sec = times[i].tv_sec;
      tstimes[i].tv_nsec = 1000 * times[i].tv_usec;
    }
  }
  return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

extern "C" long sys_utimes(const char *filename, struct timeval *utimes) {
  // The same as futimesat relative to the working directory.
  return sys_futimesat(AT_FDCWD, filename, utimes);
}
