// Directory reading: iterate_dir hands a cursor to the directory's iterate_shared (under the
// shared inode lock) or iterate (exclusive) operation, and the system calls wrap the cursor
// around their user buffers.
#include "readdir.h"

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/rwsem.h>
#include <vorex/uaccess.h>

// The access event for watchers of the directory and of its parent.
static void dir_notify_access(struct file *file) {
  if (file->f_mode & FM_NONOTIFY) return;
  struct inode *inode = file_inode(file);
  u32 mask = FS_ACCESS | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0);
  __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
  fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

int iterate_dir(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file_inode(file);
  const struct file_operations *fop = file->f_op;
  bool shared;
  if (fop && fop->iterate_shared)
    shared = true;
  else if (fop && fop->iterate)
    shared = false;
  else
    return -ENOTDIR;

  if (shared) {
    down_read(&inode->i_rwsem);
  } else {
    int err = down_write_killable(&inode->i_rwsem);
    if (err) return err;
  }
  int res = -ENOENT;
  // Removed while open: nothing more to read.
  if (!(inode->i_flags & S_DEAD)) {
    ctx->pos = file->f_pos;
    res = shared ? fop->iterate_shared(file, ctx) : fop->iterate(file, ctx);
    file->f_pos = ctx->pos;
    dir_notify_access(file);
    if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  }
  if (shared)
    up_read(&inode->i_rwsem);
  else
    up_write(&inode->i_rwsem);
  return res;
}

extern "C" long sys_old_readdir(unsigned int fd, struct readdir_record *dirent, unsigned int) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  struct readdir_callback buf = {{fillonedir, 0}, dirent, 0};
  long error = iterate_dir(f.file, &buf.ctx);
  if (buf.result) error = buf.result;
  fdput_pos(f);
  return error;
}

// Whatever stopped the walk, the records written are returned; the last one gets the position
// the walk ended at.
extern "C" long sys_getdents(unsigned int fd, struct getdents_record *dirent, unsigned int count) {
  if (!access_ok(dirent, count)) return -EFAULT;
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  struct getdents_callback buf = {{filldir, 0}, dirent, nullptr, (int)count, 0};
  long error = iterate_dir(f.file, &buf.ctx);
  if (error >= 0) error = buf.error;
  if (buf.previous) {
    u32 off = (u32)buf.ctx.pos;
    if (copy_to_user(&buf.previous->d_off, &off, sizeof(off)))
      error = -EFAULT;
    else
      error = (long)count - buf.count;
  }
  fdput_pos(f);
  return error;
}

extern "C" long sys_getdents64(unsigned int fd, struct getdents64_record *dirent, unsigned int count) {
  if (!access_ok(dirent, count)) return -EFAULT;
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  struct getdents_callback64 buf = {{filldir64, 0}, dirent, nullptr, (int)count, 0};
  long error = iterate_dir(f.file, &buf.ctx);
  if (error >= 0) error = buf.error;
  if (buf.previous) {
    s64 off = buf.ctx.pos;
    if (copy_to_user(&buf.previous->d_off, &off, sizeof(off)))
      error = -EFAULT;
    else
      error = (long)count - buf.count;
  }
  fdput_pos(f);
  return error;
}
