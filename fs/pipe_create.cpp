// Anonymous pipes: the internal "pipefs", the two files of a new pipe, pipe() and pipe2().
#include <vorex/pipe_fs_i.h>

#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/stat.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

namespace {

struct vfsmount *pipe_mnt;

// The name shown for a pipe end, made only when asked for (/proc/PID/fd, d_path).
char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen) {
  return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

constinit const struct dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

constinit const struct super_operations pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

struct dentry *pipefs_mount(struct file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

struct file_system_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

struct inode *get_pipe_inode() {
  struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();

  struct pipe_inode_info *pipe = alloc_pipe_info();
  if (!pipe) {
    iput(inode);
    return nullptr;
  }
  inode->i_pipe = pipe;
  pipe->files = 2;
  pipe->readers = pipe->writers = 1;
  inode->i_fop = &pipefifo_fops;
  // Dirty from the start: a pipe inode is never written back, and marking it dirty later (each
  // write updates its times) then costs nothing.
  inode->i_state = IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES;
  inode->i_mode = S_IFIFO | 0600;
  const struct cred *cred = current_cred();
  inode->i_uid = cred->fsuid;
  inode->i_gid = cred->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  return inode;
}

// Frees the pipe of an inode that never got a file, then the inode.
void drop_pipe_inode(struct inode *inode) {
  free_pipe_info(inode->i_pipe);
  inode->i_pipe = nullptr;
}

}  // namespace

int create_pipe_files(struct file **res, int flags) {
  struct inode *inode = get_pipe_inode();
  if (!inode) return -ENFILE;

  struct qstr name = QSTR_INIT("", 0);
  struct path path;
  path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
  if (!path.dentry) {
    drop_pipe_inode(inode);
    iput(inode);
    return -ENOMEM;
  }
  path.mnt = mntget(pipe_mnt);
  d_instantiate(path.dentry, inode);

  // The write end takes over the path's references; the read end gets its own.
  struct file *f = alloc_file(&path, FM_WRITE, &pipefifo_fops);
  if (IS_ERR(f)) {
    int err = (int)PTR_ERR(f);
    drop_pipe_inode(inode);
    path_put(&path);
    return err;
  }
  f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
  f->private_data = inode->i_pipe;

  res[0] = alloc_file(&path, FM_READ, &pipefifo_fops);
  if (IS_ERR(res[0])) {
    int err = (int)PTR_ERR(res[0]);
    put_filp(f);
    drop_pipe_inode(inode);
    path_put(&path);
    return err;
  }
  path_get(&path);
  res[0]->private_data = inode->i_pipe;
  res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
  res[1] = f;
  return 0;
}

// The two files and two reserved descriptors, not yet installed.
static int __do_pipe_flags(int *fd, struct file **files, int flags) {
  if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT)) return -EINVAL;

  int error = create_pipe_files(files, flags);
  if (error) return error;

  int fdr = get_unused_fd_flags((unsigned int)flags);
  if (fdr < 0) {
    error = fdr;
    goto err_files;
  }
  fd[1] = get_unused_fd_flags((unsigned int)flags);
  if (fd[1] < 0) {
    error = fd[1];
    put_unused_fd((unsigned int)fdr);
    goto err_files;
  }
  fd[0] = fdr;
  return 0;

err_files:
  fput(files[0]);
  fput(files[1]);
  return error;
}

int do_pipe_flags(int *fd, int flags) {
  struct file *files[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    fd_install((unsigned int)fd[0], files[0]);
    fd_install((unsigned int)fd[1], files[1]);
  }
  return error;
}

// The descriptors are installed only once their numbers reached user memory: a fault leaves
// the table as it was.
extern "C" long sys_pipe2(int *fildes, int flags) {
  struct file *files[2];
  int fd[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (error) return error;
  if (copy_to_user(fildes, fd, sizeof(fd))) {
    fput(files[0]);
    fput(files[1]);
    put_unused_fd((unsigned int)fd[0]);
    put_unused_fd((unsigned int)fd[1]);
    return -EFAULT;
  }
  fd_install((unsigned int)fd[0], files[0]);
  fd_install((unsigned int)fd[1], files[1]);
  return 0;
}

static int __init init_pipe_fs() {
  int err = register_filesystem(&pipe_fs_type);
  if (err) return err;
  pipe_mnt = kern_mount(&pipe_fs_type);
  if (IS_ERR(pipe_mnt)) {
    err = (int)PTR_ERR(pipe_mnt);
    unregister_filesystem(&pipe_fs_type);
  }
  return err;
}
fs_initcall(init_pipe_fs);
