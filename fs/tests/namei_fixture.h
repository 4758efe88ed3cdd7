// A testfs tree for the path-walk suites, made the running task's root and working directory for
// one case, and credentials of an ordinary user for the permission rows.
#pragma once

#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "fs/mount.h"
#include "fs/namei_internal.h"
#include "fs/tests/testfs.h"

namespace namei_fixture {

// A fresh testfs instance as the task's root and working directory for one case: the task runs
// on a private copy of its context meanwhile, and gets its own shared context back at the end.
// Dentries made through it stay referenced by the tree until the instance goes.
struct tree {
  struct vfsmount *mnt = nullptr;
  struct mnt_namespace *ns = nullptr;
  struct fs_struct *own_fs = nullptr;
  bool ok = false;
  // in_ns: the instance is the root of a mount namespace of its own, so that mounts can be
  // attached on it as mount(2) attaches them.
  explicit tree(bool in_ns = false) {
    if (testfs_register()) return;
    mnt = in_ns ? vfs_kern_mount(&testfs_type, 0, "testfs", nullptr) : testfs_mount(nullptr);
    if (IS_ERR(mnt)) return;
    if (in_ns) {
      ns = alloc_mnt_ns(&init_user_ns);
      if (IS_ERR(ns)) return;
      struct mount *m = real_mount(mnt);
      m->mnt_ns = ns;
      ns->root = m;
      list_add(&m->mnt_list, &ns->list);
    }
    // Hold the task's own context so that it survives the unshare, and take it back later.
    struct fs_struct *fs = current->fs;
    spin_lock(&fs->lock);
    fs->users++;
    spin_unlock(&fs->lock);
    if (unshare_fs_struct()) {
      spin_lock(&fs->lock);
      fs->users--;
      spin_unlock(&fs->lock);
      return;
    }
    own_fs = fs;
    struct path top = root();
    set_fs_root(current->fs, &top);
    set_fs_pwd(current->fs, &top);
    ok = true;
  }
  ~tree() {
    if (own_fs) {
      struct fs_struct *mine = current->fs;
      task_lock(current);
      current->fs = own_fs;  // the hold becomes the task's share again
      task_unlock(current);
      spin_lock(&mine->lock);
      bool last = !--mine->users;
      spin_unlock(&mine->lock);
      if (last) free_fs_struct(mine);
    }
    if (!IS_ERR_OR_NULL(ns)) {
      real_mount(mnt)->mnt_ns = nullptr;
      list_del_init(&real_mount(mnt)->mnt_list);
    }
    if (!IS_ERR_OR_NULL(mnt)) mntput(mnt);
    if (!IS_ERR_OR_NULL(ns)) free_mnt_ns(ns);
  }
  tree(const tree &) = delete;
  struct path root() const { return {mnt, mnt->mnt_root}; }

  // Each returns the new dentry (the tree keeps it) or null.
  static struct dentry *keep(struct dentry *d) {
    if (IS_ERR(d)) return nullptr;
    dput(d);
    return d;
  }
  struct dentry *dir(struct dentry *parent, const char *name, umode_t mode = 0755) {
    return keep(testfs_mkdir(parent ? parent : mnt->mnt_root, name, mode));
  }
  struct dentry *file(struct dentry *parent, const char *name, umode_t mode = 0644) {
    return keep(testfs_create(parent ? parent : mnt->mnt_root, name, mode));
  }
  struct dentry *link(struct dentry *parent, const char *name, const char *target) {
    return keep(testfs_symlink(parent ? parent : mnt->mnt_root, name, target));
  }
};

// Mounts `child` (unattached, one reference, which the tree takes) on top of what is stacked
// on (parent, dentry), and takes it off again.
inline int attach(struct vfsmount *child, struct vfsmount *parent, struct dentry *dentry) {
  struct path where = {parent, dentry};
  path_get(&where);
  struct mountpoint *mp = lock_mount(&where);
  if (IS_ERR(mp)) {
    path_put(&where);
    return (int)PTR_ERR(mp);
  }
  lock_mount_hash();
  mnt_set_mountpoint(real_mount(where.mnt), mp, real_mount(child));
  commit_tree(real_mount(child), nullptr);
  unlock_mount_hash();
  unlock_mount(mp);
  path_put(&where);
  return 0;
}
inline void detach(struct vfsmount *child) {
  struct mount *m = real_mount(child);
  down_write(&namespace_sem);
  lock_mount_hash();
  struct mount *parent = m->mnt_parent;
  struct dentry *place = m->mnt_mountpoint;
  list_del_init(&m->mnt_list);
  m->mnt_ns = nullptr;
  unhash_mnt(m);
  unlock_mount_hash();
  namespace_unlock();
  dput(place);
  mntput(&parent->mnt);
  mntput(child);
}

// Runs with the file-system ids `uid`/`gid` and no capabilities while it lives.
struct as_user {
  const struct cred *old = nullptr;
  struct cred *c = nullptr;
  as_user(u32 uid, u32 gid, unsigned caps = 0) {
    c = prepare_creds();
    if (!c) return;
    c->fsuid.val = uid;
    c->fsgid.val = gid;
    c->cap_effective.cap[0] = caps;
    c->cap_effective.cap[1] = 0;
    old = override_creds(c);
  }
  ~as_user() {
    if (!c) return;
    revert_creds(old);
    put_cred(c);
  }
  as_user(const as_user &) = delete;
};

// A walk of a kernel string as a name call makes it: 0 with *out held, or the error.
inline int walk(const char *name, unsigned flags, struct path *out) {
  return user_path_at_empty(AT_FDCWD, name, flags, out, nullptr);
}

// Answers for a dentry's revalidation, installed on one dentry with watch().
struct reval {
  int rcu_answer = 1;        // in the lock-free walk
  int answers[4] = {1, 1, 1, 1};  // in the reference walk, call by call (the last repeats)
  int weak_answers[4] = {1, 1, 1, 1};
  int calls = 0, weak_calls = 0;
  unsigned weak_flags = 0;
};
extern struct reval *g_reval;
extern const struct dentry_operations reval_dops;
inline void watch(struct dentry *d, struct reval *r) {
  g_reval = r;
  spin_lock(&d->d_lock);
  d->d_op = &reval_dops;
  d->d_flags |= DF_OP_REVALIDATE | DF_OP_WEAK_REVALIDATE | DF_OP_DELETE;
  spin_unlock(&d->d_lock);
}

}  // namespace namei_fixture
