// The mount tree: mount records and their per-CPU reference and writer counts, the mount and
// mount-point hashes that path walk crosses without locks, attaching and detaching, the final put
// with its deferred clean-up, internal mounts of a file-system type, and the boot-time tree (the
// rootfs mount as the root of the first namespace).
//
// Locking: namespace_sem serialises every change of the tree; mount_lock (a sequence lock) is
// taken exclusively around the moments that change hash chains, parent links, flags and the
// super blocks' instance lists, and lock-free readers retry when its count moved. The directory's
// inode lock is taken before namespace_sem (lock_mount), mount_lock last.
#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/fsnotify.h>
#include <vorex/idr.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kernfs.h>
#include <vorex/kobject.h>
#include <vorex/kstrtox.h>
#include <vorex/mm.h>
#include <vorex/nsproxy.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/rculist.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>
#include <vorex/task_work.h>
#include <vorex/workqueue.h>

#include "mount.h"

static unsigned int m_hash_mask;
static unsigned int m_hash_shift;
static unsigned int mp_hash_mask;
static unsigned int mp_hash_shift;

// "mhash_entries=" and "mphash_entries=": 0 sizes the tables from memory.
static unsigned long mhash_entries;
static unsigned long mphash_entries;

static int __init set_mhash_entries(char *str) {
  if (!str) return 0;
  mhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("mhash_entries=", set_mhash_entries);

static int __init set_mphash_entries(char *str) {
  if (!str) return 0;
  mphash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("mphash_entries=", set_mphash_entries);

u64 event;  // changes of any tree, under namespace_sem
static DEFINE_IDA(mnt_id_ida);
static DEFINE_IDA(mnt_group_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
static int mnt_id_start VX_GUARDED_BY(mnt_id_lock) = 0;
static int mnt_group_start = 1;  // under namespace_sem

static struct hlist_head *mount_hashtable;
static struct hlist_head *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;
DECLARE_RWSEM(namespace_sem);
DEFINE_SEQLOCK(mount_lock);

// Unmount pins of mounts detached under namespace_sem: killed by whoever releases it.
struct hlist_head unmounted;

// The /sys/fs directory, for file systems to hang theirs under.
struct kobject *fs_kobj;

// ---- Hashing ----

// Records are at least 64 bytes apart: the low 6 bits of their addresses carry nothing.
static inline struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry) {
  unsigned long tmp = (unsigned long)mnt >> 6;
  tmp += (unsigned long)dentry >> 6;
  tmp = tmp + (tmp >> m_hash_shift);
  return &mount_hashtable[tmp & m_hash_mask];
}

static inline struct hlist_head *mp_hash(struct dentry *dentry) {
  unsigned long tmp = (unsigned long)dentry >> 6;
  tmp = tmp + (tmp >> mp_hash_shift);
  return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// ---- Ids ----

static int mnt_alloc_id(struct mount *mnt) {
  for (;;) {
    if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL)) return -ENOMEM;
    spin_lock(&mnt_id_lock);
    int res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res) mnt_id_start = mnt->mnt_id + 1;
    spin_unlock(&mnt_id_lock);
    if (res != -EAGAIN) return res;
  }
}

static void mnt_free_id(struct mount *mnt) {
  int id = mnt->mnt_id;
  spin_lock(&mnt_id_lock);
  ida_remove(&mnt_id_ida, id);
  if (mnt_id_start > id) mnt_id_start = id;
  spin_unlock(&mnt_id_lock);
}

// Peer-group ids, under namespace_sem.
int mnt_alloc_group_id(struct mount *mnt) {
  if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL)) return -ENOMEM;
  int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
  if (!res) mnt_group_start = mnt->mnt_group_id + 1;
  return res;
}

void mnt_release_group_id(struct mount *mnt) {
  int id = mnt->mnt_group_id;
  ida_remove(&mnt_group_ida, id);
  if (mnt_group_start > id) mnt_group_start = id;
  mnt->mnt_group_id = 0;
}

// ---- Per-CPU counts ----

void mnt_add_count(struct mount *mnt, int n) {
  unsigned long flags;
  local_irq_save(flags);
  this_cpu_ptr(mnt->mnt_pcp)->mnt_count += n;
  local_irq_restore(flags);
}

// Exact only under mount_lock.
int mnt_get_count(struct mount *mnt) {
  int count = 0;
  unsigned int cpu;
  for_each_possible_cpu(cpu) count += READ_ONCE(per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count);
  return count;
}

static inline void mnt_inc_writers(struct mount *mnt) {
  unsigned long flags;
  local_irq_save(flags);
  this_cpu_ptr(mnt->mnt_pcp)->mnt_writers++;
  local_irq_restore(flags);
}

static inline void mnt_dec_writers(struct mount *mnt) {
  unsigned long flags;
  local_irq_save(flags);
  this_cpu_ptr(mnt->mnt_pcp)->mnt_writers--;
  local_irq_restore(flags);
}

unsigned int mnt_get_writers(struct mount *mnt) {
  unsigned int count = 0;
  unsigned int cpu;
  for_each_possible_cpu(cpu) count += READ_ONCE(per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers);
  return count;
}

// ---- Mount records ----

static void drop_mountpoint(struct fs_pin *p);

struct mount *alloc_vfsmnt(const char *name) {
  auto *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
  if (!mnt) return nullptr;
  if (mnt_alloc_id(mnt)) goto out_free_cache;
  if (name) {
    mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
    if (!mnt->mnt_devname) goto out_free_id;
  }
  mnt->mnt_pcp = static_cast<struct mnt_pcp *>(__alloc_percpu(sizeof(struct mnt_pcp), alignof(struct mnt_pcp)));
  if (!mnt->mnt_pcp) goto out_free_devname;
  this_cpu_ptr(mnt->mnt_pcp)->mnt_count = 1;

  INIT_HLIST_NODE(&mnt->mnt_hash);
  INIT_LIST_HEAD(&mnt->mnt_child);
  INIT_LIST_HEAD(&mnt->mnt_mounts);
  INIT_LIST_HEAD(&mnt->mnt_list);
  INIT_LIST_HEAD(&mnt->mnt_expire);
  INIT_LIST_HEAD(&mnt->mnt_share);
  INIT_LIST_HEAD(&mnt->mnt_slave_list);
  INIT_LIST_HEAD(&mnt->mnt_slave);
  INIT_LIST_HEAD(&mnt->mnt_instance);
  INIT_HLIST_NODE(&mnt->mnt_mp_list);
  INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
  INIT_HLIST_HEAD(&mnt->mnt_pins);
  init_fs_pin(&mnt->mnt_umount, drop_mountpoint);
  return mnt;

out_free_devname:
  kfree_const(mnt->mnt_devname);
out_free_id:
  mnt_free_id(mnt);
out_free_cache:
  kmem_cache_free(mnt_cache, mnt);
  return nullptr;
}

static void free_vfsmnt_now(struct mount *mnt) {
  kfree_const(mnt->mnt_devname);
  free_percpu(mnt->mnt_pcp);
  kmem_cache_free(mnt_cache, mnt);
}

void free_vfsmnt(struct mount *mnt) {
  mnt_free_id(mnt);
  free_vfsmnt_now(mnt);
}

static void delayed_free_vfsmnt(struct rcu_head *head) { free_vfsmnt_now(container_of(head, struct mount, mnt_rcu)); }

// ---- Write access ----

bool __mnt_is_readonly(struct vfsmount *mnt) {
  return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

// A super block being remounted read-only refuses writers on every mount, writable or not.
static bool mnt_is_readonly(struct vfsmount *mnt) {
  if (READ_ONCE(mnt->mnt_sb->s_readonly_remount)) return true;
  smp_rmb();
  return __mnt_is_readonly(mnt);
}

// The writer is counted before the checks, and write-hold makes a remount's scan of the counts
// and a new writer's checks see each other: either the scan sees this writer, or this writer,
// spinning until write-hold is gone, sees the super block's read-only-remount flag.
int __mnt_want_write(struct vfsmount *m) {
  struct mount *mnt = real_mount(m);
  int ret = 0;
  preempt_disable();
  mnt_inc_writers(mnt);
  smp_mb();
  while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD) __asm__ __volatile__("" ::: "memory");
  smp_rmb();
  if (mnt_is_readonly(m)) {
    mnt_dec_writers(mnt);
    ret = -EROFS;
  }
  preempt_enable();
  return ret;
}

int mnt_want_write(struct vfsmount *m) {
  __sb_start_write(m->mnt_sb, SB_FREEZE_WRITE, true);
  int ret = __mnt_want_write(m);
  if (ret) __sb_end_write(m->mnt_sb, SB_FREEZE_WRITE);
  return ret;
}

// One more writer on a mount that already has one (an open file's): no write-hold wait.
int mnt_clone_write(struct vfsmount *mnt) {
  if (__mnt_is_readonly(mnt)) return -EROFS;
  preempt_disable();
  mnt_inc_writers(real_mount(mnt));
  preempt_enable();
  return 0;
}

int __mnt_want_write_file(struct file *file) {
  if (!(file->f_mode & FM_WRITER)) return __mnt_want_write(file->f_path.mnt);
  return mnt_clone_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file) {
  __sb_start_write(file->f_path.mnt->mnt_sb, SB_FREEZE_WRITE, true);
  int ret = __mnt_want_write_file(file);
  if (ret) __sb_end_write(file->f_path.mnt->mnt_sb, SB_FREEZE_WRITE);
  return ret;
}

void __mnt_drop_write(struct vfsmount *mnt) {
  preempt_disable();
  mnt_dec_writers(real_mount(mnt));
  preempt_enable();
}

void mnt_drop_write(struct vfsmount *mnt) {
  __mnt_drop_write(mnt);
  __sb_end_write(mnt->mnt_sb, SB_FREEZE_WRITE);
}

void __mnt_drop_write_file(struct file *file) { __mnt_drop_write(file->f_path.mnt); }
void mnt_drop_write_file(struct file *file) { mnt_drop_write(file->f_path.mnt); }

int sb_prepare_remount_readonly(struct super_block *sb) {
  // Files unlinked but open would be written back on their last close.
  if (atomic_long_read(&sb->s_remove_count)) return -EBUSY;
  int err = 0;
  lock_mount_hash();
  for (struct mount &mnt : list_entries(&sb->s_mounts, struct mount, mnt_instance)) {
    if (mnt.mnt.mnt_flags & MNT_READONLY) continue;
    mnt.mnt.mnt_flags |= MNT_WRITE_HOLD;
    smp_mb();
    if (mnt_get_writers(&mnt) > 0) {
      err = -EBUSY;
      break;
    }
  }
  if (!err && atomic_long_read(&sb->s_remove_count)) err = -EBUSY;
  if (!err) {
    sb->s_readonly_remount = 1;
    smp_wmb();
  }
  for (struct mount &mnt : list_entries(&sb->s_mounts, struct mount, mnt_instance))
    mnt.mnt.mnt_flags &= ~MNT_WRITE_HOLD;
  unlock_mount_hash();
  return err;
}

// ---- Look-ups ----

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry) {
  struct hlist_node *n = READ_ONCE(m_hash(mnt, dentry)->first);
  for (; n; n = READ_ONCE(n->next)) {
    struct mount *p = hlist_entry(n, struct mount, mnt_hash);
    if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry) return p;
  }
  return nullptr;
}

struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry) {
  struct mount *p = __lookup_mnt(mnt, dentry);
  struct mount *res = nullptr;
  // Mounts at one place sit next to each other in the chain (a shadowed one right behind its
  // shadow), so the walk ends at the first mount elsewhere.
  for (; p; p = hlist_entry_safe(READ_ONCE(p->mnt_hash.next), struct mount, mnt_hash)) {
    if (&p->mnt_parent->mnt != mnt || p->mnt_mountpoint != dentry) break;
    if (!(p->mnt.mnt_flags & MNT_UMOUNT)) res = p;
  }
  return res;
}

int __legitimize_mnt(struct vfsmount *bastard, unsigned seq) {
  if (read_seqretry(&mount_lock, seq)) return 1;
  if (!bastard) return 0;
  struct mount *mnt = real_mount(bastard);
  mnt_add_count(mnt, 1);
  smp_mb();
  if (likely(!read_seqretry(&mount_lock, seq))) return 0;
  // The tree changed under us. A mount being unmounted synchronously may already be past its
  // final count check: hand the reference back quietly, the unmounter frees it.
  if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
    mnt_add_count(mnt, -1);
    return 1;
  }
  return -1;
}

bool legitimize_mnt(struct vfsmount *bastard, unsigned seq) {
  int res = __legitimize_mnt(bastard, seq);
  if (likely(!res)) return true;
  if (unlikely(res < 0)) {
    rcu_read_unlock();
    mntput(bastard);
    rcu_read_lock();
  }
  return false;
}

struct vfsmount *lookup_mnt(struct path *path) {
  struct vfsmount *m;
  rcu_read_lock();
  do {
    unsigned seq = read_seqbegin(&mount_lock);
    struct mount *child = __lookup_mnt(path->mnt, path->dentry);
    m = child ? &child->mnt : nullptr;
    if (legitimize_mnt(m, seq)) break;
  } while (true);
  rcu_read_unlock();
  return m;
}

bool __is_local_mountpoint(struct dentry *dentry) {
  struct mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
  bool is_covered = false;
  if (!ns || !d_mountpoint(dentry)) return false;
  down_read(&namespace_sem);
  for (struct mount &mnt : list_entries(&ns->list, struct mount, mnt_list)) {
    if (mnt.mnt_mountpoint == dentry) {
      is_covered = true;
      break;
    }
  }
  up_read(&namespace_sem);
  return is_covered;
}

// ---- Mount points ----

struct mountpoint *lookup_mountpoint(struct dentry *dentry) {
  struct hlist_head *chain = mp_hash(dentry);
  struct mountpoint *mp;
  hlist_for_each_entry(mp, chain, m_hash) {
    if (mp->m_dentry == dentry) {
      if (d_unlinked(dentry)) return ERR_PTR(-ENOENT);
      mp->m_count++;
      return mp;
    }
  }
  return nullptr;
}

static struct mountpoint *new_mountpoint(struct dentry *dentry) {
  auto *mp = static_cast<struct mountpoint *>(kmalloc(sizeof(struct mountpoint), GFP_KERNEL));
  if (!mp) return ERR_PTR(-ENOMEM);
  int ret = d_set_mounted(dentry);
  if (ret) {
    kfree(mp);
    return ERR_PTR(ret);
  }
  mp->m_dentry = dentry;
  mp->m_count = 1;
  INIT_HLIST_HEAD(&mp->m_list);
  hlist_add_head(&mp->m_hash, mp_hash(dentry));
  return mp;
}

void put_mountpoint(struct mountpoint *mp) {
  if (--mp->m_count) return;
  struct dentry *dentry = mp->m_dentry;
  VX_ASSERT(hlist_empty(&mp->m_list));
  spin_lock(&dentry->d_lock);
  dentry->d_flags &= ~DF_MOUNTED;
  spin_unlock(&dentry->d_lock);
  hlist_del(&mp->m_hash);
  kfree(mp);
}

void namespace_lock() { down_write(&namespace_sem); }

void namespace_unlock() {
  struct hlist_head head;
  head.first = unmounted.first;
  if (head.first) head.first->pprev = &head.first;
  unmounted.first = nullptr;
  up_write(&namespace_sem);
  if (likely(hlist_empty(&head))) return;
  // Lock-free walkers may still be inside the detached mounts.
  synchronize_sched();
  group_pin_kill(&head);
}

struct mountpoint *lock_mount(struct path *path) {
  struct dentry *dentry = path->dentry;
  // Only a directory entry with an inode can be mounted on; a negative one names nothing.
  if (!dentry->d_inode) return ERR_PTR(-ENOENT);
  for (;;) {
    inode_lock(dentry->d_inode);
    if (unlikely(dentry->d_flags & DF_CANT_MOUNT)) {
      inode_unlock(dentry->d_inode);
      return ERR_PTR(-ENOENT);
    }
    namespace_lock();
    struct vfsmount *mnt = lookup_mnt(path);
    if (likely(!mnt)) {
      struct mountpoint *mp = lookup_mountpoint(dentry);
      if (!mp) mp = new_mountpoint(dentry);
      if (IS_ERR(mp)) {
        namespace_unlock();
        inode_unlock(dentry->d_inode);
      }
      return mp;
    }
    // Something is mounted there already: go on top of it.
    namespace_unlock();
    inode_unlock(path->dentry->d_inode);
    path_put(path);
    path->mnt = mnt;
    dentry = path->dentry = dget(mnt->mnt_root);
  }
}

void unlock_mount(struct mountpoint *where) {
  struct dentry *dentry = where->m_dentry;
  put_mountpoint(where);
  namespace_unlock();
  inode_unlock(dentry->d_inode);
}

// ---- Attaching and detaching ----

void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt) {
  mp->m_count++;
  mnt_add_count(mnt, 1);  // the child holds its parent
  child_mnt->mnt_mountpoint = dget(mp->m_dentry);
  child_mnt->mnt_parent = mnt;
  child_mnt->mnt_mp = mp;
  hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp) {
  mnt_set_mountpoint(parent, mp, mnt);
  hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
  list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void touch_mnt_namespace(struct mnt_namespace *ns) {
  if (!ns) return;
  ns->event = ++event;
  wake_up_interruptible(&ns->poll);
}

void commit_tree(struct mount *mnt, struct mount *shadow) {
  struct mount *parent = mnt->mnt_parent;
  struct mnt_namespace *n = parent->mnt_ns;
  VX_ASSERT(parent != mnt);
  // mnt_list links the whole new tree; it joins the parent's namespace as one piece.
  LIST_HEAD(head);
  list_add_tail(&head, &mnt->mnt_list);
  for (struct mount &m : list_entries(&head, struct mount, mnt_list)) m.mnt_ns = n;
  if (n)
    list_splice(&head, n->list.prev);
  else
    list_del_init(&head);
  if (shadow) {
    hlist_add_behind_rcu(&mnt->mnt_hash, &shadow->mnt_hash);
    list_add(&mnt->mnt_child, &shadow->mnt_child);
  } else {
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
  }
  touch_mnt_namespace(n);
}

void unhash_mnt(struct mount *mnt) {
  mnt->mnt_parent = mnt;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  list_del_init(&mnt->mnt_child);
  hlist_del_init(&mnt->mnt_hash);
  hlist_del_init(&mnt->mnt_mp_list);
  put_mountpoint(mnt->mnt_mp);
  mnt->mnt_mp = nullptr;
}

void umount_mnt(struct mount *mnt) {
  mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
  unhash_mnt(mnt);
}

static void drop_mountpoint(struct fs_pin *p) {
  struct mount *m = container_of(p, struct mount, mnt_umount);
  dput(m->mnt_ex_mountpoint);
  pin_remove(p);
  mntput(&m->mnt);
}

// ---- References and the final put ----

static void cleanup_mnt(struct mount *mnt) {
  // A writer left behind would write to a file system that is going away.
  if (mnt_get_writers(mnt)) warn_slowpath_null("fs/namespace.cpp", 1062);
  if (unlikely(mnt->mnt_pins.first)) mnt_pin_kill(mnt);
  fsnotify_vfsmount_delete(&mnt->mnt);
  dput(mnt->mnt.mnt_root);
  deactivate_super(mnt->mnt.mnt_sb);
  mnt_free_id(mnt);
  call_rcu_sched(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(struct rcu_head *head) { cleanup_mnt(container_of(head, struct mount, mnt_rcu)); }

static LLIST_HEAD(delayed_mntput_list);
static struct delayed_work delayed_mntput_work;

static void delayed_mntput(struct work_struct *) {
  struct llist_node *node = llist_del_all(&delayed_mntput_list);
  while (node) {
    struct llist_node *next = node->next;  // cleanup_mnt reuses the link
    cleanup_mnt(llist_entry(node, struct mount, mnt_llist));
    node = next;
  }
}

void mntput_no_expire(struct mount *mnt) {
  rcu_read_lock();
  mnt_add_count(mnt, -1);
  if (likely(READ_ONCE(mnt->mnt_ns))) {
    // A namespace (or the internal marker) holds a reference of its own: not the last one.
    rcu_read_unlock();
    return;
  }
  lock_mount_hash();
  if (mnt_get_count(mnt) || (mnt->mnt.mnt_flags & MNT_DOOMED)) {
    rcu_read_unlock();
    unlock_mount_hash();
    return;
  }
  mnt->mnt.mnt_flags |= MNT_DOOMED;
  rcu_read_unlock();
  list_del(&mnt->mnt_instance);
  for (struct mount &p : list_entries_safe(&mnt->mnt_mounts, struct mount, mnt_child)) umount_mnt(&p);
  unlock_mount_hash();

  if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
    // The clean-up may sleep and do I/O: not in the caller's context.
    struct task_struct *task = current;
    if (likely(!(task->flags & TF_KTHREAD))) {
      init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
      if (!task_work_add(task, &mnt->mnt_rcu, true)) return;
    }
    if (llist_add(&mnt->mnt_llist, &delayed_mntput_list)) schedule_delayed_work(&delayed_mntput_work, 1);
    return;
  }
  cleanup_mnt(mnt);
}

void mntput(struct vfsmount *mnt) {
  if (!mnt) return;
  struct mount *m = real_mount(mnt);
  if (unlikely(m->mnt_expiry_mark)) m->mnt_expiry_mark = 0;
  mntput_no_expire(m);
}

struct vfsmount *mntget(struct vfsmount *mnt) {
  if (mnt) mnt_add_count(real_mount(mnt), 1);
  return mnt;
}

// ---- Internal mounts ----

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data) {
  if (!type) return ERR_PTR(-ENODEV);
  struct mount *mnt = alloc_vfsmnt(name);
  if (!mnt) return ERR_PTR(-ENOMEM);
  if (flags & MS_KERNMOUNT) mnt->mnt.mnt_flags = MNT_INTERNAL;
  struct dentry *root = mount_fs(type, flags, name, data);
  if (IS_ERR(root)) {
    free_vfsmnt(mnt);
    return ERR_CAST<struct vfsmount>(root);
  }
  mnt->mnt.mnt_root = root;
  mnt->mnt.mnt_sb = root->d_sb;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  mnt->mnt_parent = mnt;
  lock_mount_hash();
  list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
  unlock_mount_hash();
  return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data) {
  struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
  // Long-term: the marker keeps every put on the fast path until kern_unmount.
  if (!IS_ERR(mnt)) real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
  return mnt;
}

void kern_unmount(struct vfsmount *mnt) {
  if (IS_ERR_OR_NULL(mnt)) return;
  real_mount(mnt)->mnt_ns = nullptr;
  // Lock-free walkers that saw the marker finish before the last put can tear it down.
  synchronize_sched();
  mntput(mnt);
}

// ---- Questions about the tree ----

int is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root) {
  while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
    dentry = mnt->mnt_mountpoint;
    mnt = mnt->mnt_parent;
  }
  return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(struct path *path1, struct path *path2) {
  // The lock alone, without bumping the count: lock-free readers need not retry.
  spin_lock(&mount_lock.lock);
  bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
  spin_unlock(&mount_lock.lock);
  return res;
}

bool check_mnt(struct mount *mnt) {
  return current->nsproxy && mnt->mnt_ns == current->nsproxy->mnt_ns;
}

bool our_mnt(struct vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

bool mnt_may_suid(struct vfsmount *mnt) { return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(mnt)); }

bool current_chrooted() {
  struct mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
  if (!ns || !current->fs) return false;
  struct path ns_root;
  ns_root.mnt = &ns->root->mnt;
  ns_root.dentry = ns_root.mnt->mnt_root;
  path_get(&ns_root);
  // The root the namespace shows is the top of what is stacked on its root mount.
  while (d_mountpoint(ns_root.dentry)) {
    struct vfsmount *mounted = lookup_mnt(&ns_root);
    if (!mounted) break;
    path_put(&ns_root);
    ns_root.mnt = mounted;
    ns_root.dentry = dget(mounted->mnt_root);
  }
  struct path fs_root;
  get_fs_root(current->fs, &fs_root);
  bool chrooted = !path_equal(&fs_root, &ns_root);
  path_put(&fs_root);
  path_put(&ns_root);
  return chrooted;
}

// ---- Namespaces ----

static atomic64_t mnt_ns_seq = {1};

constinit const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = CL_NEW_MNT_NS,
    .install = mntns_install,
    .get = mntns_get,
    .put = mntns_put,
};

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns) {
  auto *new_ns = static_cast<struct mnt_namespace *>(kmalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
  if (!new_ns) return ERR_PTR(-ENOMEM);
  int ret = proc_alloc_inum(&new_ns->ns.inum);
  if (ret) {
    kfree(new_ns);
    return ERR_PTR(ret);
  }
  new_ns->ns.stashed = nullptr;
  new_ns->ns.ops = &mntns_operations;
  new_ns->seq = (u64)atomic64_add_return(1, &mnt_ns_seq);
  atomic_set(&new_ns->count, 1);
  new_ns->root = nullptr;
  INIT_LIST_HEAD(&new_ns->list);
  init_waitqueue_head(&new_ns->poll);
  new_ns->event = 0;
  new_ns->user_ns = user_ns;
  return new_ns;
}

void free_mnt_ns(struct mnt_namespace *ns) {
  proc_free_inum(ns->ns.inum);
  kfree(ns);
}

// ---- Boot ----

static void __init init_mount_tree() {
  struct file_system_type *type = get_fs_type("rootfs");
  if (!type) panic("Can't find rootfs type");
  struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt)) panic("Can't create rootfs");

  struct mnt_namespace *ns = alloc_mnt_ns(&init_user_ns);
  if (IS_ERR(ns)) panic("Can't allocate initial namespace");
  struct mount *m = real_mount(mnt);
  m->mnt_ns = ns;
  ns->root = m;
  list_add(&m->mnt_list, &ns->list);
  init_task.nsproxy->mnt_ns = ns;
  get_mnt_ns(ns);
  // The root of the first namespace never goes away on its own.
  m->mnt.mnt_flags |= MNT_LOCKED;

  struct path root = {mnt, mnt->mnt_root};
  set_fs_pwd(current->fs, &root);
  set_fs_root(current->fs, &root);
}

void __init mnt_init() {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  mount_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
      "Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0));
  mountpoint_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
      "Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask, 0, 0));
  if (!mount_hashtable || !mountpoint_hashtable) panic("Failed to allocate mount hash table\n");
  for (unsigned int u = 0; u <= m_hash_mask; u++) INIT_HLIST_HEAD(&mount_hashtable[u]);
  for (unsigned int u = 0; u <= mp_hash_mask; u++) INIT_HLIST_HEAD(&mountpoint_hashtable[u]);
  INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);

  kernfs_init();
  int err = sysfs_init();
  if (err) printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj) printk(KERN_WARNING "%s: kobj create error\n", __func__);
  init_rootfs();
  init_mount_tree();
}
