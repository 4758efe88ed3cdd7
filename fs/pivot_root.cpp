// pivot_root(2): the mount of a new root takes the place of the caller's root mount, which moves
// below it; every task whose root or working directory was the old root follows.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>

#include "mount.h"
#include "namespace_mount.h"
#include "pnode.h"

namespace {

// Detaches `mnt` from its parent; old_path takes over the parent's and mount point's references.
void detach_mnt(struct mount *mnt, struct path *old_path) {
  old_path->dentry = mnt->mnt_mountpoint;
  old_path->mnt = &mnt->mnt_parent->mnt;
  unhash_mnt(mnt);
}

}  // namespace

extern "C" long sys_pivot_root(const char *new_root, const char *put_old) {
  if (!may_mount()) return -EPERM;

  struct path newp, old, root, parent_path, root_parent;
  int error = user_path_at(AT_FDCWD, new_root, LK_FOLLOW | LK_DIRECTORY, &newp);
  if (error) return error;
  error = user_path_at(AT_FDCWD, put_old, LK_FOLLOW | LK_DIRECTORY, &old);
  if (error) {
    path_put(&newp);
    return error;
  }

  get_fs_root(current->fs, &root);
  struct mountpoint *old_mp = lock_mount(&old);
  struct mount *new_mnt, *root_mnt, *old_mnt;
  struct mountpoint *root_mp;
  if (IS_ERR(old_mp)) {
    error = (int)PTR_ERR(old_mp);
    goto out_paths;
  }

  new_mnt = real_mount(newp.mnt);
  root_mnt = real_mount(root.mnt);
  old_mnt = real_mount(old.mnt);
  error = -EINVAL;
  // Shared mounts would have to move in their peers too.
  if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent)) goto out;
  if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) goto out;
  if (new_mnt->mnt.mnt_flags & MNT_LOCKED) goto out;
  error = -ENOENT;
  if (d_unlinked(newp.dentry)) goto out;
  error = -EBUSY;
  if (new_mnt == root_mnt || old_mnt == root_mnt) goto out;
  error = -EINVAL;
  if (root.mnt->mnt_root != root.dentry) goto out;  // the root is not a mount's root (chroot)
  if (!mnt_has_parent(root_mnt)) goto out;          // the namespace's own root
  if (newp.mnt->mnt_root != newp.dentry) goto out;
  if (!mnt_has_parent(new_mnt)) goto out;
  // put_old must lie under the new root, and the new root under the current one.
  if (!is_path_reachable(old_mnt, old.dentry, &newp)) goto out;
  if (!is_path_reachable(new_mnt, newp.dentry, &root)) goto out;

  root_mp = root_mnt->mnt_mp;
  root_mp->m_count++;  // the new root goes there once the old root has left it
  lock_mount_hash();
  detach_mnt(new_mnt, &parent_path);
  detach_mnt(root_mnt, &root_parent);
  if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
    new_mnt->mnt.mnt_flags |= MNT_LOCKED;
    root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
  }
  attach_mnt(root_mnt, old_mnt, old_mp);
  attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
  touch_mnt_namespace(current->nsproxy->mnt_ns);
  list_del_init(&new_mnt->mnt_expire);
  unlock_mount_hash();
  chroot_fs_refs(&root, &newp);
  put_mountpoint(root_mp);
  error = 0;
out:
  unlock_mount(old_mp);
  if (!error) {
    path_put(&root_parent);
    path_put(&parent_path);
  }
out_paths:
  path_put(&root);
  path_put(&old);
  path_put(&newp);
  return error;
}
