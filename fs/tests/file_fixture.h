// Open files for the kernel tests: a small hand-built file system (a super block with its freeze
// levels, a mount over it) whose regular files and directories are opened with alloc_file, so
// that the last fput really releases them.
#pragma once

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/list_lru.h>
#include <vorex/mount.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/string.h>

namespace file_fixture {

inline struct file_system_type fixture_type = {"filefs", 0};
inline constinit const struct super_operations fixture_sops = {};

struct fs {
  struct super_block sb;
  struct vfsmount mnt;
  bool ok;
  fs() {
    memset(&sb, 0, sizeof(sb));
    INIT_HLIST_BL_HEAD(&sb.s_anon);
    sb.s_type = &fixture_type;
    strcpy(sb.s_id, "filefs0");
    sb.s_time_gran = 1;
    sb.s_op = &fixture_sops;  // inodes are unhashed: the last iput evicts them
    mutex_init(&sb.s_vfs_rename_mutex);
    spin_lock_init(&sb.s_inode_list_lock);
    INIT_LIST_HEAD(&sb.s_inodes);
    spin_lock_init(&sb.s_inode_wblist_lock);
    INIT_LIST_HEAD(&sb.s_inodes_wb);
    ok = list_lru_init(&sb.s_dentry_lru) == 0 && list_lru_init(&sb.s_inode_lru) == 0;
    init_waitqueue_head(&sb.s_writers.wait_unfrozen);
    for (auto &sem : sb.s_writers.rw_sem) ok = percpu_init_rwsem(&sem) == 0 && ok;
    mnt = {nullptr, &sb, 0};
  }
  ~fs() {
    for (auto &sem : sb.s_writers.rw_sem) percpu_free_rwsem(&sem);
    list_lru_destroy(&sb.s_dentry_lru);
    list_lru_destroy(&sb.s_inode_lru);
  }
  fs(const fs &) = delete;

  // A nameless dentry over a new inode of `mode`; the caller owns its reference.
  struct dentry *node(umode_t mode) {
    struct inode *inode = new_inode(&sb);
    if (!inode) return nullptr;
    inode->i_mode = mode;
    struct dentry *d = d_alloc_pseudo(&sb, nullptr);
    if (!d) {
      iput(inode);
      return nullptr;
    }
    d_instantiate(d, inode);
    return d;
  }

  // An opened file on `d` (taking its own path references), or an ERR_PTR.
  struct file *open(struct dentry *d, fmode_t mode, const struct file_operations *fop) {
    struct path p = {mntget(&mnt), dget(d)};
    struct file *f = alloc_file(&p, mode, fop);
    if (IS_ERR(f)) {
      dput(p.dentry);
      mntput(p.mnt);
    }
    return f;
  }
};

}  // namespace file_fixture
