// Crossing mounts on the way down, and ".." on the way up, in both walks.
#include "namei_internal.h"

#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mount.h>

#include "mount.h"

namespace {

constexpr unsigned DF_MANAGED = DF_MOUNTED | DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT;
static_assert(DF_MANAGED == 0x70000);

// Whether ".." from the new position is still inside the mount: a bind mount of a subtree loses
// the way up when its directory was moved out of the subtree.
bool path_connected(const struct path *path) {
  struct vfsmount *mnt = path->mnt;
  if (mnt->mnt_root == mnt->mnt_sb->s_root) return true;
  return is_subdir(path->dentry, mnt->mnt_root);
}

// One automount trigger on the way: 0 to go on (mounted, or someone else mounted first), -EISDIR
// to stop here successfully, or an error.
int follow_automount(struct path *path, struct nameidata *nd, bool *need_mntput) {
  struct dentry *d = path->dentry;
  if (!d->d_op || !d->d_op->d_automount) return -EREMOTE;
  // A plain look at an automount point (stat, no intent, not a middle component) leaves it be.
  if (!(nd->flags & (LK_PARENT | LK_DIRECTORY | LK_OPEN | LK_CREATE | LK_AUTOMOUNT)) && d->d_inode) return -EISDIR;
  if (d->d_sb->s_user_ns != &init_user_ns) return -EACCES;
  // An automount counts as a link, so that a loop of them ends.
  nd->total_link_count++;
  if (nd->total_link_count >= MAXSYMLINKS) return -ELOOP;
  const struct cred *old = override_creds(&init_cred);
  struct vfsmount *mnt = d->d_op->d_automount(path);
  revert_creds(old);
  if (IS_ERR(mnt)) {
    if (PTR_ERR(mnt) == -EISDIR && (nd->flags & LK_PARENT)) return -EREMOTE;
    return (int)PTR_ERR(mnt);
  }
  if (!mnt) return 0;  // someone else mounted here first
  if (!*need_mntput) {
    mntget(path->mnt);
    *need_mntput = true;
  }
  int err = finish_automount(mnt, path);
  switch (err) {
    case -EBUSY:
      return 0;
    case 0:
      path_put(path);
      path->mnt = mnt;
      path->dentry = dget(mnt->mnt_root);
      return 0;
    default:
      return err;
  }
}

}  // namespace

// Lock-free crossing of what is mounted on path->dentry. True when the crossing holds (the mount
// tree did not change meanwhile and nothing waits for an automount).
bool follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp) {
  for (;;) {
    struct dentry *d = path->dentry;
    unsigned flags = READ_ONCE(d->d_flags);
    if (flags & DF_MANAGE_TRANSIT) {
      int r = d->d_op->d_manage(d, true);
      if (r) return r == -EISDIR;
    }
    if (!(flags & DF_MOUNTED)) break;
    struct mount *mounted = __lookup_mnt(path->mnt, d);
    if (!mounted) break;
    path->mnt = &mounted->mnt;
    path->dentry = mounted->mnt.mnt_root;
    nd->flags |= LK_JUMPED;
    *seqp = read_seqcount_begin(&path->dentry->d_seq);
    *inode = path->dentry->d_inode;
  }
  return !read_seqretry(&mount_lock, nd->m_seq) && !(READ_ONCE(path->dentry->d_flags) & DF_NEED_AUTOMOUNT);
}

int follow_managed(struct path *path, struct nameidata *nd) {
  struct vfsmount *mnt = path->mnt;  // held by the walk, not by us
  bool need_mntput = false;
  int ret = 0;
  unsigned managed;
  while ((managed = READ_ONCE(path->dentry->d_flags) & DF_MANAGED) != 0) {
    if (managed & DF_MANAGE_TRANSIT) {
      ret = path->dentry->d_op->d_manage(path->dentry, false);
      if (ret < 0) break;
    }
    if (managed & DF_MOUNTED) {
      struct vfsmount *mounted = lookup_mnt(path);
      if (mounted) {
        dput(path->dentry);
        if (need_mntput) mntput(path->mnt);
        path->mnt = mounted;
        path->dentry = dget(mounted->mnt_root);
        need_mntput = true;
        continue;
      }
    }
    if (managed & DF_NEED_AUTOMOUNT) {
      ret = follow_automount(path, nd, &need_mntput);
      if (ret < 0) break;
      continue;
    }
    break;
  }
  if (need_mntput && path->mnt == mnt) mntput(path->mnt);
  if (ret == -EISDIR || !ret) ret = 1;
  if (need_mntput) nd->flags |= LK_JUMPED;
  if (ret < 0) path_put_conditional(path, nd);
  return ret;
}

void follow_mount(struct path *path) {
  while (d_mountpoint(path->dentry)) {
    struct vfsmount *mounted = lookup_mnt(path);
    if (!mounted) break;
    dput(path->dentry);
    mntput(path->mnt);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
  }
}

int follow_dotdot(struct nameidata *nd) {
  for (;;) {
    if (path_equal(&nd->path, &nd->root)) break;
    if (nd->path.dentry != nd->path.mnt->mnt_root) {
      struct dentry *old = nd->path.dentry;
      nd->path.dentry = dget_parent(old);
      dput(old);
      if (!path_connected(&nd->path)) return -ENOENT;
      break;
    }
    if (!follow_up(&nd->path)) break;
  }
  follow_mount(&nd->path);
  nd->inode = nd->path.dentry->d_inode;
  return 0;
}

int follow_dotdot_rcu(struct nameidata *nd) {
  struct inode *inode = nd->inode;
  for (;;) {
    if (path_equal(&nd->path, &nd->root)) break;
    if (nd->path.dentry != nd->path.mnt->mnt_root) {
      struct dentry *old = nd->path.dentry;
      struct dentry *parent = READ_ONCE(old->d_parent);
      inode = parent->d_inode;
      unsigned seq = read_seqcount_begin(&parent->d_seq);
      if (read_seqcount_retry(&old->d_seq, nd->seq)) return -ECHILD;
      nd->path.dentry = parent;
      nd->seq = seq;
      if (!path_connected(&nd->path)) return -ENOENT;
      break;
    }
    struct mount *mnt = real_mount(nd->path.mnt);
    struct mount *mparent = READ_ONCE(mnt->mnt_parent);
    struct dentry *mountpoint = READ_ONCE(mnt->mnt_mountpoint);
    struct inode *inode2 = mountpoint->d_inode;
    unsigned seq = read_seqcount_begin(&mountpoint->d_seq);
    if (read_seqretry(&mount_lock, nd->m_seq)) return -ECHILD;
    if (&mparent->mnt == nd->path.mnt) break;  // the top of the tree
    nd->path.dentry = mountpoint;
    nd->path.mnt = &mparent->mnt;
    inode = inode2;
    nd->seq = seq;
  }
  while (d_mountpoint(nd->path.dentry)) {
    struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
    if (read_seqretry(&mount_lock, nd->m_seq)) return -ECHILD;
    if (!mounted) break;
    nd->path.mnt = &mounted->mnt;
    nd->path.dentry = mounted->mnt.mnt_root;
    inode = nd->path.dentry->d_inode;
    nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
  }
  nd->inode = inode;
  return 0;
}
