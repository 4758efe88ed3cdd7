// The lock calls: fcntl's record-lock commands on the 32-bit and 64-bit records, in the classic
// per-process and the per-open-file form, and flock.
#include "locks_internal.h"

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/sched.h>
#include <vorex/uaccess.h>

namespace {

// A request from a user record: the range from its whence, owned by the caller's descriptor
// table. 0 or -EINVAL, -EOVERFLOW.
int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l) {
  loff_t base = 0;
  if (l->l_whence == SEEK_CUR)
    base = filp->f_pos;
  else if (l->l_whence == SEEK_END)
    base = i_size_read(file_inode(filp));
  int error = flock_range(l->l_whence, base, l->l_start, l->l_len, &fl->fl_start, &fl->fl_end);
  if (error) return error;
  fl->fl_owner = current->files;
  fl->fl_pid = (unsigned int)current->tgid;
  fl->fl_file = filp;
  fl->fl_flags = FL_POSIX;
  fl->fl_ops = nullptr;
  fl->fl_lmops = nullptr;
  if (l->l_type != F_RDLCK && l->l_type != F_WRLCK && l->l_type != F_UNLCK) return -EINVAL;
  fl->fl_type = (unsigned char)l->l_type;
  return 0;
}

// F_GETLK's test of `l` (in and out): 0 or a negative errno.
int getlk(struct file *filp, unsigned int cmd, struct flock64 *l, struct file_lock *fl) {
  if (l->l_type != F_RDLCK && l->l_type != F_WRLCK) return -EINVAL;
  int error = flock64_to_posix_lock(filp, fl, l);
  if (error) return error;
  if (cmd == F_OFD_GETLK) {
    if (l->l_pid != 0) return -EINVAL;
    fl->fl_flags |= FL_OFDLCK;
    fl->fl_owner = filp;
  }
  return vfs_test_lock(filp, fl);
}

// F_SETLK and its relatives on a widened record: 0 or a negative errno. `warn_line` tells the two
// record forms apart in the warning of a failed second unlock.
int setlk(unsigned int fd, struct file *filp, unsigned int cmd, const struct flock64 *l, bool wide) {
  struct inode *inode = file_inode(filp);
  struct file_lock *fl = locks_alloc_lock();
  if (!fl) return -ENOLCK;
  int error;
  // A mapping could change the bytes behind the lock's back.
  if (mandatory_lock(inode) && mapping_writably_mapped(filp->f_mapping)) {
    error = -EAGAIN;
    goto out;
  }
  error = flock64_to_posix_lock(filp, fl, l);
  if (error) goto out;
  error = -EBADF;
  if (fl->fl_type == F_RDLCK && !(filp->f_mode & FM_READ)) goto out;
  if (fl->fl_type == F_WRLCK && !(filp->f_mode & FM_WRITE)) goto out;

  switch (cmd) {
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      error = -EINVAL;
      if (l->l_pid != 0) goto out;
      fl->fl_flags |= FL_OFDLCK;
      fl->fl_owner = filp;
      cmd = cmd == F_OFD_SETLK ? F_SETLK64 : F_SETLKW64;
      if (cmd == F_SETLKW64) fl->fl_flags |= FL_SLEEP;
      break;
    case F_SETLKW:
    case F_SETLKW64:
      fl->fl_flags |= FL_SLEEP;
      break;
    default:
      break;
  }

  error = do_lock_file_wait(filp, cmd, fl);

  // The descriptor may have been closed while the lock was set: the close's removal ran before
  // the lock existed, so the lock would outlive the descriptor. Take it off again.
  if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
    struct files_struct *files = current->files;
    spin_lock(&files->fdt_lock);
    struct fdtable *fdt = files_fdtable(files);
    struct file *now = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
    spin_unlock(&files->fdt_lock);
    if (now != filp) {
      fl->fl_type = F_UNLCK;
      fl->fl_flags &= ~FL_SLEEP;
      int undo = do_lock_file_wait(filp, cmd, fl);
      WARN_ONCE(undo, "locks: unlock after a racing close failed (%s record): %d\n", wide ? "64-bit" : "32-bit",
                undo);
      error = -EBADF;
    }
  }
out:
  locks_free_lock(fl);
  return error;
}

}  // namespace

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *user) {
  struct flock narrow;
  if (copy_from_user(&narrow, user, sizeof(narrow))) return -EFAULT;
  struct flock64 l;
  flock_widen(&l, &narrow);
  struct file_lock fl;
  locks_init_lock(&fl);
  int error = getlk(filp, cmd, &l, &fl);
  if (!error) {
    narrow.l_type = (s16)fl.fl_type;
    if (fl.fl_type != F_UNLCK) error = posix_lock_to_flock(&narrow, &fl);
    if (!error && copy_to_user(user, &narrow, sizeof(narrow))) error = -EFAULT;
  }
  locks_release_private(&fl);
  return error;
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *user) {
  struct flock64 l;
  if (copy_from_user(&l, user, sizeof(l))) return -EFAULT;
  struct file_lock fl;
  locks_init_lock(&fl);
  int error = getlk(filp, cmd, &l, &fl);
  if (!error) {
    l.l_type = (s16)fl.fl_type;
    if (fl.fl_type != F_UNLCK) posix_lock_to_flock64(&l, &fl);
    if (copy_to_user(user, &l, sizeof(l))) error = -EFAULT;
  }
  locks_release_private(&fl);
  return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *user) {
  struct flock narrow;
  if (copy_from_user(&narrow, user, sizeof(narrow))) return -EFAULT;
  struct flock64 l;
  flock_widen(&l, &narrow);
  return setlk(fd, filp, cmd, &l, false);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *user) {
  struct flock64 l;
  if (copy_from_user(&l, user, sizeof(l))) return -EFAULT;
  return setlk(fd, filp, cmd, &l, true);
}

extern "C" long sys_flock(unsigned int fd, unsigned int cmd) {
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  bool can_sleep = !(cmd & LOCK_NB);
  cmd &= ~(unsigned int)LOCK_NB;
  long error = -EBADF;
  int type;
  struct file_lock *lock;
  if (cmd != LOCK_UN && !(cmd & LOCK_MAND) && !(f.file->f_mode & (FM_READ | FM_WRITE))) goto out;
  if (cmd & LOCK_MAND)
    type = (int)(cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE));
  else if (cmd == LOCK_SH)
    type = F_RDLCK;
  else if (cmd == LOCK_EX)
    type = F_WRLCK;
  else if (cmd == LOCK_UN)
    type = F_UNLCK;
  else {
    error = -EINVAL;
    goto out;
  }
  error = -ENOMEM;
  lock = locks_alloc_lock();
  if (!lock) goto out;
  lock->fl_file = f.file;
  lock->fl_owner = f.file;
  lock->fl_pid = (unsigned int)current->tgid;
  lock->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
  lock->fl_type = (unsigned char)type;
  lock->fl_end = OFFSET_MAX;
  if (f.file->f_op->flock)
    error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
  else
    error = locks_lock_inode_wait(file_inode(f.file), lock);
  locks_free_lock(lock);
out:
  fdput(f);
  return error;
}
