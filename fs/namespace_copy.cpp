// Copying mounts and trees, attaching a tree with its propagated copies, and the private copies
// other subsystems make of a mount or a subtree.
//
// Locking: namespace_sem held for writing by the callers of clone_mnt, copy_tree and
// attach_recursive_mnt; mount_lock is taken here around hash-chain and instance-list changes.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/mnt_namespace.h>
#include <vorex/rculist.h>

#include "pnode.h"

// Mounts of the namespace file system's files stand for namespaces; copying them into a tree
// could make a namespace hold itself.
#define NSFS_MAGIC 0x6e736673

static bool is_mnt_ns_file(struct dentry *dentry) {
  return dentry->d_sb->s_magic == NSFS_MAGIC && dentry->d_fsdata == &mntns_operations;
}

static inline void set_mnt_shared(struct mount *mnt) {
  mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
  mnt->mnt.mnt_flags |= MNT_SHARED;
}

struct mount *next_mnt(struct mount *p, struct mount *root) {
  struct list_head *next = p->mnt_mounts.next;
  if (next == &p->mnt_mounts) {
    for (;;) {
      if (p == root) return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_mounts) break;
      p = p->mnt_parent;
    }
  }
  return list_entry(next, struct mount, mnt_child);
}

// The last mount of p's subtree in tree order: next_mnt from there leaves the subtree.
static struct mount *skip_mnt_tree(struct mount *p) {
  struct list_head *prev = p->mnt_mounts.prev;
  while (prev != &p->mnt_mounts) {
    p = list_entry(prev, struct mount, mnt_child);
    prev = p->mnt_mounts.prev;
  }
  return p;
}

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag) {
  struct super_block *sb = old->mnt.mnt_sb;
  long answer;
  if (fault_point("mount.clone_mnt", old, &answer)) return ERR_PTR(answer);
  struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
  if (!mnt) return ERR_PTR(-ENOMEM);

  if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
    mnt->mnt_group_id = 0;  // not a peer of the original
  else
    mnt->mnt_group_id = old->mnt_group_id;
  if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
    int err = mnt_alloc_group_id(mnt);
    if (err) {
      free_vfsmnt(mnt);
      return ERR_PTR(err);
    }
  }

  mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
  if (flag & CL_UNPRIVILEGED) {
    // A copy for another user namespace may not loosen what the original's owner set...
    mnt->mnt.mnt_flags |= MNT_LOCK_ATIME;
    if (mnt->mnt.mnt_flags & MNT_READONLY) mnt->mnt.mnt_flags |= MNT_LOCK_READONLY;
    if (mnt->mnt.mnt_flags & MNT_NODEV) mnt->mnt.mnt_flags |= MNT_LOCK_NODEV;
    if (mnt->mnt.mnt_flags & MNT_NOSUID) mnt->mnt.mnt_flags |= MNT_LOCK_NOSUID;
    if (mnt->mnt.mnt_flags & MNT_NOEXEC) mnt->mnt.mnt_flags |= MNT_LOCK_NOEXEC;
    // ...nor reveal what it hides, unless it is an automount that expires anyway.
    if (!(flag & CL_EXPIRE) || list_empty(&old->mnt_expire)) mnt->mnt.mnt_flags |= MNT_LOCKED;
  }

  atomic_inc(&sb->s_active);
  mnt->mnt.mnt_sb = sb;
  mnt->mnt.mnt_root = dget(root);
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  mnt->mnt_parent = mnt;
  lock_mount_hash();
  list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
  unlock_mount_hash();

  if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
    list_add(&mnt->mnt_slave, &old->mnt_slave_list);
    mnt->mnt_master = old;
    CLEAR_MNT_SHARED(mnt);
  } else if (!(flag & CL_PRIVATE)) {
    if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old)) list_add(&mnt->mnt_share, &old->mnt_share);
    if (IS_MNT_SLAVE(old)) list_add(&mnt->mnt_slave, &old->mnt_slave);
    mnt->mnt_master = old->mnt_master;
  }
  if (flag & CL_MAKE_SHARED) set_mnt_shared(mnt);
  if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire)) list_add(&mnt->mnt_expire, &old->mnt_expire);
  return mnt;
}

// Attaches the copy `q` under `parent` at `mp`. Mounts stacked on one place keep their order: a
// copy of the upper one goes right after the copy of the lower one.
static void attach_copy(struct mount *q, struct mount *parent, struct mountpoint *mp) {
  struct mount *last = nullptr;
  if (!list_empty(&parent->mnt_mounts)) {
    last = list_last_entry(&parent->mnt_mounts, struct mount, mnt_child);
    if (last->mnt_mp != mp) last = nullptr;
  }
  if (!last) {
    attach_mnt(q, parent, mp);
    return;
  }
  mnt_set_mountpoint(parent, mp, q);
  hlist_add_behind_rcu(&q->mnt_hash, &last->mnt_hash);
  list_add(&q->mnt_child, &last->mnt_child);
}

struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag) {
  if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt)) return ERR_PTR(-EINVAL);
  if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry)) return ERR_PTR(-EINVAL);

  struct mount *res = clone_mnt(mnt, dentry, flag);
  if (IS_ERR(res)) return res;
  res->mnt_mountpoint = mnt->mnt_mountpoint;

  // p walks the source, q the copy: q is always the copy of p.
  struct mount *p = mnt, *q = res;
  for (struct mount &r : list_entries(&mnt->mnt_mounts, struct mount, mnt_child)) {
    if (!is_subdir(r.mnt_mountpoint, dentry)) continue;
    for (struct mount *s = &r; s; s = next_mnt(s, &r)) {
      if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
          (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root))) {
        s = skip_mnt_tree(s);
        continue;
      }
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      struct mount *parent = q;
      q = clone_mnt(p, p->mnt.mnt_root, flag);
      if (IS_ERR(q)) {
        lock_mount_hash();
        umount_tree(res, UMOUNT_SYNC);
        unlock_mount_hash();
        return q;
      }
      lock_mount_hash();
      list_add_tail(&q->mnt_list, &res->mnt_list);
      attach_copy(q, parent, p->mnt_mp);
      unlock_mount_hash();
    }
  }
  return res;
}

// ---- Group ids ----

void cleanup_group_ids(struct mount *mnt, struct mount *end) {
  for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
    if (p->mnt_group_id && !IS_MNT_SHARED(p)) mnt_release_group_id(p);
}

int invent_group_ids(struct mount *mnt, bool recurse) {
  for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
    if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
      int err = mnt_alloc_group_id(p);
      if (err) {
        cleanup_group_ids(mnt, p);
        return err;
      }
    }
  }
  return 0;
}

// ---- Attaching a tree ----

// Takes `mnt` from its place; the parent's reference and the mount-point dentry go to old_path.
static void detach_mnt(struct mount *mnt, struct path *old_path) {
  old_path->dentry = mnt->mnt_mountpoint;
  old_path->mnt = &mnt->mnt_parent->mnt;
  unhash_mnt(mnt);
}

int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
                         struct path *parent_path) {
  struct hlist_head tree_list;
  INIT_HLIST_HEAD(&tree_list);
  if (IS_MNT_SHARED(dest_mnt)) {
    int err = invent_group_ids(source_mnt, true);
    if (err) return err;
    err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
    lock_mount_hash();
    if (err) {
      // Nothing of the copies stays: each leaves tree_list as it is unmounted.
      while (!hlist_empty(&tree_list)) umount_tree(hlist_entry(tree_list.first, struct mount, mnt_hash), UMOUNT_SYNC);
      unlock_mount_hash();
      cleanup_group_ids(source_mnt, nullptr);
      return err;
    }
    for (struct mount *p = source_mnt; p; p = next_mnt(p, source_mnt)) set_mnt_shared(p);
  } else {
    lock_mount_hash();
  }
  if (parent_path) {
    detach_mnt(source_mnt, parent_path);
    attach_mnt(source_mnt, dest_mnt, dest_mp);
    touch_mnt_namespace(source_mnt->mnt_ns);
  } else {
    mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
    commit_tree(source_mnt, nullptr);
  }
  struct hlist_node *n;
  struct mount *child;
  hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
    hlist_del_init(&child->mnt_hash);
    struct mount *q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
    commit_tree(child, q);
  }
  unlock_mount_hash();
  return 0;
}

// ---- Private copies ----

struct vfsmount *collect_mounts(struct path *path) {
  down_write(&namespace_sem);
  struct mount *tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
  namespace_unlock();
  if (IS_ERR(tree)) return ERR_CAST<struct vfsmount>(tree);
  return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt) {
  down_write(&namespace_sem);
  lock_mount_hash();
  umount_tree(real_mount(mnt), UMOUNT_SYNC);
  unlock_mount_hash();
  namespace_unlock();
}

int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root) {
  int res = f(root, arg);
  if (res) return res;
  for (struct mount &mnt : list_entries(&real_mount(root)->mnt_list, struct mount, mnt_list)) {
    res = f(&mnt.mnt, arg);
    if (res) return res;
  }
  return 0;
}

struct vfsmount *clone_private_mount(struct path *path) {
  struct mount *old_mnt = real_mount(path->mnt);
  if (IS_MNT_UNBINDABLE(old_mnt)) return ERR_PTR(-EINVAL);
  down_read(&namespace_sem);
  struct mount *new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
  up_read(&namespace_sem);
  if (IS_ERR(new_mnt)) return ERR_CAST<struct vfsmount>(new_mnt);
  return &new_mnt->mnt;
}

struct vfsmount *mnt_clone_internal(struct path *path) {
  struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);
  if (IS_ERR(p)) return ERR_CAST<struct vfsmount>(p);
  p->mnt.mnt_flags |= MNT_INTERNAL;
  return &p->mnt;
}
