// Descriptors for the transfer and device-node suites: the case gets an empty descriptor table of
// its own as the current task's, files on testfs nodes are installed in it, and the system calls
// are called directly. Character-device nodes are testfs inodes set up by init_special_inode,
// opened through their i_fop as an open would.
#pragma once

#include <vorex/err.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>

#include "file_fixture.h"

namespace rw_fixture {

struct table {
  file_fixture::fs fs;
  struct files_struct *saved = nullptr;
  struct files_struct *files = nullptr;
  bool ok = false;

  table() {
    int err = 0;
    files = dup_fd(current->files, &err);
    if (!files || !fs.ok) return;
    for (unsigned int fd = 0; fd < files->fdt->max_fds; fd++) __close_fd(files, fd);
    task_lock(current);
    saved = current->files;
    current->files = files;
    task_unlock(current);
    ok = true;
  }
  ~table() {
    if (saved)
      reset_files_struct(saved);  // drops the case's table, closing what is left
    else if (files)
      put_files_struct(files);
    flush_delayed_fput();
    rcu_barrier();
  }
  table(const table &) = delete;

  // A node of `mode` (a device number for device nodes) with one reference for the caller.
  struct dentry *node(umode_t mode, loff_t size = 0, dev_t rdev = 0) {
    struct dentry *d = fs.node(mode);
    if (!d) return nullptr;
    d->d_inode->i_size = size;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode)) init_special_inode(d->d_inode, mode, rdev);
    return d;
  }
  // An open file on `d` with `fop`, installed at the lowest free descriptor: the descriptor or
  // an errno. `flags` become the file's open flags.
  int install(struct dentry *d, fmode_t mode, const struct file_operations *fop, unsigned int flags = 0) {
    int fd = get_unused_fd_flags(0);
    if (fd < 0) return fd;
    struct file *f = fs.open(d, mode, fop);
    if (IS_ERR(f)) {
      put_unused_fd((unsigned int)fd);
      return (int)PTR_ERR(f);
    }
    f->f_flags = flags;
    fd_install((unsigned int)fd, f);
    return fd;
  }
  struct file *file(int fd) { return fd >= 0 && (unsigned)fd < files->fdt->max_fds ? files->fdt->fd[fd] : nullptr; }
};

// Opens a device node as an open of it would: a file with the inode's operations, whose open
// (chrdev_open for character devices) runs. The file, or an ERR_PTR with the open's error (the
// file then released without the driver's release). `reached` (if given) gets the operations the
// file had when the open returned.
static inline struct file *open_node(file_fixture::fs &fs, struct dentry *d, fmode_t mode,
                                     const struct file_operations **reached = nullptr) {
  struct inode *inode = d->d_inode;
  struct file *f = fs.open(d, mode, inode->i_fop);
  if (IS_ERR(f)) return f;
  int err = f->f_op && f->f_op->open ? f->f_op->open(inode, f) : 0;
  if (reached) *reached = f->f_op;
  if (err) {
    // A failed open never reaches the driver's release.
    static constinit const struct file_operations none = {};
    f->f_op = &none;
    f->f_mode |= FM_PATH;  // and holds no device reference
    __fput_sync(f);
    return ERR_PTR(err);
  }
  // As an open does, what the file can do comes from the operations the open left it with.
  f->f_mode &= ~(FM_CAN_READ | FM_CAN_WRITE);
  if ((f->f_mode & FM_READ) && (f->f_op->read || f->f_op->read_iter)) f->f_mode |= FM_CAN_READ;
  if ((f->f_mode & FM_WRITE) && (f->f_op->write || f->f_op->write_iter)) f->f_mode |= FM_CAN_WRITE;
  return f;
}

}  // namespace rw_fixture
