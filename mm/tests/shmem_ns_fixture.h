// A tmpfs instance mounted with options, reached through a descriptor of its root so that the
// *at calls work inside it without changing the task's root.
#pragma once

#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/open.h>
#include <vorex/path.h>
#include <vorex/shmem_fs.h>
#include <vorex/stat.h>
#include <vorex/statfs.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

namespace shmem_ns {

struct instance {
  struct vfsmount *mnt = nullptr;
  int fd = -1;
  int error = 0;

  explicit instance(const char *options = nullptr) {
    struct file_system_type *type = get_fs_type("tmpfs");
    if (!type) {
      error = -ENODEV;
      return;
    }
    char data[128] = {};  // the parser cuts its text up
    if (options) strscpy(data, options, sizeof(data));
    mnt = vfs_kern_mount(type, 0, "tmpfs", options ? data : nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt)) {
      error = (int)PTR_ERR(mnt);
      mnt = nullptr;
      return;
    }
    struct path root = {mnt, mnt->mnt_root};
    struct file *dir = dentry_open(&root, O_RDONLY | O_DIRECTORY, current_cred());
    if (IS_ERR(dir)) {
      error = (int)PTR_ERR(dir);
      return;
    }
    fd = get_unused_fd_flags(0);
    if (fd < 0) {
      error = fd;
      fput(dir);
      return;
    }
    fd_install((unsigned int)fd, dir);
  }
  ~instance() {
    if (fd >= 0) close_now(fd);
    if (mnt) mntput(mnt);
  }
  // A kernel thread's last fput is deferred: finish it here so that a case leaves no files.
  static void close_now(long f) {
    sys_close((unsigned int)f);
    flush_delayed_fput();
  }
  instance(const instance &) = delete;

  bool ok() const { return !error && fd >= 0; }
  struct super_block *sb() const { return mnt->mnt_sb; }
  struct shmem_sb *info() const { return SHMEM_SB(mnt->mnt_sb); }
  struct inode *root_inode() const { return mnt->mnt_root->d_inode; }

  // The dentry of a name in the root (no reference kept: the tree pins it), or null.
  struct dentry *at(const char *name) const {
    struct path p;
    if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p)) return nullptr;
    path_put(&p);
    return p.dentry;
  }
  struct inode *inode(const char *name) const {
    struct dentry *d = at(name);
    return d ? d->d_inode : nullptr;
  }
  struct kstatfs statfs() const {
    struct kstatfs buf = {};
    sb()->s_op->statfs(mnt->mnt_root, &buf);
    return buf;
  }
  long create(const char *name, umode_t mode = 0644) {
    long f = sys_openat(fd, name, O_CREAT | O_EXCL | O_RDWR, mode);
    if (f >= 0) close_now(f);
    return f < 0 ? f : 0;
  }
};

}  // namespace shmem_ns
