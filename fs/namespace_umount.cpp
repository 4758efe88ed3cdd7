// umount2(2) and the old umount(2): unmounting a tree, shrinking automounted submounts, the
// mounts of a removed directory, and the busy checks automounters ask.
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_pin.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>

#include "mount.h"
#include "namespace_mount.h"
#include "pnode.h"

namespace {

// Whether an unmounted mount leaves its parent now. A lazy unmount keeps a locked child with its
// parent when both go (the child's content stays hidden behind it), and so does a connected one.
bool disconnect_mount(struct mount *mnt, enum umount_tree_flags how) {
  if (how & UMOUNT_SYNC) return true;
  if (!mnt_has_parent(mnt)) return true;
  if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT)) return true;
  if (how & UMOUNT_CONNECTED) return false;
  if (IS_MNT_LOCKED(mnt)) return false;
  return true;
}

// Collects, depth first, the idle automounted leaves below `parent` onto `graveyard`: their count.
int select_submounts(struct mount *parent, struct list_head *graveyard) {
  struct mount *this_parent = parent;
  struct list_head *next;
  int found = 0;
repeat:
  next = this_parent->mnt_mounts.next;
resume:
  while (next != &this_parent->mnt_mounts) {
    struct list_head *tmp = next;
    struct mount *mnt = list_entry(tmp, struct mount, mnt_child);
    next = tmp->next;
    if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE)) continue;
    // Descend first: leaves go before their parents.
    if (!list_empty(&mnt->mnt_mounts)) {
      this_parent = mnt;
      goto repeat;
    }
    if (!propagate_mount_busy(mnt, 1)) {
      list_move_tail(&mnt->mnt_expire, graveyard);
      found++;
    }
  }
  if (this_parent != parent) {
    next = this_parent->mnt_child.next;
    this_parent = this_parent->mnt_parent;
    goto resume;
  }
  return found;
}

// Unmounts the idle automounts below `mnt`, pass after pass, until a pass finds none.
void shrink_submounts(struct mount *mnt) {
  LIST_HEAD(graveyard);
  while (select_submounts(mnt, &graveyard)) {
    while (!list_empty(&graveyard)) {
      struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
      touch_mnt_namespace(m->mnt_ns);
      umount_tree(m, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
    }
  }
}

// The mount is the caller's root.
bool is_callers_root(struct mount *mnt) {
  struct fs_struct *fs = current->fs;
  spin_lock(&fs->lock);
  bool root = fs->root.mnt == &mnt->mnt;
  spin_unlock(&fs->lock);
  return root;
}

int do_umount(struct mount *mnt, int flags) {
  struct super_block *sb = mnt->mnt.mnt_sb;
  int retval;

  if (flags & MNT_EXPIRE) {
    if (is_callers_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH))) return -EINVAL;
    // The tree's reference and the caller's look-up: any other means someone uses it.
    lock_mount_hash();
    if (mnt_get_count(mnt) != 2) {
      unlock_mount_hash();
      return -EBUSY;
    }
    unlock_mount_hash();
    // The first call only marks; a put in between clears the mark.
    if (!xchg(&mnt->mnt_expiry_mark, 1)) return -EAGAIN;
  }

  // Lets a network file system abort what it waits for before the busy check.
  if ((flags & MNT_FORCE) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);

  // The caller's own root cannot go; it is made read-only instead.
  if (is_callers_root(mnt) && !(flags & MNT_DETACH)) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    down_write(&sb->s_umount);
    retval = 0;
    if (!(sb->s_flags & MS_RDONLY)) retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
    up_write(&sb->s_umount);
    return retval;
  }

  namespace_lock();
  lock_mount_hash();
  event++;
  if (flags & MNT_DETACH) {
    if (!list_empty(&mnt->mnt_list)) umount_tree(mnt, UMOUNT_PROPAGATE);
    retval = 0;
  } else {
    shrink_submounts(mnt);
    retval = -EBUSY;
    if (!propagate_mount_busy(mnt, 2)) {
      if (!list_empty(&mnt->mnt_list)) umount_tree(mnt, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
      retval = 0;
    }
  }
  unlock_mount_hash();
  namespace_unlock();
  return retval;
}

}  // namespace

void __touch_mnt_namespace(struct mnt_namespace *ns) {
  if (ns && ns->event != event) {
    ns->event = event;
    wake_up_interruptible(&ns->poll);
  }
}

void umount_tree(struct mount *mnt, enum umount_tree_flags how) {
  LIST_HEAD(tmp_list);
  if (how & UMOUNT_PROPAGATE) propagate_mount_unlock(mnt);

  // Mark the whole tree first, so that disconnect_mount sees which parents go too.
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
    p->mnt.mnt_flags |= MNT_UMOUNT;
    list_move(&p->mnt_list, &tmp_list);
  }
  for (struct mount &p : list_entries(&tmp_list, struct mount, mnt_list)) list_del_init(&p.mnt_child);
  if (how & UMOUNT_PROPAGATE) propagate_umount(&tmp_list);

  while (!list_empty(&tmp_list)) {
    struct mount *p = list_first_entry(&tmp_list, struct mount, mnt_list);
    list_del_init(&p->mnt_expire);
    list_del_init(&p->mnt_list);
    __touch_mnt_namespace(p->mnt_ns);
    p->mnt_ns = nullptr;
    if (how & UMOUNT_SYNC) p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;

    bool disconnect = disconnect_mount(p, how);
    pin_insert_group(&p->mnt_umount, &p->mnt_parent->mnt, disconnect ? &unmounted : nullptr);
    if (mnt_has_parent(p)) {
      mnt_add_count(p->mnt_parent, -1);
      if (!disconnect)
        list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);  // stays with its parent
      else
        umount_mnt(p);
    }
    change_mnt_propagation(p, MS_PRIVATE);
  }
}

void __detach_mounts(struct dentry *dentry) {
  namespace_lock();
  struct mountpoint *mp = lookup_mountpoint(dentry);
  if (IS_ERR_OR_NULL(mp)) {
    namespace_unlock();
    return;
  }
  lock_mount_hash();
  event++;
  while (!hlist_empty(&mp->m_list)) {
    struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
    if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
      // Already on its way out lazily: only its place goes now.
      hlist_add_head(&mnt->mnt_umount.s_list, &unmounted);
      umount_mnt(mnt);
    } else {
      umount_tree(mnt, UMOUNT_CONNECTED);
    }
  }
  unlock_mount_hash();
  put_mountpoint(mp);
  namespace_unlock();
}

bool may_umount_tree(struct vfsmount *m) {
  struct mount *mnt = real_mount(m);
  int actual_refs = 0;
  int minimum_refs = 0;
  lock_mount_hash();
  for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
    actual_refs += mnt_get_count(p);
    minimum_refs += 2;
  }
  unlock_mount_hash();
  return actual_refs <= minimum_refs;
}

bool may_umount(struct vfsmount *mnt) {
  down_read(&namespace_sem);
  lock_mount_hash();
  bool idle = !propagate_mount_busy(real_mount(mnt), 2);
  unlock_mount_hash();
  up_read(&namespace_sem);
  return idle;
}

extern "C" long sys_umount(const char *name, int flags) {
  if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
  if (!may_mount()) return -EPERM;

  unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : LK_FOLLOW;
  struct path path;
  int retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &path);
  if (retval) return retval;
  struct mount *mnt = real_mount(path.mnt);
  retval = -EINVAL;
  if (path.dentry != path.mnt->mnt_root) goto out;
  if (!check_mnt(mnt)) goto out;
  if (mnt->mnt.mnt_flags & MNT_LOCKED) goto out;
  retval = -EPERM;
  if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN)) goto out;
  retval = do_umount(mnt, flags);
out:
  dput(path.dentry);
  // The look-up is not a use: an expiry mark set just now survives it.
  mntput_no_expire(mnt);
  return retval;
}

extern "C" long sys_oldumount(const char *name) { return sys_umount(name, 0); }
