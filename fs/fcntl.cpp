// fcntl and fcntl64: the descriptor and open-flag commands, and the owner commands with the
// dispatch of the commands other code serves (locks, leases, notification, pipes, seals).
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>

namespace {

// F_SETFL: only O_APPEND, O_NONBLOCK, O_DIRECT and O_NOATIME change; the file system and the
// driver have their say first.
long setfl(int fd, struct file *filp, unsigned long arg) {
  // setfl refuses at the first failing check, and the flags are written only after all of them
  // pass, so a refused F_SETFL leaves f_flags exactly as it was.
  struct inode *inode = file_inode(filp);
  // An append-only inode keeps O_APPEND on every file open on it.
  if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & S_APPEND)) return -EPERM;
  // O_NOATIME hides reads from the owner: only the owner (or the privileged) may ask.
  if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME) && !inode_owner_or_capable(inode)) return -EPERM;
  // Asking for O_DIRECT needs the mapping's address-space operations to have a direct_IO slot;
  // FIFOs are let through without it.
  if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode)) {
    if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO) return -EINVAL;
  }
  // The file's own check_flags slot sees the whole requested word and may veto it with its own
  // error.
  if (filp->f_op->check_flags) {
    int error = filp->f_op->check_flags((int)arg);
    if (error) return error;
  }
  // The notification list is changed before the flags, without f_lock: the slot may sleep.
  if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
    // A negative return aborts; a positive one, such as fasync_helper's 1 for a new list entry,
    // counts as success.
    int error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
    if (error < 0) return error;
  }
  spin_lock(&filp->f_lock);
  // Only the SETFL_MASK bits come from arg; every other bit of f_flags is kept, so access-mode
  // bits in arg are ignored.
  filp->f_flags = (unsigned int)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
  spin_unlock(&filp->f_lock);
  return 0;
}

long f_setown_ex(struct file *filp, unsigned long arg) {
  struct f_owner_ex owner;
  // The argument is a user pointer to a struct f_owner_ex; a failed copy is -EFAULT before
  // anything changes.
  if (copy_from_user(&owner, reinterpret_cast<void *>(arg), sizeof(owner))) return -EFAULT;
  enum pid_type type;
  switch (owner.type) {
    case F_OWNER_TID:
      type = PIDTYPE_MAX;  // that thread alone
      break;
    case F_OWNER_PID:
      type = PIDTYPE_PID;
      break;
    case F_OWNER_PGRP:
      type = PIDTYPE_PGID;
      break;
    default:
      return -EINVAL;
  }
  long ret = 0;
  rcu_read_lock();
  // pid 0 clears the owner through __f_setown with a null pid. A negative pid is never looked up,
  // so like an unknown pid it fails with -ESRCH.
  struct pid *pid = owner.pid > 0 ? find_vpid(owner.pid) : nullptr;
  if (owner.pid && !pid)
    ret = -ESRCH;
  else
    __f_setown(filp, pid, type, 1);
  rcu_read_unlock();
  return ret;
}

long f_getown_ex(struct file *filp, unsigned long arg) {
  struct f_owner_ex owner;
  long ret = 0;
  read_lock(&filp->f_owner.lock);
  // The pid and its type are read under the owner lock so they describe the same owner.
  owner.pid = pid_vnr(filp->f_owner.pid);
  switch (filp->f_owner.pid_type) {
    case PIDTYPE_MAX:
      owner.type = F_OWNER_TID;
      break;
    case PIDTYPE_PID:
      owner.type = F_OWNER_PID;
      break;
    case PIDTYPE_PGID:
      owner.type = F_OWNER_PGRP;
      break;
    default:
      // pid_type holds only the three values f_modown is given through these commands, so another
      // value is reported and refused.
      WARN_ON(1);
      ret = -EINVAL;
      break;
  }
  read_unlock(&filp->f_owner.lock);
  // The copy to user memory happens after the read lock is dropped, and only when the type was
  // recognised.
  if (!ret && copy_to_user(reinterpret_cast<void *>(arg), &owner, sizeof(owner))) ret = -EFAULT;
  return ret;
}

// Commands allowed on a path-only descriptor: the descriptor's own bits and copies.
bool path_file_cmd(unsigned int cmd) {
  return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

}  // namespace

// fd and filp name the same open file; the descriptor-table commands use fd, the rest use filp.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp) {
  switch (cmd) {
    case F_DUPFD:
      return f_dupfd((unsigned int)arg, filp, 0);
    case F_DUPFD_CLOEXEC:
      return f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
    case F_GETFD:
      return get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
    case F_SETFD:
      // Only the FD_CLOEXEC bit of arg matters; any other bit is ignored.
      set_close_on_exec((unsigned int)fd, (int)(arg & FD_CLOEXEC));
      return 0;
    case F_GETFL:
      return filp->f_flags;
    case F_SETFL:
      return setfl(fd, filp, arg);
    case F_GETLK:
      return fcntl_getlk(filp, cmd, reinterpret_cast<struct flock *>(arg));
    case F_SETLK:
    case F_SETLKW:
      return fcntl_setlk((unsigned int)fd, filp, cmd, reinterpret_cast<struct flock *>(arg));
    case F_GETOWN:
      return f_getown(filp);
    case F_SETOWN:
      // A negative arg names a process group (see f_setown), and force 1 overrides any earlier
      // owner.
      f_setown(filp, arg, 1);
      return 0;
    case F_GETOWN_EX:
      return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
      return f_setown_ex(filp, arg);
    case F_GETSIG:
      return filp->f_owner.signum;
    case F_SETSIG:
      // A signum of 0 makes send_sigio_to_task send plain SIGIO.
      if (!valid_signal(arg)) return -EINVAL;
      filp->f_owner.signum = (int)arg;
      return 0;
    case F_GETLEASE:
      return fcntl_getlease(filp);
    case F_SETLEASE:
      return fcntl_setlease((unsigned int)fd, filp, (long)arg);
    case F_NOTIFY:
      return fcntl_dirnotify(fd, filp, arg);
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
      return pipe_fcntl(filp, cmd, arg);
    case F_ADD_SEALS:
    case F_GET_SEALS:
      return shmem_fcntl(filp, cmd, arg);
    default:
      return -EINVAL;
  }
}

extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  // The raw lookup also finds path-only files; they pass only for the commands path_file_cmd
  // allows, and any other command gets -EBADF.
  struct fd f = fdget_raw(fd);
  if (!f.file) return -EBADF;
  long err = -EBADF;
  if (!(f.file->f_mode & FM_PATH) || path_file_cmd(cmd)) err = do_fcntl((int)fd, cmd, arg, f.file);
  fdput(f);
  return err;
}

extern "C" long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
  struct fd f = fdget_raw(fd);
  if (!f.file) return -EBADF;
  long err = -EBADF;
  if (!(f.file->f_mode & FM_PATH) || path_file_cmd(cmd)) {
    // The 64-bit lock layouts and the open-file-description lock commands take a struct flock64;
    // every other command falls through to the common dispatch.
    switch (cmd) {
      case F_GETLK64:
      case F_OFD_GETLK:
        err = fcntl_getlk64(f.file, cmd, reinterpret_cast<struct flock64 *>(arg));
        break;
      case F_SETLK64:
      case F_SETLKW64:
      case F_OFD_SETLK:
      case F_OFD_SETLKW:
        err = fcntl_setlk64(fd, f.file, cmd, reinterpret_cast<struct flock64 *>(arg));
        break;
      default:
        err = do_fcntl((int)fd, cmd, arg, f.file);
        break;
    }
  }
  fdput(f);
  return err;
}
