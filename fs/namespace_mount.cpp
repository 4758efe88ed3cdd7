// mount(2): copying the arguments in, and the operations a flag word selects (remount, bind,
// propagation change, move, new mount); adding automounts and expiring them.
//
// Locking: the mount point's directory inode lock, then namespace_sem (both through lock_mount),
// then a super block's s_umount (remount), then mount_lock. Every change ends with the
// namespace-unlock step, which releases detached mounts after a grace period.
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

#include "mount.h"
#include "namespace_mount.h"
#include "namespace_mount_flags.h"
#include "pnode.h"

namespace {

bool dentry_is_dir(const struct dentry *d) {
  unsigned type = d->d_flags & DF_TYPE;
  return type == DF_DIRECTORY_TYPE || type == DF_AUTODIR_TYPE;
}

bool dentry_is_symlink(const struct dentry *d) { return (d->d_flags & DF_TYPE) == DF_SYMLINK_TYPE; }

// ---- Arguments ----

// A kernel copy of a user string of at most a page (null for a null pointer), or an error.
char *copy_mount_string(const char *data) { return data ? strndup_user(data, PAGE_SIZE) : nullptr; }

// The data argument as one zero-filled kernel page: as much of the user page at `data` as can be
// read, byte by byte up to the first fault (null for a null pointer), or an error: -EFAULT when
// not one byte could be read, -ENOMEM.
void *copy_mount_options(const void *data) {
  if (!data) return nullptr;
  char *copy = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!copy) return ERR_PTR(-ENOMEM);
  unsigned long addr = (unsigned long)data;
  unsigned long size = PAGE_SIZE;
  // Options of a user caller end at the end of user space even when they end a page early.
  if (addr < TASK_SIZE && TASK_SIZE - addr < size) size = TASK_SIZE - addr;
  unsigned long left = copy_from_user(copy, data, size);
  if (left) {
    // The fast copy stops somewhere in the last line; finish up to the fault byte by byte.
    unsigned long done = size - left;
    while (done < size && !copy_from_user(copy + done, (const char *)data + done, 1)) done++;
    if (!done) {
      kfree(copy);
      return ERR_PTR(-EFAULT);
    }
    size = done;
  }
  memset(copy + size, 0, PAGE_SIZE - size);
  return copy;
}

// ---- Remount ----

// Makes the mount alone read-only: -EBUSY while it has writers. write-hold makes writers that
// race with the scan wait until the outcome is visible.
int mnt_make_readonly(struct mount *mnt) {
  int ret = 0;
  lock_mount_hash();
  mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
  smp_mb();
  if (mnt_get_writers(mnt) > 0)
    ret = -EBUSY;
  else
    mnt->mnt.mnt_flags |= MNT_READONLY;
  smp_wmb();
  mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
  unlock_mount_hash();
  return ret;
}

void mnt_unmake_readonly(struct mount *mnt) {
  lock_mount_hash();
  mnt->mnt.mnt_flags &= ~MNT_READONLY;
  unlock_mount_hash();
}

// MS_REMOUNT | MS_BIND: only the mount's read-only state changes.
int change_mount_flags(struct vfsmount *mnt, unsigned long ms_flags) {
  bool readonly_request = ms_flags & MS_RDONLY;
  if (readonly_request == __mnt_is_readonly(mnt)) return 0;
  if (readonly_request) return mnt_make_readonly(real_mount(mnt));
  mnt_unmake_readonly(real_mount(mnt));
  return 0;
}

// A flag locked on a mount (copied into a less privileged namespace) cannot be dropped.
bool drops_locked_flags(int cur, int mnt_flags) {
  if ((cur & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY)) return true;
  if ((cur & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV)) return true;
  if ((cur & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID)) return true;
  if ((cur & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC)) return true;
  if ((cur & MNT_LOCK_ATIME) && (cur & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)) return true;
  return false;
}

int do_remount(struct path *path, unsigned long ms_flags, unsigned long sb_flags, int mnt_flags, void *data) {
  struct super_block *sb = path->mnt->mnt_sb;
  struct mount *mnt = real_mount(path->mnt);
  if (!check_mnt(mnt)) return -EINVAL;
  if (path->dentry != path->mnt->mnt_root) return -EINVAL;
  if (drops_locked_flags(mnt->mnt.mnt_flags, mnt_flags)) return -EPERM;

  down_write(&sb->s_umount);
  int err;
  if (ms_flags & MS_BIND)
    err = change_mount_flags(path->mnt, ms_flags);
  else if (!capable(CAP_SYS_ADMIN))
    err = -EPERM;
  else
    err = do_remount_sb(sb, (int)sb_flags, data, 0);
  if (!err) {
    lock_mount_hash();
    mnt->mnt.mnt_flags = mnt_flags | (mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK);
    touch_mnt_namespace(mnt->mnt_ns);
    unlock_mount_hash();
  }
  up_write(&sb->s_umount);
  return err;
}

// ---- Bind ----

// A locked mount sits on `dentry` or below it.
bool has_locked_children(struct mount *mnt, struct dentry *dentry) {
  for (struct mount &child : list_entries(&mnt->mnt_mounts, struct mount, mnt_child)) {
    if (!is_subdir(child.mnt_mountpoint, dentry)) continue;
    if (child.mnt.mnt_flags & MNT_LOCKED) return true;
  }
  return false;
}

// Grafting: attaches the tree `mnt` at `mp` on `p` with copies for p's receivers.
int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp) {
  if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER) return -EINVAL;
  if (dentry_is_dir(mp->m_dentry) != dentry_is_dir(mnt->mnt.mnt_root)) return -ENOTDIR;
  return attach_recursive_mnt(mnt, p, mp, nullptr);
}

// Looks up the source `old_name` of a bind or a move (with lookup `flags`) and locks the mount
// point at `path`: 0 with a reference on *old_path and the lock held in *mpp, or an error with
// neither.
static int lookup_source_and_lock(struct path *path, const char *old_name, unsigned int flags,
                                  struct path *old_path, struct mountpoint **mpp) {
  if (!old_name || !*old_name) return -EINVAL;
  int err = kern_path(old_name, flags, old_path);
  if (err) return err;
  struct mountpoint *mp = lock_mount(path);
  if (IS_ERR(mp)) {
    path_put(old_path);
    return (int)PTR_ERR(mp);
  }
  *mpp = mp;
  return 0;
}

int do_loopback(struct path *path, const char *old_name, bool recurse) {
  struct path old_path;
  struct mountpoint *mp;
  int err = lookup_source_and_lock(path, old_name, LK_FOLLOW | LK_AUTOMOUNT, &old_path, &mp);
  if (err) return err;
  struct mount *old = real_mount(old_path.mnt);
  struct mount *parent = real_mount(path->mnt);
  struct mount *mnt;
  err = -EINVAL;
  if (IS_MNT_UNBINDABLE(old)) goto out;
  if (!check_mnt(parent)) goto out;
  // No namespace files exist to be bound from another namespace.
  if (!check_mnt(old)) goto out;
  if (!recurse && has_locked_children(old, old_path.dentry)) goto out;

  mnt = recurse ? copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE) : clone_mnt(old, old_path.dentry, 0);
  if (IS_ERR(mnt)) {
    err = (int)PTR_ERR(mnt);
    goto out;
  }
  mnt->mnt.mnt_flags &= ~MNT_LOCKED;
  err = graft_tree(mnt, parent, mp);
  if (err) {
    // Nothing of a failed bind stays behind.
    lock_mount_hash();
    umount_tree(mnt, UMOUNT_SYNC);
    unlock_mount_hash();
  }
out:
  unlock_mount(mp);
  path_put(&old_path);
  return err;
}

// ---- Propagation changes ----

int do_change_type(struct path *path, int type, bool recurse) {
  struct mount *mnt = real_mount(path->mnt);
  if (path->dentry != path->mnt->mnt_root) return -EINVAL;
  if (!type) return -EINVAL;

  namespace_lock();
  int err = 0;
  if (type == MS_SHARED) err = invent_group_ids(mnt, recurse);
  if (!err) {
    lock_mount_hash();
    for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr) change_mnt_propagation(m, type);
    unlock_mount_hash();
  }
  namespace_unlock();
  return err;
}

// ---- Move ----

bool tree_contains_unbindable(struct mount *mnt) {
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
    if (IS_MNT_UNBINDABLE(p)) return true;
  return false;
}

int do_move_mount(struct path *path, const char *old_name) {
  struct path old_path, parent_path;
  struct mountpoint *mp;
  int err = lookup_source_and_lock(path, old_name, LK_FOLLOW, &old_path, &mp);
  if (err) return err;
  struct mount *old = real_mount(old_path.mnt);
  struct mount *p = real_mount(path->mnt);
  err = -EINVAL;
  if (!check_mnt(p) || !check_mnt(old)) goto out;
  if (old->mnt.mnt_flags & MNT_LOCKED) goto out;
  if (old_path.dentry != old_path.mnt->mnt_root) goto out;
  if (!mnt_has_parent(old)) goto out;
  if (dentry_is_dir(path->dentry) != dentry_is_dir(old_path.dentry)) goto out;
  // Moving a mount out of a shared parent would leave its copies in the peers.
  if (IS_MNT_SHARED(old->mnt_parent)) goto out;
  // Copies of an unbindable mount cannot be made for the target's peers.
  if (IS_MNT_SHARED(p) && tree_contains_unbindable(old)) goto out;
  // Below itself the tree would be unreachable.
  err = -ELOOP;
  for (; mnt_has_parent(p); p = p->mnt_parent)
    if (p == old) goto out;

  err = attach_recursive_mnt(old, real_mount(path->mnt), mp, &parent_path);
  if (err) goto out;
  // A moved mount is no longer a candidate for expiry.
  list_del_init(&old->mnt_expire);
out:
  unlock_mount(mp);
  if (!err) path_put(&parent_path);
  path_put(&old_path);
  return err;
}

// ---- New mounts ----

// Types that serve several file systems name theirs after a dot ("fuse.sshfs").
struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype) {
  int err;
  const char *subtype = strchr(fstype, '.');
  if (subtype) {
    subtype++;
    err = -EINVAL;
    if (!subtype[0]) goto err;
  } else {
    subtype = "";
  }
  mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
  err = -ENOMEM;
  if (!mnt->mnt_sb->s_subtype) goto err;
  return mnt;
err:
  mntput(mnt);
  return ERR_PTR(err);
}

int do_new_mount(struct path *path, const char *fstype, unsigned long sb_flags, int mnt_flags, const char *name,
                 void *data) {
  if (!fstype) return -EINVAL;
  struct file_system_type *type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  struct vfsmount *mnt = vfs_kern_mount(type, (int)sb_flags, name, data);
  if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
    mnt = fs_set_subtype(mnt, fstype);
  put_filesystem(type);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);

  int err = do_add_mount(real_mount(mnt), path, mnt_flags);
  if (err) mntput(mnt);
  return err;
}

}  // namespace

bool may_mount() {
  return current->nsproxy && ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN);
}

int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags) {
  mnt_flags &= (int)~MNT_INTERNAL_FLAGS;
  struct mountpoint *mp = lock_mount(path);
  if (IS_ERR(mp)) return (int)PTR_ERR(mp);

  struct mount *parent = real_mount(path->mnt);
  int err = -EINVAL;
  if (unlikely(!check_mnt(parent))) {
    // Only automounts may land outside the caller's namespace, and only on a live tree.
    if (!(mnt_flags & MNT_SHRINKABLE)) goto unlock;
    if (!parent->mnt_ns) goto unlock;
  }
  // The same file system on its own root.
  err = -EBUSY;
  if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry) goto unlock;
  err = -EINVAL;
  if (dentry_is_symlink(newmnt->mnt.mnt_root)) goto unlock;

  newmnt->mnt.mnt_flags = mnt_flags;
  err = graft_tree(newmnt, parent, mp);
unlock:
  unlock_mount(mp);
  return err;
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page) {
  // A text option string always ends inside its page.
  if (data_page) static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;

  struct path path;
  int retval = user_path_at_empty(AT_FDCWD, dir_name, LK_FOLLOW, &path, nullptr);
  if (retval) return retval;

  struct mount_request_flags req;
  mount_flags_decode(flags, path.mnt->mnt_flags, &req);
  if (!may_mount()) {
    retval = -EPERM;
  } else if ((req.flags & MS_MANDLOCK) && !capable(CAP_SYS_ADMIN)) {
    retval = -EPERM;
  } else {
    switch (req.req) {
      case MOUNT_REQ_REMOUNT:
        retval = do_remount(&path, req.flags, req.sb_flags, req.mnt_flags, data_page);
        break;
      case MOUNT_REQ_BIND:
        retval = do_loopback(&path, dev_name, req.flags & MS_REC);
        break;
      case MOUNT_REQ_PROPAGATION:
        retval = do_change_type(&path, req.propagation, req.flags & MS_REC);
        break;
      case MOUNT_REQ_MOVE:
        retval = do_move_mount(&path, dev_name);
        break;
      case MOUNT_REQ_NEW:
        retval = do_new_mount(&path, type_page, req.sb_flags, req.mnt_flags, dev_name, data_page);
        break;
    }
  }
  path_put(&path);
  return retval;
}

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          const void *data) {
  char *kernel_type = copy_mount_string(type);
  if (IS_ERR(kernel_type)) return PTR_ERR(kernel_type);
  char *kernel_dev = copy_mount_string(dev_name);
  long ret;
  if (IS_ERR(kernel_dev)) {
    ret = PTR_ERR(kernel_dev);
  } else {
    void *options = copy_mount_options(data);
    if (IS_ERR(options)) {
      ret = PTR_ERR(options);
    } else {
      ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
      kfree(options);
    }
    kfree(kernel_dev);
  }
  kfree(kernel_type);
  return ret;
}

// ---- Automounts and their expiry ----

int finish_automount(struct vfsmount *m, struct path *path) {
  struct mount *mnt = real_mount(m);
  int err;
  // One reference is the caller's, one the tree's: an expiry pass must not find it idle before
  // it is attached.
  if (mnt_get_count(mnt) < 2) WARN_ON(1);
  if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
    // A mount of the point onto itself: every walk would trigger it again.
    err = -ELOOP;
  } else {
    err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
    if (!err) return 0;
  }
  if (!list_empty(&mnt->mnt_expire)) {
    namespace_lock();
    list_del_init(&mnt->mnt_expire);
    namespace_unlock();
  }
  mntput(m);
  mntput(m);
  return err;
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list) {
  namespace_lock();
  list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
  namespace_unlock();
}

void mark_mounts_for_expiry(struct list_head *mounts) {
  if (list_empty(mounts)) return;
  LIST_HEAD(graveyard);
  namespace_lock();
  lock_mount_hash();
  // A mount marked by the previous pass whose mark no put has cleared since was not used.
  for (struct mount &mnt : list_entries_safe(mounts, struct mount, mnt_expire)) {
    if (!xchg(&mnt.mnt_expiry_mark, 1) || propagate_mount_busy(&mnt, 1)) continue;
    list_move(&mnt.mnt_expire, &graveyard);
  }
  while (!list_empty(&graveyard)) {
    struct mount *mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
    touch_mnt_namespace(mnt->mnt_ns);
    umount_tree(mnt, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
  }
  unlock_mount_hash();
  namespace_unlock();
}
