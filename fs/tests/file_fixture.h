// Open files for the kernel tests: regular files and directories on a testfs instance, opened
// with alloc_file, so that the last fput really releases them.
#pragma once

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>

#include "fs/tests/testfs.h"

namespace file_fixture {

// A testfs instance of the test's own; files are nameless inodes on it (unhashed, so the last
// iput evicts them).
struct fs {
  struct vfsmount *mnt;
  bool ok;
  fs() {
    ok = testfs_register() == 0;
    mnt = ok ? testfs_mount(nullptr) : nullptr;
    ok = ok && !IS_ERR_OR_NULL(mnt);
  }
  ~fs() {
    if (ok) mntput(mnt);
  }
  fs(const fs &) = delete;

  // A nameless dentry over a new inode of `mode`; the caller owns its reference.
  struct dentry *node(umode_t mode) {
    struct inode *inode = new_inode(mnt->mnt_sb);
    if (!inode) return nullptr;
    inode->i_mode = mode;
    struct dentry *d = d_alloc_pseudo(mnt->mnt_sb, nullptr);
    if (!d) {
      iput(inode);
      return nullptr;
    }
    d_instantiate(d, inode);
    return d;
  }

  // An opened file on `d` (taking its own path references), or an ERR_PTR. Opening a file that is
  // not special for writing takes write access on the inode and on the mount and marks the file a
  // writer, as an open does, so that its release gives both back.
  struct file *open(struct dentry *d, fmode_t mode, const struct file_operations *fop) {
    umode_t type = d->d_inode->i_mode;
    bool special = S_ISCHR(type) || S_ISBLK(type) || S_ISFIFO(type) || S_ISSOCK(type);
    if ((mode & FM_WRITE) && !special) {
      int err = __mnt_want_write(mnt);
      if (err) return ERR_PTR(err);
      atomic_inc(&d->d_inode->i_writecount);
      mode |= FM_WRITER;
    }
    struct path p = {mntget(mnt), dget(d)};
    struct file *f = alloc_file(&p, mode, fop);
    if (IS_ERR(f)) {
      dput(p.dentry);
      mntput(p.mnt);
      if (mode & FM_WRITER) {
        atomic_dec(&d->d_inode->i_writecount);
        __mnt_drop_write(mnt);
      }
    }
    return f;
  }
};

}  // namespace file_fixture
