// Reaching /proc from in-kernel tests: the initial namespace's internal mount, a walk from its
// root, and files opened on the dentries found (the way an open binds them).
#pragma once

#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/pid.h>
#include <vorex/seq_file.h>

#include "fs/tests/testfs.h"

inline struct vfsmount *proc_test_mnt() { return static_cast<struct vfsmount *>(init_pid_ns.proc_mnt); }

// The dentry of `name` below /proc with a reference, or null.
inline struct dentry *proc_test_lookup(const char *name) {
  struct path path;
  struct vfsmount *mnt = proc_test_mnt();
  if (!mnt || vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path)) return nullptr;
  struct dentry *d = dget(path.dentry);
  path_put(&path);
  return d;
}

inline bool proc_test_exists(const char *name) {
  struct dentry *d = proc_test_lookup(name);
  if (d) dput(d);
  return d != nullptr;
}

// Opens /proc/<name> into `file`: 0 or the error (-ENOENT when there is no such name).
inline int proc_test_open(const char *name, struct file *file) {
  struct dentry *d = proc_test_lookup(name);
  if (!d) return -ENOENT;
  *file = {};
  int err = testfs_open(proc_test_mnt(), d, file, FM_READ | FM_WRITE);
  dput(d);
  return err;
}

// The whole text of /proc/<name> into buf (NUL-terminated): its length or an error.
inline long proc_test_read(const char *name, char *buf, size_t size) {
  struct file file;
  int err = proc_test_open(name, &file);
  if (err) return err;
  size_t total = 0;
  for (;;) {
    ssize_t n = file.f_op->read(&file, buf + total, size - 1 - total, &file.f_pos);
    if (n < 0) {
      testfs_close(&file);
      return n;
    }
    if (n == 0 || total + (size_t)n >= size - 1) {
      total += (size_t)(n > 0 ? n : 0);
      break;
    }
    total += (size_t)n;
  }
  buf[total] = 0;
  testfs_close(&file);
  return (long)total;
}
