// Super blocks: finding or creating instances (sget), the common mount routines of file-system
// types, active and passive references, shutdown, anonymous device numbers, the iterators and the
// shrinker that trims each instance's dentry and inode caches.
//
// Locking: sb_lock (a spin lock) covers super_blocks, every type's instance list and the passive
// counts s_count; it is never held while sleeping. s_umount is taken without sb_lock: a walker
// keeps the instance it stands on alive with a passive reference, drops sb_lock, sleeps on
// s_umount, and afterwards continues the list from that instance. s_active changes without locks
// except for the last reference, whose holder has s_umount for writing.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/idr.h>
#include <vorex/init.h>
#include <vorex/list_lru.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>

#include "internal.h"

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

int sysctl_vfs_cache_pressure = 100;

// Anonymous device numbers: the lowest free minor at or above the hint. Every minor below the
// hint is in use: freeing one lowers the hint to it.
DEFINE_IDA(unnamed_dev_ida);
DEFINE_SPINLOCK(unnamed_dev_lock);
int unnamed_dev_start VX_GUARDED_BY(unnamed_dev_lock) = 1;

namespace {

constinit const struct super_operations default_op = {};

const char *const sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

// Largest file a file system gets unless it says otherwise.
constexpr loff_t kMaxNonLfs = 0x7fffffff;

// (a / 100) * p + (a % 100) * p / 100, so that large counts do not overflow.
unsigned long vfs_pressure_ratio(unsigned long val) {
  unsigned long p = (unsigned long)sysctl_vfs_cache_pressure;
  return val / 100 * p + val % 100 * p / 100;
}

unsigned long mult_frac(unsigned long x, unsigned long n, unsigned long d) { return x / d * n + x % d * n / d; }

void destroy_super_work(struct work_struct *work) {
  struct super_block *s = container_of(work, struct super_block, destroy_work);
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&s->s_writers.rw_sem[i]);
  kfree(s);
}

// The freeze semaphores may only go in process context, hence the work item after the grace
// period that lock-free readers of the record need.
void destroy_super_rcu(struct rcu_head *head) {
  struct super_block *s = container_of(head, struct super_block, rcu);
  INIT_WORK(&s->destroy_work, destroy_super_work);
  schedule_work(&s->destroy_work);
}

// Frees a record nobody can reach any more (never listed, or just unlisted). Its LRUs are gone
// already unless it was never activated; list_lru_destroy does nothing the second time.
void destroy_super(struct super_block *s) {
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  if (!list_empty(&s->s_mounts)) warn_slowpath_null("fs/super.cpp", 168);
  kfree(s->s_subtype);
  kfree(s->s_options);
  call_rcu_sched(&s->rcu, destroy_super_rcu);
}

// A new record with s_umount held for writing and one passive and one active reference; null
// when memory is short. May sleep.
struct super_block *alloc_super(struct file_system_type *type, int flags, struct user_namespace *user_ns) {
  auto *s = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
  if (!s) return nullptr;
  INIT_LIST_HEAD(&s->s_mounts);
  s->s_user_ns = user_ns;
  for (int i = 0; i < SB_FREEZE_LEVELS; i++)
    if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr) < 0) goto fail;
  init_waitqueue_head(&s->s_writers.wait_unfrozen);
  s->s_bdi = &noop_backing_dev_info;
  s->s_flags = (unsigned long)flags;
  if (s->s_user_ns != &init_user_ns) s->s_iflags |= SB_I_NODEV;
  INIT_HLIST_NODE(&s->s_instances);
  INIT_HLIST_BL_HEAD(&s->s_anon);
  mutex_init(&s->s_sync_lock);
  INIT_LIST_HEAD(&s->s_inodes);
  spin_lock_init(&s->s_inode_list_lock);
  INIT_LIST_HEAD(&s->s_inodes_wb);
  spin_lock_init(&s->s_inode_wblist_lock);
  if (list_lru_init_memcg(&s->s_dentry_lru)) goto fail;
  if (list_lru_init_memcg(&s->s_inode_lru)) goto fail;
  init_rwsem(&s->s_umount);
  down_write(&s->s_umount);
  s->s_count = 1;
  atomic_set(&s->s_active, 1);
  mutex_init(&s->s_vfs_rename_mutex);
  mutex_init(&s->s_dquot.dqio_mutex);
  mutex_init(&s->s_dquot.dqonoff_mutex);
  s->s_maxbytes = kMaxNonLfs;
  s->s_op = &default_op;
  s->s_time_gran = 1000000000;
  s->cleancache_poolid = -1;
  s->s_shrink.seeks = DEFAULT_SEEKS;
  s->s_shrink.scan_objects = super_cache_scan;
  s->s_shrink.count_objects = super_cache_count;
  s->s_shrink.batch = 1024;
  s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
  return s;

fail:
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_free_rwsem(&s->s_writers.rw_sem[i]);
  kfree(s);
  return nullptr;
}

}  // namespace

// Drops a passive reference; the last unlists and frees the record.
void __put_super(struct super_block *s) VX_REQUIRES(sb_lock) {
  if (!--s->s_count) {
    list_del_init(&s->s_list);
    destroy_super(s);
  }
}

namespace {

void put_super(struct super_block *s) {
  spin_lock(&sb_lock);
  __put_super(s);
  spin_unlock(&sb_lock);
}

// Releases a record sget prepared but did not list.
void discard_prepared(struct super_block *s) {
  up_write(&s->s_umount);
  destroy_super(s);
}

// s_umount read-held on a live, born instance with a root: true. Never waits.
bool trylock_super(struct super_block *sb) {
  if (down_read_trylock(&sb->s_umount)) {
    if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & MS_BORN)) return true;
    up_read(&sb->s_umount);
  }
  return false;
}

}  // namespace

// ---- Finding and creating instances -------------------------------------------------------------

int grab_super(struct super_block *s) {
  s->s_count++;
  spin_unlock(&sb_lock);
  down_write(&s->s_umount);
  if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
    put_super(s);
    return 1;
  }
  up_write(&s->s_umount);
  put_super(s);
  return 0;
}

struct super_block *sget_userns(struct file_system_type *type, int (*test)(struct super_block *, void *),
                                int (*set)(struct super_block *, void *), int flags, struct user_namespace *user_ns,
                                void *data) {
  if (!(flags & MS_KERNMOUNT)) {
    if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return ERR_PTR(-EPERM);
    if (!(type->fs_flags & FS_USERNS_MOUNT) && !capable(CAP_SYS_ADMIN)) return ERR_PTR(-EPERM);
  }
  struct super_block *s = nullptr;
  int err;
retry:
  spin_lock(&sb_lock);
  if (test) {
    struct super_block *old;
    hlist_for_each_entry(old, &type->fs_supers, s_instances) {
      if (!test(old, data)) continue;
      if (user_ns != old->s_user_ns) {
        spin_unlock(&sb_lock);
        if (s) discard_prepared(s);
        return ERR_PTR(-EBUSY);
      }
      if (!grab_super(old)) goto retry;  // dying: look again
      if (s) discard_prepared(s);
      return old;
    }
  }
  if (!s) {
    // Prepared without the lock; another task may add a match meanwhile, so walk again.
    spin_unlock(&sb_lock);
    s = alloc_super(type, flags, user_ns);
    if (!s) return ERR_PTR(-ENOMEM);
    goto retry;
  }
  err = set(s, data);
  if (err) {
    spin_unlock(&sb_lock);
    discard_prepared(s);
    return ERR_PTR(err);
  }
  s->s_type = type;
  strlcpy(s->s_id, type->name, sizeof(s->s_id));
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_instances, &type->fs_supers);
  spin_unlock(&sb_lock);
  get_filesystem(type);
  // Without the shrinker the instance only misses memory-pressure trimming; nothing else needs it.
  (void)register_shrinker(&s->s_shrink);
  return s;
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data) {
  return sget_userns(type, test, set, flags, current_cred()->user_ns, data);
}

// ---- References and shutdown --------------------------------------------------------------------

void deactivate_locked_super(struct super_block *s) {
  struct file_system_type *fs = s->s_type;
  if (atomic_dec_and_test(&s->s_active)) {
    unregister_shrinker(&s->s_shrink);
    fs->kill_sb(s);  // releases s_umount
    // The shrinker is gone, so no scan can reach the LRUs any more.
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_filesystem(fs);
    put_super(s);
  } else {
    up_write(&s->s_umount);
  }
}

void deactivate_super(struct super_block *s) {
  if (!atomic_add_unless(&s->s_active, -1, 1)) {
    down_write(&s->s_umount);
    deactivate_locked_super(s);
  }
}

void generic_shutdown_super(struct super_block *sb) {
  const struct super_operations *sop = sb->s_op;
  if (sb->s_root) {
    shrink_dcache_for_umount(sb);
    sync_filesystem(sb);
    sb->s_flags &= ~MS_ACTIVE;
    fsnotify_unmount_inodes(sb);
    evict_inodes(sb);
    if (sb->s_dio_done_wq) {
      destroy_workqueue(sb->s_dio_done_wq);
      sb->s_dio_done_wq = nullptr;
    }
    if (sop->put_super) sop->put_super(sb);
    spin_lock(&sb->s_inode_list_lock);
    bool busy = !list_empty(&sb->s_inodes);
    spin_unlock(&sb->s_inode_list_lock);
    // Whoever still holds them keeps them; the record lives on until its last passive reference.
    if (busy)
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  spin_lock(&sb_lock);
  hlist_del_init(&sb->s_instances);
  spin_unlock(&sb_lock);
  up_write(&sb->s_umount);
}

// ---- Anonymous device numbers -------------------------------------------------------------------

int get_anon_bdev(dev_t *p) {
  int dev, error;
retry:
  if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0) return -ENOMEM;
  spin_lock(&unnamed_dev_lock);
  error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
  if (!error) unnamed_dev_start = dev + 1;
  spin_unlock(&unnamed_dev_lock);
  if (error == -EAGAIN) goto retry;  // the reserve was used up by another caller
  if (error) return -EAGAIN;
  if (dev >= (1 << MINORBITS)) {
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev) unnamed_dev_start = dev;
    spin_unlock(&unnamed_dev_lock);
    return -EMFILE;
  }
  *p = MKDEV(0, dev);
  return 0;
}

void free_anon_bdev(dev_t dev) {
  int slot = (int)MINOR(dev);
  spin_lock(&unnamed_dev_lock);
  ida_remove(&unnamed_dev_ida, slot);
  if (slot < unnamed_dev_start) unnamed_dev_start = slot;
  spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(struct super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

void kill_anon_super(struct super_block *sb) {
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb) {
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}

// ---- Mount routines ------------------------------------------------------------------------------

namespace {

// Fills a new instance; on failure the instance is shut down again (never born, never seen).
struct dentry *fill_new(struct super_block *s, int flags, void *data, fill_super_t fill_super) {
  int error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
  if (error) {
    deactivate_locked_super(s);
    return ERR_PTR(error);
  }
  s->s_flags |= MS_ACTIVE;
  return dget(s->s_root);
}

int compare_single(struct super_block *, void *) { return 1; }

int ns_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

int ns_set_super(struct super_block *sb, void *data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

}  // namespace

struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data, fill_super_t fill_super) {
  struct super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_PTR(PTR_ERR(s));
  return fill_new(s, flags, data, fill_super);
}

struct dentry *mount_single(struct file_system_type *type, int flags, void *data, fill_super_t fill_super) {
  struct super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_PTR(PTR_ERR(s));
  if (!s->s_root) return fill_new(s, flags, data, fill_super);
  // A second mount of the one instance takes its flags and options as a remount would; a
  // refused remount leaves the instance as it was and the mount goes ahead.
  (void)do_remount_sb(s, flags, data, 0);
  return dget(s->s_root);
}

struct dentry *mount_ns(struct file_system_type *type, int flags, void *data, void *ns,
                        struct user_namespace *user_ns, fill_super_t fill_super) {
  if (!(flags & MS_KERNMOUNT) && !ns_capable(user_ns, CAP_SYS_ADMIN)) return ERR_PTR(-EPERM);
  struct super_block *s = sget_userns(type, ns_test_super, ns_set_super, flags, user_ns, ns);
  if (IS_ERR(s)) return ERR_PTR(PTR_ERR(s));
  if (!s->s_root) return fill_new(s, flags, data, fill_super);
  return dget(s->s_root);
}

struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data) {
  struct dentry *root = type->mount(type, flags, name, data);
  if (IS_ERR(root)) return root;
  struct super_block *sb = root->d_sb;
  sb->s_flags |= MS_BORN;
  if (!sb->s_bdi) warn_slowpath_null("fs/super.cpp", 1184);
  // Only a warning: the value is the file system's, and a negative one limits nothing here.
  if (sb->s_maxbytes < 0)
    warn_slowpath_fmt("fs/super.cpp", 1197, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
                      (long long)sb->s_maxbytes);
  up_write(&sb->s_umount);
  return root;
}

// ---- Block-device instances ---------------------------------------------------------------------

namespace {

int set_bdev_super(struct super_block *s, void *data) {
  auto *bdev = static_cast<struct block_device *>(data);
  s->s_bdev = bdev;
  s->s_dev = bdev->bd_dev;
  s->s_bdi = blk_get_backing_dev_info(bdev);
  return 0;
}

int test_bdev_super(struct super_block *s, void *data) { return (void *)s->s_bdev == data; }

}  // namespace

struct dentry *mount_bdev(struct file_system_type *type, int flags, const char *dev_name, void *data,
                          fill_super_t fill_super) {
  fmode_t mode = FM_READ | FMODE_EXCL;
  if (!(flags & MS_RDONLY)) mode |= FM_WRITE;
  struct block_device *bdev = blkdev_get_by_path(dev_name, mode, type);
  if (IS_ERR(bdev)) return ERR_PTR(PTR_ERR(bdev));

  // A device frozen through the block layer gets no new instance until it is thawed.
  int error;
  struct super_block *s;
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (bdev->bd_fsfreeze_count > 0) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    error = -EBUSY;
    goto error_bdev;
  }
  s = sget(type, test_bdev_super, set_bdev_super, flags | MS_NOSEC, bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  if (IS_ERR(s)) {
    error = (int)PTR_ERR(s);
    goto error_bdev;  // our open of the device is still held: close it
  }

  if (s->s_root) {
    if ((flags ^ (int)s->s_flags) & MS_RDONLY) {
      deactivate_locked_super(s);
      error = -EBUSY;
      goto error_bdev;  // the instance keeps its own open; this one is ours to close
    }
    // The instance holds the device open already. s_umount is dropped around the close: the
    // last close may need to sync the device, which takes s_umount through get_super.
    up_write(&s->s_umount);
    blkdev_put(bdev, mode);
    down_write(&s->s_umount);
  } else {
    s->s_mode = mode;
    snprintf(s->s_id, sizeof(s->s_id), "%pg", bdev);
    s->s_blocksize = bdev->bd_block_size;
    s->s_blocksize_bits = (unsigned char)(bdev->bd_block_size ? __builtin_ctz(bdev->bd_block_size) : 0);
    error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (error) {
      deactivate_locked_super(s);  // kill_block_super closes the device
      return ERR_PTR(error);
    }
    s->s_flags |= MS_ACTIVE;
    bdev->bd_super = s;
  }
  return dget(s->s_root);

error_bdev:
  blkdev_put(bdev, mode);
  return ERR_PTR(error);
}

void kill_block_super(struct super_block *sb) {
  struct block_device *bdev = sb->s_bdev;
  fmode_t mode = sb->s_mode;
  bdev->bd_super = nullptr;
  generic_shutdown_super(sb);
  sync_blockdev(bdev);
  if (!(mode & FMODE_EXCL)) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_null("fs/super.cpp", 1103);
    }
  }
  blkdev_put(bdev, mode | FMODE_EXCL);
}

// ---- Lookups and iterators ----------------------------------------------------------------------

void drop_super(struct super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

namespace {

// The live, born instance matching `match` with s_umount read-held and a passive reference.
template <typename Match> struct super_block *find_super_read(Match match) {
  struct super_block *sb;
  spin_lock(&sb_lock);
rescan:
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (hlist_unhashed(&sb->s_instances) || !match(sb)) continue;
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & MS_BORN)) return sb;
    up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    __put_super(sb);
    goto rescan;
  }
  spin_unlock(&sb_lock);
  return nullptr;
}

}  // namespace

struct super_block *get_super(struct block_device *bdev) {
  if (!bdev) return nullptr;
  return find_super_read([bdev](struct super_block *sb) { return sb->s_bdev == bdev; });
}

struct super_block *user_get_super(dev_t dev) {
  return find_super_read([dev](struct super_block *sb) { return sb->s_dev == dev; });
}

struct super_block *get_super_thawed(struct block_device *bdev) {
  for (;;) {
    struct super_block *s = get_super(bdev);
    if (!s || s->s_writers.frozen == SB_UNFROZEN) return s;
    up_read(&s->s_umount);
    DEFINE_WAIT(wait);
    for (;;) {
      prepare_to_wait(&s->s_writers.wait_unfrozen, &wait, TASK_UNINTERRUPTIBLE);
      if (READ_ONCE(s->s_writers.frozen) == SB_UNFROZEN) break;
      schedule();
    }
    finish_wait(&s->s_writers.wait_unfrozen, &wait);
    put_super(s);
  }
}

struct super_block *get_active_super(struct block_device *bdev) {
  if (!bdev) return nullptr;
  struct super_block *sb;
restart:
  spin_lock(&sb_lock);
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (hlist_unhashed(&sb->s_instances)) continue;
    if (sb->s_bdev == bdev) {
      if (!grab_super(sb)) goto restart;
      up_write(&sb->s_umount);
      return sb;
    }
  }
  spin_unlock(&sb_lock);
  return nullptr;
}

// One step of the iterators: f on sb if it is set up, with s_umount read-held and sb_lock dropped
// meanwhile (a passive reference keeps sb). The previous instance is let go only now: its link
// got the walk here. *prev becomes sb.
static void visit_super(struct super_block *sb, void (*f)(struct super_block *, void *), void *arg,
                        struct super_block **prev) VX_REQUIRES(sb_lock) {
  sb->s_count++;
  spin_unlock(&sb_lock);
  down_read(&sb->s_umount);
  if (sb->s_root && (sb->s_flags & MS_BORN)) f(sb, arg);
  up_read(&sb->s_umount);
  spin_lock(&sb_lock);
  if (*prev) __put_super(*prev);
  *prev = sb;
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg) {
  struct super_block *sb, *p = nullptr;
  spin_lock(&sb_lock);
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (!hlist_unhashed(&sb->s_instances)) visit_super(sb, f, arg, &p);
  }
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
}

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg) {
  struct super_block *sb, *p = nullptr;
  spin_lock(&sb_lock);
  hlist_for_each_entry(sb, &type->fs_supers, s_instances) visit_super(sb, f, arg, &p);
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
}

// ---- The shrinker -------------------------------------------------------------------------------

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc) {
  struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
  unsigned long total = 0;
  if (sb->s_op->nr_cached_objects) total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
  total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
  total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
  return vfs_pressure_ratio(total);
}

unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc) {
  struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
  // Pruning may enter the file system, which this allocation may not; and a shrinker never
  // waits for an instance being set up or torn down.
  if (!(sc->gfp_mask & __GFP_FS)) return SHRINK_STOP;
  if (!trylock_super(sb)) return SHRINK_STOP;

  unsigned long fs_objects = 0;
  if (sb->s_op->nr_cached_objects) fs_objects = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
  unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
  unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
  unsigned long total = dentries + inodes + fs_objects + 1;

  // Scan in proportion; dentries first, as they pin inodes.
  unsigned long n = sc->nr_to_scan;
  dentries = mult_frac(n, dentries, total);
  inodes = mult_frac(n, inodes, total);
  fs_objects = mult_frac(n, fs_objects, total);
  sc->nr_to_scan = dentries + 1;
  long freed = prune_dcache_sb(sb, sc);
  sc->nr_to_scan = inodes + 1;
  freed += prune_icache_sb(sb, sc);
  if (fs_objects) {
    sc->nr_to_scan = fs_objects + 1;
    freed += sb->s_op->free_cached_objects(sb, sc);
  }
  up_read(&sb->s_umount);
  return (unsigned long)freed;
}

// ---- Freeze levels ------------------------------------------------------------------------------

int __sb_start_write(struct super_block *sb, int level, bool wait) {
  struct percpu_rw_semaphore *sem = &sb->s_writers.rw_sem[level - 1];
  if (wait) {
    percpu_down_read(sem);
    return 1;
  }
  return percpu_down_read_trylock(sem);
}

void __sb_end_write(struct super_block *sb, int level) { percpu_up_read(&sb->s_writers.rw_sem[level - 1]); }

// ---- Boot ---------------------------------------------------------------------------------------

