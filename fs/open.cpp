// Opening and closing files, the file side: translating open(2)'s flags, the open and close
// system calls, the checks of an open, and binding a fresh file object to a dentry and its
// operations. The walk to the last component is in namei_open.cpp.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/dnotify.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/fsnotify.h>
#include <vorex/mm.h>
#include <vorex/module.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>
#include <vorex/tty.h>

static_assert(ERESTARTSYS == 512 && ERESTARTNOINTR == 513 && ERESTARTNOHAND == 514 &&
              ERESTART_RESTARTBLOCK == 516 && EOPENSTALE == 518 && EIOCBQUEUED == 529);
static_assert(EISDIR == 21 && ENOTDIR == 20 && EEXIST == 17 && EROFS == 30 && EACCES == 13 && ETXTBSY == 26 &&
              EOPNOTSUPP == 122 && EOVERFLOW == 79 && ENODEV == 19 && EIO == 5 && EINTR == 4);

// Devices, FIFOs and sockets: writing to them takes no write access on the inode or the mount.
static bool is_special_file(umode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}
// The lease type an open breaks.
constexpr unsigned OPEN_LEASE_TYPE = 0x20;

// The open event, reported to the parent and to the file.
static void fsnotify_open(struct file *file) {
  if (file->f_mode & FM_NONOTIFY) return;
  u32 mask = FS_OPEN;
  struct inode *inode = file_inode(file);
  if (S_ISDIR(inode->i_mode)) mask |= FS_ISDIR;
  __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
  fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

// Builds the open intent first, so bad flags fail before the name is copied in. The descriptor is
// reserved before the walk and given back if the open fails. It is installed only after the open
// event has been reported. The name is freed on every path once getname succeeded. A failed
// reservation returns its own negative error in fd.
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode) {
  struct open_intent op;
  int err = build_open_intent(flags, mode, &op);
  if (err) return err;
  struct filename *tmp = getname(filename);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  int fd = get_unused_fd_flags((unsigned)flags);
  if (fd >= 0) {
    struct file *f = do_filp_open(dfd, tmp, &op);
    if (IS_ERR(f)) {
      put_unused_fd((unsigned)fd);
      fd = (int)PTR_ERR(f);
    } else {
      fsnotify_open(f);
      fd_install((unsigned)fd, f);
    }
  }
  putname(tmp);
  return fd;
}

extern "C" long sys_open(const char *filename, int flags, umode_t mode) {
  return do_sys_open(AT_FDCWD, filename, flags, mode);
}

extern "C" long sys_openat(int dfd, const char *filename, int flags, umode_t mode) {
  return do_sys_open(dfd, filename, flags, mode);
}

extern "C" long sys_creat(const char *pathname, umode_t mode) {
  // creat(2) is open with create, truncate and write-only combined in one flag value.
  return do_sys_open(AT_FDCWD, pathname, O_CREAT_TRUNC_WRONLY, mode);
}

// The descriptor is gone once __close_fd returns, so a restart would close another file or
// fail with EBADF: a flush interrupted by a signal is reported as EINTR instead.
extern "C" long sys_close(unsigned int fd) {
  int retval = __close_fd(current->files, fd);
  if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
      retval == -ERESTART_RESTARTBLOCK)
    retval = -EINTR;
  return retval;
}

extern "C" long sys_vhangup() {
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  tty_vhangup_self();
  return 0;
}

// A file whose count is already zero is only logged: nothing is flushed or put, and 0 is returned.
// Otherwise the flush result is returned even though the reference is dropped anyway. O_PATH files
// skip dnotify and POSIX lock removal.
int filp_close(struct file *filp, void *id) {
  if (!atomic_long_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = filp->f_op && filp->f_op->flush ? filp->f_op->flush(filp, id) : 0;
  if (!(filp->f_mode & FM_PATH)) {
    dnotify_flush(filp, id);
    locks_remove_posix(filp, id);
  }
  fput(filp);
  return retval;
}

// ---- The checks of an open ----

bool may_open_dev(const struct path *path) {
  // Device nodes may be opened only when neither the mount nor its super block is marked nodev.
  return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

int may_open(const struct path *path, int acc_mode, int flag) {
  struct dentry *dentry = path->dentry;
  struct inode *inode = dentry->d_inode;
  if (!inode) return -ENOENT;

  // Block and character devices first pass the nodev check, then fall through with FIFOs and
  // sockets to lose O_TRUNC. Clearing it here is what lets such files pass the append-only
  // truncate test below.
  switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
      return -ELOOP;
    case S_IFDIR:
      if (acc_mode & MAY_WRITE) return -EISDIR;
      break;
    case S_IFBLK:
    case S_IFCHR:
      if (!may_open_dev(path)) return -EACCES;
      [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
      flag &= ~O_TRUNC;
      break;
    default:
      break;
  }

  // The permission check comes before the append-only and noatime rules, so a denied open reports
  // its permission error rather than EPERM.
  int error = inode_permission(inode, MAY_OPEN | acc_mode);
  if (error) return error;

  // An append-only file is opened for writing only to append, and never truncated.
  if (inode->i_flags & S_APPEND) {
    if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
    if (flag & O_TRUNC) return -EPERM;
  }
  // Only the owner, or a caller with the capability, may suppress access-time updates.
  if ((flag & O_NOATIME) && !inode_owner_or_capable(inode)) return -EPERM;
  return 0;
}

// O_DIRECT needs the mapping's address-space operations to provide direct_IO; otherwise the open
// fails with EINVAL.
int open_check_o_direct(struct file *f) {
  if (f->f_flags & O_DIRECT) {
    if (!f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO) return -EINVAL;
  }
  return 0;
}

// ---- Binding a file to a dentry ----

static int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *)) {
  static const struct file_operations empty_fops = {};
  int error;

  // Adding one maps the access modes 0, 1, 2 to 1, 2, 3. For example O_RDWR (2) becomes 3, with
  // both low bits set. FM_NONOTIFY is carried over from f_flags.
  f->f_mode = (fmode_t)((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FM_NONOTIFY) | FM_LSEEK | FM_PREAD |
              FM_PWRITE;
  // This path reference is the one cleanup_file drops on failure.
  path_get(&f->f_path);
  f->f_inode = inode;
  f->f_mapping = inode->i_mapping;

  // An O_PATH file keeps only its path: its mode is replaced outright, and no write access, module
  // reference or driver open is taken.
  if (f->f_flags & O_PATH) {
    f->f_mode = FM_PATH;
    f->f_op = &empty_fops;
    return 0;
  }

  // Write access is counted on both the inode and the mount. FM_WRITER records that both were
  // taken, so cleanup releases them only then.
  if ((f->f_mode & FM_WRITE) && !is_special_file(inode->i_mode)) {
    error = get_write_access(inode);
    if (error) goto cleanup_file;
    error = __mnt_want_write(f->f_path.mnt);
    if (error) {
      put_write_access(inode);
      goto cleanup_file;
    }
    f->f_mode |= FM_WRITER;
  }

  // Regular files and directories share their position between threads under f_pos_lock.
  if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode)) f->f_mode |= FM_ATOMIC_POS;

  f->f_op = inode->i_fop;
  // f_op is cleared so that cleanup does not put a module reference it never got.
  if (!f->f_op || !try_module_get(f->f_op->owner)) {
    WARN_ON(1);
    f->f_op = nullptr;
    error = -ENODEV;
    goto cleanup_all;
  }

  // Conflicting leases are broken before the driver's open runs.
  if (inode->i_flctx) {
    error = __break_lease(inode, f->f_flags, OPEN_LEASE_TYPE);
    if (error) goto cleanup_all;
  }

  // An open routine passed in by finish_open takes the place of the one in f_op.
  if (!open) open = f->f_op->open;
  if (open) {
    error = open(inode, f);
    if (error) goto cleanup_all;
  }
  // Read and write permission alone are not enough: the operations must also implement them.
  if ((f->f_mode & FM_READ) && (f->f_op->read || f->f_op->read_iter)) f->f_mode |= FM_CAN_READ;
  if ((f->f_mode & FM_WRITE) && (f->f_op->write || f->f_op->write_iter)) f->f_mode |= FM_CAN_WRITE;

  // The flags that only matter while opening are dropped once the open has succeeded.
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
  return 0;

// Releases run in reverse order of acquisition and leave the file unbound, with no path, inode,
// operations or mode.
cleanup_all:
  if (f->f_op) module_put(f->f_op->owner);
  if (f->f_mode & FM_WRITER) {
    put_write_access(inode);
    __mnt_drop_write(f->f_path.mnt);
  }
cleanup_file:
  path_put(&f->f_path);
  f->f_path.mnt = nullptr;
  f->f_path.dentry = nullptr;
  f->f_inode = nullptr;
  f->f_op = nullptr;
  f->f_mode = 0;
  return error;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *), int *opened) {
  // Opening the same file twice is a bug; OPEN_DONE is set only on success.
  BUG_ON(*opened & OPEN_DONE);
  file->f_path.dentry = dentry;
  int error = do_dentry_open(file, dentry->d_inode, open);
  if (!error) *opened |= OPEN_DONE;
  return error;
}

// Records the dentry without opening it; the return value of 1 tells the caller no open happened.
int finish_no_open(struct file *file, struct dentry *dentry) {
  file->f_path.dentry = dentry;
  return 1;
}

int vfs_open(const struct path *path, struct file *file, const struct cred *) {
  struct dentry *dentry = path->dentry;
  // For a dentry with a real counterpart, the inode comes from d_real while f_path keeps the path
  // as given.
  if (dentry->d_flags & DF_OP_REAL) {
    dentry = dentry->d_op->d_real(dentry, nullptr, file->f_flags);
    if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);
  }
  file->f_path = *path;
  return do_dentry_open(file, dentry->d_inode, nullptr);
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred) {
  VX_ASSERT(path->mnt);
  struct file *f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_flags = (unsigned)flags;
  int error = vfs_open(path, f, cred);
  // An unbound file is released with put_filp. Once bound it holds path and module references, so
  // the O_DIRECT failure below uses fput instead.
  if (error) {
    put_filp(f);
    return ERR_PTR(error);
  }
  error = open_check_o_direct(f);
  if (error) {
    fput(f);
    return ERR_PTR(error);
  }
  return f;
}

struct file *filp_clone_open(struct file *oldfile) {
  struct file *file = get_empty_filp();
  if (IS_ERR(file)) return file;
  file->f_flags = oldfile->f_flags;
  // Reopens the same path with the old file's flags and credentials. No O_DIRECT check is made
  // here.
  int retval = vfs_open(&oldfile->f_path, file, oldfile->f_cred);
  if (retval) {
    put_filp(file);
    return ERR_PTR(retval);
  }
  return file;
}

// ---- Kernel opens by name ----

struct file *file_open_name(struct filename *name, int flags, umode_t mode) {
  struct open_intent op;
  int err = build_open_intent(flags, mode, &op);
  // The walk starts at the current working directory.
  return err ? ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode) {
  struct filename *name = getname_kernel(filename);
  if (IS_ERR(name)) return ERR_CAST<struct file>(name);
  struct file *file = file_open_name(name, flags, mode);
  // The name is freed whether the open succeeded or not.
  putname(name);
  return file;
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags,
                            umode_t mode) {
  struct open_intent op;
  int err = build_open_intent(flags, mode, &op);
  if (err) return ERR_PTR(err);
  return do_file_open_root(dentry, mnt, filename, &op);
}
