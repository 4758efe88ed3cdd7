// Descriptors of the running task on dentries, opened without the open call (as a file system
// test needs them before or beside it).
#pragma once

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/sched.h>

namespace fd_fixture {

// `dentry` on a new descriptor with modes `mode` (FM_PATH: a path-only file, no open operation)
// and open flags `flags`: the descriptor, or a negative errno.
inline int open_fd(struct vfsmount *mnt, struct dentry *dentry, unsigned int mode, unsigned int flags = 0) {
  struct path p = {mntget(mnt), dget(dentry)};
  struct file *file = alloc_file(&p, mode, dentry->d_inode->i_fop);
  if (IS_ERR(file)) {
    path_put(&p);
    return (int)PTR_ERR(file);
  }
  file->f_flags = flags;
  int err = 0;
  if (!(mode & FM_PATH) && file->f_op && file->f_op->open) err = file->f_op->open(dentry->d_inode, file);
  int fd = err ? err : get_unused_fd_flags(0);
  if (fd < 0) {
    fput(file);
    return fd;
  }
  fd_install((unsigned int)fd, file);
  return fd;
}

// Closes the descriptor and releases the file now (a kernel thread's last fput is deferred).
inline void close_fd(int fd) {
  __close_fd(current->files, (unsigned int)fd);
  flush_delayed_fput();
}

}  // namespace fd_fixture
