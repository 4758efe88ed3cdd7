// In-kernel tests of kernfs: a hierarchy of the test's own mounted through a test file-system
// type, and files opened on its nodes the way an open binds them.
#pragma once

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/kernfs.h>
#include <vorex/mount.h>
#include <vorex/string.h>

#include "fs/kernfs/kernfs-internal.h"
#include "fs/tests/testfs.h"

inline struct dentry *kt_mount_fn(struct file_system_type *type, int flags, const char *, void *data) {
  return kernfs_mount_ns(type, flags, static_cast<struct kernfs_root *>(data), 0x6b746573, nullptr, nullptr);
}
inline struct file_system_type kt_fs_type = {.name = "kernfs_test", .mount = kt_mount_fn, .kill_sb = kernfs_kill_sb};

// A hierarchy and its mount: the root's flags and directory callbacks are the test's.
struct kt_hier {
  struct kernfs_root *root = nullptr;
  struct vfsmount *mnt = nullptr;

  explicit kt_hier(unsigned int flags = 0, struct kernfs_syscall_ops *scops = nullptr) {
    static bool registered;
    if (!registered) registered = register_filesystem(&kt_fs_type) == 0;
    root = kernfs_create_root(scops, flags, nullptr);
    if (IS_ERR(root)) {
      root = nullptr;
      return;
    }
    mnt = vfs_kern_mount(&kt_fs_type, MS_KERNMOUNT, "kernfs_test", root);
    if (IS_ERR(mnt)) mnt = nullptr;
  }
  ~kt_hier() {
    if (mnt) mntput(mnt);
    if (root) kernfs_destroy_root(root);
  }
  bool ok() const { return root && mnt; }
  struct kernfs_node *top() const { return root->kn; }
};

// Opens `kn` on `mnt` into `file` with `mode` (FM_READ, FM_WRITE): 0 or the error.
inline int kt_open(struct vfsmount *mnt, struct kernfs_node *kn, struct file *file, unsigned int mode) {
  struct dentry *d = kernfs_node_dentry(kn, mnt->mnt_sb);
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  if (d_is_negative(d)) {
    dput(d);
    return -ENOENT;
  }
  *file = {};
  int err = testfs_open(mnt, d, file, mode);
  dput(d);
  return err;
}

// The whole text of an open file from position 0 in reads of `chunk` bytes: its length or an error.
inline long kt_read_all(struct file *file, char *buf, size_t size, size_t chunk) {
  file->f_pos = 0;
  size_t total = 0;
  for (;;) {
    size_t want = size - 1 - total < chunk ? size - 1 - total : chunk;
    ssize_t n = file->f_op->read(file, buf + total, want, &file->f_pos);
    if (n < 0) return n;
    if (n == 0 || want == 0) break;
    total += (size_t)n;
  }
  buf[total] = '\0';
  return (long)total;
}

// Directory listings one entry per call: names and positions in emit order.
struct kt_listing {
  struct dir_context ctx;
  char names[128][32];
  loff_t pos[128];
  int n;
  bool taken;  // one entry per call: the second of a call reports a full buffer
};

inline int kt_list_actor(struct dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned int) {
  struct kt_listing *l = reinterpret_cast<struct kt_listing *>(ctx);
  if (l->taken || l->n == 128) return -EINVAL;
  l->taken = true;
  size_t n = (size_t)len < sizeof(l->names[0]) - 1 ? (size_t)len : sizeof(l->names[0]) - 1;
  memcpy(l->names[l->n], name, n);
  l->names[l->n][n] = '\0';
  l->pos[l->n++] = pos;
  return 0;
}

// One call of the directory's listing, returning at most one entry: whether one came.
inline bool kt_list_one(struct file *dir, struct kt_listing *l) {
  l->ctx.actor = kt_list_actor;
  l->taken = false;
  iterate_dir(dir, &l->ctx);
  return l->taken;
}
