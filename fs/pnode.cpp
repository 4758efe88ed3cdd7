// Propagation: changing a mount's propagation type, copying a new mount to every receiver of its
// destination, finding the copies an unmount takes along, the busy check over the copies, and the
// master group a mount shows in mountinfo.
//
// Locking: namespace_sem held for writing throughout (the walk context below lives on that);
// marks and the locked flag of mounts others can see change under mount_lock.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>

#include "pnode.h"

static inline struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }

static inline void set_mnt_shared(struct mount *mnt) {
  mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
  mnt->mnt.mnt_flags |= MNT_SHARED;
}

// Same peer group: equal ids, and an id at all.
static inline bool peers(struct mount *m1, struct mount *m2) {
  return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

// ---- Propagation types ----

// Leaves the peer group; the mount becomes a slave of a peer (one with the same root if there
// is one) or stays a slave of its old master, taking its own slaves along.
static void do_make_slave(struct mount *mnt) {
  struct mount *peer_mnt = mnt, *master = mnt->mnt_master;
  while ((peer_mnt = next_peer(peer_mnt)) != mnt && peer_mnt->mnt.mnt_root != mnt->mnt.mnt_root) {
  }
  if (peer_mnt == mnt) {
    peer_mnt = next_peer(mnt);
    if (peer_mnt == mnt) peer_mnt = nullptr;
  }
  if (mnt->mnt_group_id && IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share)) mnt_release_group_id(mnt);
  list_del_init(&mnt->mnt_share);
  mnt->mnt_group_id = 0;
  if (peer_mnt) master = peer_mnt;

  if (master) {
    for (struct mount &slave : list_entries(&mnt->mnt_slave_list, struct mount, mnt_slave)) slave.mnt_master = master;
    list_move(&mnt->mnt_slave, &master->mnt_slave_list);
    // Its slaves follow it, in their order.
    list_splice_init(&mnt->mnt_slave_list, &mnt->mnt_slave);
  } else {
    while (!list_empty(&mnt->mnt_slave_list)) {
      struct mount *slave = list_first_entry(&mnt->mnt_slave_list, struct mount, mnt_slave);
      list_del_init(&slave->mnt_slave);
      slave->mnt_master = nullptr;
    }
  }
  mnt->mnt_master = master;
  CLEAR_MNT_SHARED(mnt);
}

void change_mnt_propagation(struct mount *mnt, int type) {
  if (type == MS_SHARED) {
    set_mnt_shared(mnt);
    return;
  }
  do_make_slave(mnt);
  if (type != MS_SLAVE) {
    list_del_init(&mnt->mnt_slave);
    mnt->mnt_master = nullptr;
    if (type == MS_UNBINDABLE)
      mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
    else
      mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
  }
}

// ---- Propagating a new mount ----

// The walk's context, valid under namespace_sem: the receiver and the copy of the previous step,
// the tree being mounted, the destination's master, where it goes, and what collects the copies.
static struct user_namespace *walk_user_ns;
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct mountpoint *walk_mp;
static struct hlist_head *walk_list;

// One receiver: copy the tree for it. A receiver is fed from the copy made for the nearest
// receiver it hangs below, so that slaves get slave copies of their master's copy.
static int propagate_one(struct mount *m) {
  // Copies made by this walk receive nothing; nor does a mount that does not show the place.
  if (IS_MNT_NEW(m)) return 0;
  if (!is_subdir(walk_mp->m_dentry, m->mnt.mnt_root)) return 0;
  int type;
  if (peers(m, last_dest)) {
    type = CL_MAKE_SHARED;
  } else {
    struct mount *n, *p;
    for (n = m;; n = p) {
      p = n->mnt_master;
      if (p == dest_master || IS_MNT_MARKED(p)) break;
    }
    bool done;
    do {
      struct mount *parent = last_source->mnt_parent;
      if (last_source == first_source) break;
      done = parent->mnt_master == p;
      if (done && peers(n, parent)) break;
      last_source = last_source->mnt_master;
    } while (!done);
    type = CL_SLAVE;
    if (IS_MNT_SHARED(m)) type |= CL_MAKE_SHARED;  // a shared slave: its copy starts a group there
  }
  if (m->mnt_ns->user_ns != walk_user_ns) type |= CL_UNPRIVILEGED;
  struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
  if (IS_ERR(child)) return PTR_ERR(child);
  child->mnt.mnt_flags &= ~MNT_LOCKED;
  mnt_set_mountpoint(m, walk_mp, child);
  last_dest = m;
  last_source = child;
  if (m->mnt_master != dest_master) {
    lock_mount_hash();
    SET_MNT_MARK(m->mnt_master);
    unlock_mount_hash();
  }
  hlist_add_head(&child->mnt_hash, walk_list);
  return 0;
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list) {
  last_dest = dest_mnt;
  first_source = source_mnt;
  last_source = source_mnt;
  walk_mp = dest_mp;
  walk_list = tree_list;
  dest_master = dest_mnt->mnt_master;
  walk_user_ns = current->nsproxy->mnt_ns->user_ns;

  int ret = 0;
  struct mount *n;
  for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
    ret = propagate_one(n);
    if (ret) goto out;
  }
  for (struct mount *m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
    n = m;
    do {
      ret = propagate_one(n);
      if (ret) goto out;
      n = next_peer(n);
    } while (n != m);
  }
out:
  lock_mount_hash();
  hlist_for_each_entry(n, tree_list, mnt_hash) {
    struct mount *m = n->mnt_parent;
    if (m->mnt_master != dest_mnt->mnt_master) CLEAR_MNT_MARK(m->mnt_master);
  }
  unlock_mount_hash();
  return ret;
}

// ---- Unmount and busy checks ----

static inline bool refcount_exceeds(struct mount *mnt, int count) { return mnt_get_count(mnt) > count; }

int propagate_mount_busy(struct mount *mnt, int refcnt) {
  struct mount *parent = mnt->mnt_parent;
  if (mnt == parent) return refcount_exceeds(mnt, refcnt);
  // The mount itself first: when it is busy the copies need not be looked at.
  if (!list_empty(&mnt->mnt_mounts) || refcount_exceeds(mnt, refcnt)) return 1;
  for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
    if (child && list_empty(&child->mnt_mounts) && refcount_exceeds(child, 1)) return 1;
  }
  return 0;
}

void propagate_mount_unlock(struct mount *mnt) {
  struct mount *parent = mnt->mnt_parent;
  VX_ASSERT(parent != mnt);
  for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
    if (child) child->mnt.mnt_flags &= ~MNT_LOCKED;
  }
}

// Marks the copies of `mnt` in the receivers of its parent that may go with it: a locked copy
// only when its receiver was marked itself (it goes along with what it hides).
static void mark_umount_candidates(struct mount *mnt) {
  struct mount *parent = mnt->mnt_parent;
  VX_ASSERT(parent != mnt);
  for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
    if (child && (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(m))) SET_MNT_MARK(child);
  }
}

// Takes the marked copies that have nothing mounted below them onto `list`.
static void __propagate_umount(struct mount *mnt, struct list_head *list) {
  struct mount *parent = mnt->mnt_parent;
  VX_ASSERT(parent != mnt);
  for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
    struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
    if (!child || !IS_MNT_MARKED(child)) continue;
    CLEAR_MNT_MARK(child);
    if (list_empty(&child->mnt_mounts)) {
      list_del_init(&child->mnt_child);
      child->mnt.mnt_flags |= MNT_UMOUNT;
      list_move_tail(&child->mnt_list, list);
    }
  }
}

int propagate_umount(struct list_head *list) {
  struct mount *mnt;
  list_for_each_entry_reverse(mnt, list, mnt_list) mark_umount_candidates(mnt);
  // Copies moved to the end are visited too; their own receivers hold nothing marked.
  list_for_each_entry(mnt, list, mnt_list) __propagate_umount(mnt, list);
  return 0;
}

// ---- mountinfo ----

// A member of mnt's peer group in namespace `ns` whose root is visible under `root`.
static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns, const struct path *root) {
  struct mount *m = mnt;
  do {
    if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root)) return m;
    m = next_peer(m);
  } while (m != mnt);
  return nullptr;
}

int get_dominating_id(struct mount *mnt, const struct path *root) {
  for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
    struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
    if (d) return d->mnt_group_id;
  }
  return 0;
}
