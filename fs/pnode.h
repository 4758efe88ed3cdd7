// Copying mounts and trees, and propagation: peer groups (shared mounts that receive each other's
// mount and unmount events), slaves (receive their master group's events, send none), private
// and unbindable mounts. Everything here runs under namespace_sem held for writing; flag changes
// that lock-free readers may see happen under mount_lock as well.
#pragma once

#include "mount.h"

#define IS_MNT_SHARED(m) ((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(m) ((m)->mnt_master)
// A copy made during propagation that has not reached a namespace yet.
#define IS_MNT_NEW(m) (!(m)->mnt_ns)
#define CLEAR_MNT_SHARED(m) ((m)->mnt.mnt_flags &= ~MNT_SHARED)
#define IS_MNT_UNBINDABLE(m) ((m)->mnt.mnt_flags & MNT_UNBINDABLE)
#define IS_MNT_MARKED(m) ((m)->mnt.mnt_flags & MNT_MARKED)
#define SET_MNT_MARK(m) ((m)->mnt.mnt_flags |= MNT_MARKED)
#define CLEAR_MNT_MARK(m) ((m)->mnt.mnt_flags &= ~MNT_MARKED)
#define IS_MNT_LOCKED(m) ((m)->mnt.mnt_flags & MNT_LOCKED)

// Copy modes of clone_mnt and copy_tree.
#define CL_EXPIRE 0x01            // a copy of a mount on an expiry list joins that list
#define CL_SLAVE 0x02             // the copy becomes a slave of the source
#define CL_COPY_UNBINDABLE 0x04   // copy unbindable mounts too (else they and their subtrees are skipped)
#define CL_MAKE_SHARED 0x08       // the copy joins the source's peer group, or a new one
#define CL_PRIVATE 0x10           // no propagation links
#define CL_SHARED_TO_SLAVE 0x20   // a copy of a shared mount becomes its slave
#define CL_UNPRIVILEGED 0x40      // lock the copy's flags (copies for another user namespace)
#define CL_COPY_MNT_NS_FILE 0x80  // copy mounts of namespace files too
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)
static_assert(CL_EXPIRE == 0x1 && CL_SLAVE == 0x2 && CL_COPY_UNBINDABLE == 0x4 && CL_MAKE_SHARED == 0x8 &&
              CL_PRIVATE == 0x10 && CL_SHARED_TO_SLAVE == 0x20 && CL_UNPRIVILEGED == 0x40 &&
              CL_COPY_MNT_NS_FILE == 0x80);

// A copy of one mount rooted at `root` (a new unattached mount with one reference), or an error
// pointer (-ENOMEM, the group-id allocator's).
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
// A copy of the subtree of `mnt` below `dentry` (the copies are on the copy's mnt_list, the
// copy keeps the source's mount-point dentry), or an error pointer: -EINVAL for an unbindable
// source without CL_COPY_UNBINDABLE or a namespace file without CL_COPY_MNT_NS_FILE.
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);

// Attaches the tree `source_mnt` at `dest_mp` on `dest_mnt`, with copies for every receiver of
// dest_mnt when it is shared. With `parent_path` the source is moved from its old place, whose
// parent and mount point come back there. 0, or an error with nothing changed.
int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
                         struct path *parent_path);
// Makes a copy of `source_mnt` for every receiver of `dest_mnt` and puts them on `tree_list`
// (through mnt_hash), their mount points set but not yet committed. 0 or an error.
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list);
// Adds to `list` (through mnt_list) the childless copies that receivers hold of the mounts on it.
int propagate_umount(struct list_head *list);
// 1 when `mnt`, or a childless copy of it in a receiver, holds more than `refcnt` (copies: 1)
// references.
int propagate_mount_busy(struct mount *mnt, int refcnt);
// Clears MNT_LOCKED on the copies of `mnt` in every receiver of its parent.
void propagate_mount_unlock(struct mount *mnt);
// MS_SHARED (the caller gave it a group id), MS_SLAVE, MS_PRIVATE or MS_UNBINDABLE.
void change_mnt_propagation(struct mount *mnt, int type);
// The group id of the nearest master group with a member in mnt's namespace under `root`, or 0.
int get_dominating_id(struct mount *mnt, const struct path *root);

// Group ids for `mnt` (with `recurse`, its whole tree) where it has none and is not shared;
// 0 or an error with the ids given here released again.
int invent_group_ids(struct mount *mnt, bool recurse);
// Releases the ids invent_group_ids gave, up to (not including) `end` (null: the whole tree).
void cleanup_group_ids(struct mount *mnt, struct mount *end);

// The next mount after `p` in the tree of `root`, in tree order; null at the end.
struct mount *next_mnt(struct mount *p, struct mount *root);
