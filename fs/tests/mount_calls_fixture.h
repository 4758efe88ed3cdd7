// A mount namespace of one case's own, rooted at a fresh ramfs instance, as the task's namespace,
// root and working directory while the case runs, so that the mount calls can be made with
// paths as a program makes them. At the end the task gets its own context back and whatever is
// still mounted in the namespace is unmounted.
//
//   mount_sandbox s;
//   KASSERT_TRUE(s.ok);
//   KEXPECT_EQ(0, sys_mkdir("/a", 0755));
//   KEXPECT_EQ(0, sys_mount("none", "/a", "ramfs", 0, nullptr));
#pragma once

#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/task_work.h>
#include <vorex/workqueue.h>
#include <vorex/rcupdate.h>

#include "fs/internal.h"
#include "fs/mount.h"
#include "fs/namespace_mount.h"
#include "fs/namespace_mount_flags.h"

namespace mount_fixture {

// Super blocks not yet shut down.
inline int live_super_blocks() {
  int n = 0;
  struct super_block *sb;
  spin_lock(&sb_lock);
  list_for_each_entry(sb, &super_blocks, s_list) n += !hlist_unhashed(&sb->s_instances);
  spin_unlock(&sb_lock);
  return n;
}

struct mount_sandbox {
  struct mnt_namespace *ns = nullptr;
  struct vfsmount *root = nullptr;
  struct fs_struct *own_fs = nullptr;
  struct nsproxy *own_nsp = nullptr;
  struct nsproxy nsp = {};
  bool ok = false;

  int live_before = 0;

  explicit mount_sandbox(const char *options = nullptr) {
    live_before = live_super_blocks();
    struct file_system_type *type = get_fs_type("ramfs");
    if (!type) return;
    char data[32] = {};
    if (options) strscpy(data, options, sizeof(data));
    root = vfs_kern_mount(type, 0, "sandbox", data);
    put_filesystem(type);
    if (IS_ERR(root)) return;
    ns = alloc_mnt_ns(&init_user_ns);
    if (IS_ERR(ns)) return;
    struct mount *m = real_mount(root);
    m->mnt_ns = ns;
    ns->root = m;
    list_add(&m->mnt_list, &ns->list);

    // The task's own context survives the unshare and comes back at the end.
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
    struct path top = {root, root->mnt_root};
    set_fs_root(current->fs, &top);
    set_fs_pwd(current->fs, &top);

    nsp = *current->nsproxy;
    atomic_set(&nsp.count, 1);
    nsp.mnt_ns = ns;
    task_lock(current);
    own_nsp = current->nsproxy;
    current->nsproxy = &nsp;
    task_unlock(current);
    ok = true;
  }

  ~mount_sandbox() {
    if (own_nsp) {
      task_lock(current);
      current->nsproxy = own_nsp;
      task_unlock(current);
    }
    if (own_fs) {
      struct fs_struct *mine = current->fs;
      task_lock(current);
      current->fs = own_fs;
      task_unlock(current);
      spin_lock(&mine->lock);
      bool last = !--mine->users;
      spin_unlock(&mine->lock);
      if (last) free_fs_struct(mine);
    }
    if (!IS_ERR_OR_NULL(root)) {
      if (!IS_ERR_OR_NULL(ns)) {
        // Everything still mounted goes with the root, as a namespace's last put takes it.
        namespace_lock();
        lock_mount_hash();
        umount_tree(real_mount(root), UMOUNT_SYNC);
        unlock_mount_hash();
        namespace_unlock();
        // The final puts went to this task's pending work (it is no kernel thread): run them as
        // the way back to user space would, so that the instances are gone when the case ends.
        task_work_run();
      } else {
        mntput(root);
      }
    }
    if (!IS_ERR_OR_NULL(ns)) free_mnt_ns(ns);
    // A kernel thread's final puts run from the system workqueue a tick later, and the super
    // blocks are freed from it after a grace period: wait for every instance the case made.
    for (int i = 0; i < 100 && live_super_blocks() > live_before; i++) schedule_timeout_uninterruptible(1);
    rcu_barrier_sched();
    flush_scheduled_work();
  }
  mount_sandbox(const mount_sandbox &) = delete;
  mount_sandbox &operator=(const mount_sandbox &) = delete;
};

// Runs with the ids `uid`/`gid` and no capabilities while it lives.
struct unprivileged {
  const struct cred *old = nullptr;
  struct cred *c = nullptr;
  unprivileged(u32 uid, u32 gid) {
    c = prepare_creds();
    if (!c) return;
    c->uid.val = c->euid.val = c->fsuid.val = uid;
    c->gid.val = c->egid.val = c->fsgid.val = gid;
    c->cap_effective.cap[0] = c->cap_effective.cap[1] = 0;
    old = override_creds(c);
  }
  ~unprivileged() {
    if (!c) return;
    revert_creds(old);
    put_cred(c);
  }
  unprivileged(const unprivileged &) = delete;
};

// The mount stacked on top at `name`, or null (no reference kept).
inline struct vfsmount *mounted_at(const char *name) {
  struct path p;
  if (kern_path(name, LK_FOLLOW, &p)) return nullptr;
  struct vfsmount *m = p.mnt;
  path_put(&p);
  return m;
}

}  // namespace mount_fixture
