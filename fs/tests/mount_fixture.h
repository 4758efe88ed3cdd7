// A real mount record around a hand-built super block's root, for tests that need a vfsmount
// with counts (write access, the access-time rules) without mounting a file system. The record is
// listed nowhere: not on the super block, in no namespace, and is freed directly.
#pragma once

#include <vorex/mount.h>

#include "fs/mount.h"

inline struct vfsmount *test_mount_wrap(struct dentry *root, struct super_block *sb, int flags) {
  struct mount *m = alloc_vfsmnt(nullptr);
  if (!m) return nullptr;
  m->mnt = {root, sb, flags};
  m->mnt_parent = m;
  m->mnt_mountpoint = root;
  return &m->mnt;
}

inline void test_mount_unwrap(struct vfsmount *mnt) {
  if (mnt) free_vfsmnt(real_mount(mnt));
}

// The same for one scope.
struct test_mount {
  struct vfsmount *mnt;
  test_mount(struct dentry *root, struct super_block *sb, int flags) : mnt(test_mount_wrap(root, sb, flags)) {}
  ~test_mount() { test_mount_unwrap(mnt); }
  test_mount(const test_mount &) = delete;
  test_mount &operator=(const test_mount &) = delete;
};
