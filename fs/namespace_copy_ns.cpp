// Mount namespaces: the copy clone(2) and unshare(2) make with CLONE_NEWNS, the last put that
// takes a tree down, the namespace-file operations behind setns(2), and the private namespace
// mount_subtree looks a path up in.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mnt_namespace.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>

#include "pnode.h"

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs) {
  VX_ASSERT(ns);
  if (likely(!(flags & CL_NEW_MNT_NS))) {
    get_mnt_ns(ns);
    return ns;
  }
  struct mount *old = ns->root;
  struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns);
  if (IS_ERR(new_ns)) return new_ns;

  down_write(&namespace_sem);
  // Unbindable mounts are copied too: the new namespace sees what the old one saw. Across user
  // namespaces the copies only receive, and their flags and what they hide are locked.
  int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
  if (user_ns != ns->user_ns) copy_flags |= CL_SHARED_TO_SLAVE | CL_UNPRIVILEGED;
  struct mount *new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
  if (IS_ERR(new_root)) {
    namespace_unlock();
    free_mnt_ns(new_ns);
    return ERR_CAST<struct mnt_namespace>(new_root);
  }
  new_ns->root = new_root;
  list_add_tail(&new_ns->list, &new_root->mnt_list);

  // Both trees side by side: each copy joins the new namespace, and the new fs_struct (private
  // to the caller) moves its root and working directory onto the copies. Mounts
  // that were not copied (namespace files) are stepped over in the old tree.
  struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
  struct mount *p = old, *q = new_root;
  while (p) {
    q->mnt_ns = new_ns;
    if (new_fs) {
      // Private to the caller, but its lock is what guards the two paths.
      spin_lock(&new_fs->lock);
      if (&p->mnt == new_fs->root.mnt) {
        new_fs->root.mnt = mntget(&q->mnt);
        rootmnt = &p->mnt;
      }
      if (&p->mnt == new_fs->pwd.mnt) {
        new_fs->pwd.mnt = mntget(&q->mnt);
        pwdmnt = &p->mnt;
      }
      spin_unlock(&new_fs->lock);
    }
    p = next_mnt(p, old);
    q = next_mnt(q, new_root);
    if (!q) break;
    while (p->mnt.mnt_root != q->mnt.mnt_root) p = next_mnt(p, old);
  }
  namespace_unlock();
  // The old references may be the last ones: dropped without namespace_sem.
  mntput(rootmnt);
  mntput(pwdmnt);
  return new_ns;
}

void put_mnt_ns(struct mnt_namespace *ns) {
  if (!ns || !atomic_dec_and_test(&ns->count)) return;
  drop_collected_mounts(&ns->root->mnt);
  free_mnt_ns(ns);
}

// ---- Namespace files ----

struct ns_common *mntns_get(struct task_struct *task) {
  struct ns_common *ns = nullptr;
  task_lock(task);
  struct nsproxy *nsproxy = task->nsproxy;
  if (nsproxy) {
    ns = &nsproxy->mnt_ns->ns;
    get_mnt_ns(to_mnt_ns(ns));
  }
  task_unlock(task);
  return ns;
}

void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns) {
  struct fs_struct *fs = current->fs;
  struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
  struct user_namespace *own = current_cred()->user_ns;
  if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(own, CAP_SYS_CHROOT) ||
      !ns_capable(own, CAP_SYS_ADMIN))
    return -EPERM;
  // Another task sharing the fs_struct would keep a root in the old tree.
  if (fs->users != 1) return -EINVAL;

  get_mnt_ns(mnt_ns);
  put_mnt_ns(nsproxy->mnt_ns);
  nsproxy->mnt_ns = mnt_ns;

  // The root the namespace shows: the top of what is stacked on its root mount.
  struct path root = {&mnt_ns->root->mnt, mnt_ns->root->mnt.mnt_root};
  path_get(&root);
  while (d_mountpoint(root.dentry) && follow_down_one(&root)) {
  }
  set_fs_pwd(fs, &root);
  set_fs_root(fs, &root);
  path_put(&root);
  return 0;
}

// ---- Looking up inside a private mount ----

struct dentry *mount_subtree(struct vfsmount *mnt, const char *name) {
  struct mnt_namespace *ns = alloc_mnt_ns(&init_user_ns);
  if (IS_ERR(ns)) {
    mntput(mnt);
    return ERR_CAST<struct dentry>(ns);
  }
  struct mount *m = real_mount(mnt);
  m->mnt_ns = ns;
  ns->root = m;
  list_add(&m->mnt_list, &ns->list);

  struct path path;
  int err = vfs_path_lookup(mnt->mnt_root, mnt, name, LK_FOLLOW | LK_AUTOMOUNT, &path);
  put_mnt_ns(ns);
  if (err) return ERR_PTR(err);
  // The mount reference is traded for an active one on the super block.
  struct super_block *s = path.mnt->mnt_sb;
  atomic_inc(&s->s_active);
  mntput(path.mnt);
  down_write(&s->s_umount);
  return path.dentry;
}
