// The mount tree's records, inside the VFS: the mount that embeds a vfsmount, the mount-point
// record, the mount namespace, and the calls the mount code shares between its files.
#pragma once

#include <vorex/fs_pin.h>
#include <vorex/list.h>
#include <vorex/llist.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/proc_ns.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/seqlock.h>
#include <vorex/types.h>
#include <vorex/atomic.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/wait.h>

struct user_namespace;

// A mount namespace: one tree of mounts.
struct mnt_namespace {
  atomic_t count;
  struct ns_common ns;
  struct mount *root;
  struct list_head list;  // every mount of the tree, through mnt_list
  struct user_namespace *user_ns;
  u64 seq;                // creation order: the first namespace is 2
  wait_queue_head_t poll;  // woken when the tree changes
  u64 event;              // `event` at the last change
};

// Per-CPU counts of a mount; summed only under mount_lock.
struct mnt_pcp {
  int mnt_count;
  int mnt_writers;
};
static_assert(sizeof(struct mnt_pcp) == 8);

// A dentry something is mounted on; it carries DF_MOUNTED while the record lives.
struct mountpoint {
  struct hlist_node m_hash;
  struct dentry *m_dentry;
  struct hlist_head m_list;  // the mounts attached here, through mnt_mp_list
  int m_count;
};

struct mount {
  struct hlist_node mnt_hash;
  struct mount *mnt_parent;         // itself when attached nowhere
  struct dentry *mnt_mountpoint;    // its own root when attached nowhere
  struct vfsmount mnt;
  union {  // deferred free, the delayed-put list, the deferred final put
    struct rcu_head mnt_rcu;
    struct llist_node mnt_llist;
  };
  struct mnt_pcp *mnt_pcp;
  struct list_head mnt_mounts;      // children
  struct list_head mnt_child;       // in the parent's mnt_mounts
  struct list_head mnt_instance;    // in the super block's s_mounts
  const char *mnt_devname;
  struct list_head mnt_list;        // in the namespace's list
  struct list_head mnt_expire;
  struct list_head mnt_share;       // peer ring
  struct list_head mnt_slave_list;
  struct list_head mnt_slave;
  struct mount *mnt_master;
  struct mnt_namespace *mnt_ns;     // null, a namespace, or MNT_NS_INTERNAL
  struct mountpoint *mnt_mp;
  struct hlist_node mnt_mp_list;
  struct hlist_head mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
  struct hlist_head mnt_pins;
  struct fs_pin mnt_umount;
  struct dentry *mnt_ex_mountpoint;
};
static_assert(sizeof(((struct mount *)nullptr)->mnt_rcu) == 2 * sizeof(void *),
              "one word pair for the grace-period record, the list link and the task work");
static_assert(sizeof(void *) != 4 || (__builtin_offsetof(struct mount, mnt) == 16 &&
                                      __builtin_offsetof(struct mount, mnt_pcp) == 36));

// The namespace of a kernel-internal mount: never a real one, so puts take the fast path.
#define MNT_NS_INTERNAL ((struct mnt_namespace *)(long)-EINVAL)

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline bool is_mounted(struct vfsmount *mnt) {
  // A namespace or the internal marker.
  return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns);
}

// The locks of the tree: namespace_sem serialises changes, mount_lock guards hash chains, parent
// links, flags and instance lists and lets lock-free readers detect changes.
extern struct rw_semaphore namespace_sem;
extern seqlock_t mount_lock;
static inline void lock_mount_hash() VX_ACQUIRE(mount_lock.lock) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash() VX_RELEASE(mount_lock.lock) { write_sequnlock(&mount_lock); }

// Look-ups under mount_lock or in an RCU read section: the first child hashed at
// (mnt, dentry), the last one not being unmounted.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
// Turns a mount found without locks into a counted reference: 0 done (or nothing found), 1 the
// caller retries; legitimize_mnt drops what it took when the answer is not 0.
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq);
bool legitimize_mnt(struct vfsmount *bastard, unsigned seq);
int mnt_get_count(struct mount *mnt);
bool __is_local_mountpoint(struct dentry *dentry);
static inline bool is_local_mountpoint(struct dentry *dentry) {
  return d_mountpoint(dentry) && __is_local_mountpoint(dentry);
}
int is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
// Unmounts whatever is mounted on `dentry` (it is going away).
void __detach_mounts(struct dentry *dentry);

// A place to mount on: locks the directory's inode and namespace_sem, moves `path` to the top of
// what is stacked there, and returns its mount-point record (one use taken), or an error pointer
// (-ENOENT for a directory that cannot be mounted on or is unlinked, -ENOMEM). unlock_mount puts
// the record and releases both locks.
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);
void put_mountpoint(struct mountpoint *mp);
// Attaching and detaching, with namespace_sem held for writing and mount_lock exclusive.
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
void commit_tree(struct mount *mnt, struct mount *shadow);
void unhash_mnt(struct mount *mnt);
// Detaches a mount whose old place is released later, by its unmount pin (drop_mountpoint, which
// also drops the mount's reference).
void umount_mnt(struct mount *mnt);
// The unmount pins of mounts detached since namespace_sem was taken; under namespace_sem.
extern struct hlist_head unmounted;
// The namespace-unlock step: releases namespace_sem, then kills the unmount pins of the mounts
// detached meanwhile, after a grace period.
void namespace_unlock();
// Mount records: a new unattached one with one reference (null without memory), and freeing one
// that never reached a super block.
struct mount *alloc_vfsmnt(const char *name);
void free_vfsmnt(struct mount *mnt);
void mnt_pin_kill(struct mount *m);
// Peer-group ids, under namespace_sem: 0 or -ENOMEM/-ENOSPC; releasing sets the id to 0.
int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);

// Namespaces: a new empty one with count 1, or an error pointer (-ENOMEM, the inode number's).
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns);
void free_mnt_ns(struct mnt_namespace *ns);
static inline void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->count); }
extern const struct proc_ns_operations mntns_operations;

// Mount namespaces and propagation
// The per-CPU reference count of a mount, changed by `n` on this CPU.
void mnt_add_count(struct mount *mnt, int n);
// Publishes a change of the tree of `ns` (null: none): a new event, and a wake-up of its pollers.
void touch_mnt_namespace(struct mnt_namespace *ns);
static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns) { return container_of(ns, struct mnt_namespace, ns); }
// The namespace-file operations.
struct ns_common *mntns_get(struct task_struct *task);
void mntns_put(struct ns_common *ns);
int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns);

// Mount and unmount calls
// How umount_tree takes a tree down: wait for nothing (sync), take the copies in receivers
// along (propagate), keep mounts attached to parents that stay (connected).
enum umount_tree_flags { UMOUNT_SYNC = 1, UMOUNT_PROPAGATE = 2, UMOUNT_CONNECTED = 4 };
// Unmounts `mnt` and everything below it; namespace_sem held for writing and mount_lock exclusive.
void umount_tree(struct mount *mnt, enum umount_tree_flags how);

// Shared with the mount and unmount calls.
// The count of tree changes: published into a namespace's `event` when its tree changes.
extern u64 event;
void namespace_lock();
// The writers counted on the mount; exact only under mount_lock with write-hold set.
unsigned int mnt_get_writers(struct mount *mnt);
// The record of a dentry something is mounted on, with one use taken; null when there is none,
// -ENOENT for an unlinked dentry. Under namespace_sem.
struct mountpoint *lookup_mountpoint(struct dentry *dentry);
// mntput without clearing the expiry mark (the unmount call's own look-up must not count as use).
void mntput_no_expire(struct mount *mnt);
// The mount belongs to the caller's namespace.
bool check_mnt(struct mount *mnt);
