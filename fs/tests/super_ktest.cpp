// Super blocks on the running system, through test types mounted by mount_nodev, mount_single
// and a fill that fails: anonymous device numbers, the single instance, the permission check,
// what a failed fill leaves behind, shutdown's messages, the shrinker's arithmetic and the
// freeze levels; and sysfs(2) from user mode over the registry.
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/genhd.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/list_lru.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "fs/internal.h"
#include "fs/standin_super.h"
#include "log_scan.h"
#include "user_mode.h"
#include "wait_until.h"

namespace {

// What the test types' operations saw.
struct {
  long nr_cached;       // what nr_cached_objects reports
  long freed_asked;     // free_cached_objects' scan count (-1: not called)
  int put_supers;
  int sets;             // calls of the counting set callback
  int remounts;         // remount_fs calls
  int remount_flags;    // the flags of the last one
} seen;

long test_nr_cached(struct super_block *, struct shrink_control *) { return seen.nr_cached; }
long test_free_cached(struct super_block *, struct shrink_control *sc) {
  seen.freed_asked = (long)sc->nr_to_scan;
  return 0;
}
void test_put_super(struct super_block *) { seen.put_supers++; }
int test_remount(struct super_block *, int *flags, char *) {
  seen.remounts++;
  seen.remount_flags = *flags;
  return 0;
}

constinit const struct super_operations test_sops = {
    .put_super = test_put_super,
    .remount_fs = test_remount,
    .nr_cached_objects = test_nr_cached,
    .free_cached_objects = test_free_cached,
};

struct dentry *lookup_none(struct inode *, struct dentry *, unsigned int) { return nullptr; }
constinit const struct inode_operations dir_iops = {.lookup = lookup_none};

// A root directory, and the maximum size the data asks for (null: the default).
int fill_ok(struct super_block *sb, void *data, int) {
  sb->s_op = &test_sops;
  if (data) sb->s_maxbytes = *static_cast<loff_t *>(data);
  struct inode *dir = new_inode(sb);
  if (!dir) return -ENOMEM;
  dir->i_ino = 1;
  dir->i_mode = S_IFDIR | 0755;
  dir->i_op = &dir_iops;
  sb->s_root = d_make_root(dir);
  return sb->s_root ? 0 : -ENOMEM;
}

// Fails after the instance is listed; meanwhile lets an iterator run into it (see below).
struct completion *fill_fail_gate;
int fill_fail(struct super_block *, void *, int) {
  if (fill_fail_gate) wait_for_completion(fill_fail_gate);
  return -EIO;
}

struct dentry *nodev_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, fill_ok);
}
struct dentry *single_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_single(t, flags, data, fill_ok);
}
struct dentry *failing_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, fill_fail);
}

struct dentry *ns_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_ns(t, flags, nullptr, data, &init_user_ns, fill_ok);
}
struct file_system_type ns_type = {.name = "vxns", .mount = ns_mount, .kill_sb = kill_anon_super};
struct file_system_type nodev_type = {.name = "vxsuper", .mount = nodev_mount, .kill_sb = kill_anon_super};
struct file_system_type single_type = {.name = "vxsingle", .mount = single_mount, .kill_sb = kill_anon_super};
struct file_system_type failing_type = {.name = "vxfail", .mount = failing_mount, .kill_sb = kill_anon_super};

void umount(struct dentry *root) {
  struct super_block *sb = root->d_sb;
  dput(root);
  deactivate_super(sb);
}

// Records of shut-down instances are freed by a work item after a grace period: done by now.
void settle_frees() {
  rcu_barrier_sched();
  flush_scheduled_work();
}

bool type_has_instances(struct file_system_type *t) {
  spin_lock(&sb_lock);
  bool any = !hlist_empty(&t->fs_supers);
  spin_unlock(&sb_lock);
  return any;
}

KTEST_LATE(super, anonymous_minors_lowest_free_and_capped) {
  struct dentry *a = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  struct dentry *b = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
  // Lowest free first (the boot's internal mounts, rootfs first, hold the lowest minors).
  dev_t first = a->d_sb->s_dev;
  KEXPECT_TRUE(MAJOR(first) == 0 && MINOR(first) > 0);
  KEXPECT_EQ(first + 1, b->d_sb->s_dev);
  KEXPECT_TRUE((a->d_sb->s_flags & (MS_BORN | MS_ACTIVE)) == (MS_BORN | MS_ACTIVE));
  KEXPECT_EQ(0, strcmp(a->d_sb->s_id, "vxsuper"));
  umount(a);
  struct dentry *c = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(c));
  KEXPECT_EQ(first, c->d_sb->s_dev);

  // Every minor below the hint is taken: with the hint at the last minor, that one is handed
  // out, and the next would be 2^20, which is refused and given back.
  spin_lock(&unnamed_dev_lock);
  int saved = unnamed_dev_start;
  unnamed_dev_start = (1 << MINORBITS) - 1;
  spin_unlock(&unnamed_dev_lock);
  dev_t last = 0, none = 0;
  KEXPECT_EQ(0, get_anon_bdev(&last));
  KEXPECT_EQ(MKDEV(0, (1 << MINORBITS) - 1), last);
  KEXPECT_EQ(-EMFILE, get_anon_bdev(&none));
  KEXPECT_EQ(-EMFILE, get_anon_bdev(&none));  // and stays refused, leaking nothing
  KEXPECT_EQ(0u, none);
  free_anon_bdev(last);
  spin_lock(&unnamed_dev_lock);
  unnamed_dev_start = saved;
  spin_unlock(&unnamed_dev_lock);

  umount(b);
  umount(c);
  KEXPECT_TRUE(!type_has_instances(&nodev_type));
  settle_frees();
}

int count_set(struct super_block *s, void *) {
  seen.sets++;
  return set_anon_super(s, nullptr);
}

KTEST_LATE(super, single_instance_and_the_mount_permission) {
  int before = seen.remounts;
  struct dentry *a = mount_fs(&single_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(a));
  struct dentry *b = mount_fs(&single_type, MS_KERNMOUNT | MS_RDONLY | MS_SYNCHRONOUS, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(b));
  KEXPECT_TRUE(a == b);
  KEXPECT_EQ(2, atomic_read(&a->d_sb->s_active));
  KEXPECT_EQ(MS_KERNMOUNT | MS_RDONLY | MS_SYNCHRONOUS, seen.remount_flags);
  KEXPECT_EQ(before + 1, seen.remounts);  // the first mount filled, only the second remounted
  KEXPECT_EQ((unsigned long)(MS_RDONLY | MS_SYNCHRONOUS), a->d_sb->s_flags & (MS_RDONLY | MS_SYNCHRONOUS));
  umount(b);
  KEXPECT_EQ(1, atomic_read(&a->d_sb->s_active));
  umount(a);
  KEXPECT_TRUE(!type_has_instances(&single_type));

  // One instance per namespace object: the same object finds it, another makes its own.
  static int ns1, ns2;
  struct dentry *n1 = mount_fs(&ns_type, MS_KERNMOUNT, "none", &ns1);
  struct dentry *n1b = mount_fs(&ns_type, MS_KERNMOUNT, "none", &ns1);
  struct dentry *n2 = mount_fs(&ns_type, MS_KERNMOUNT, "none", &ns2);
  KASSERT_TRUE(!IS_ERR(n1) && !IS_ERR(n1b) && !IS_ERR(n2));
  KEXPECT_TRUE(n1 == n1b);
  KEXPECT_TRUE(n1 != n2);
  KEXPECT_TRUE(n1->d_sb->s_fs_info == &ns1);
  // Found by its device number while live.
  struct super_block *found = user_get_super(n2->d_sb->s_dev);
  KEXPECT_TRUE(found == n2->d_sb);
  if (found) drop_super(found);
  dev_t n2_dev = n2->d_sb->s_dev;
  umount(n1b);
  umount(n1);
  umount(n2);
  KEXPECT_TRUE(user_get_super(n2_dev) == nullptr);
  KEXPECT_TRUE(!type_has_instances(&ns_type));

  // A user mount needs CAP_SYS_ADMIN: refused before a record is prepared or set.
  struct cred *weak = prepare_creds();
  KASSERT_TRUE(weak != nullptr);
  weak->cap_effective.cap[0] = weak->cap_effective.cap[1] = 0;
  const struct cred *old = override_creds(weak);
  seen.sets = 0;
  struct super_block *s = sget(&nodev_type, nullptr, count_set, 0, nullptr);
  struct super_block *k = sget(&nodev_type, nullptr, count_set, MS_KERNMOUNT, nullptr);
  revert_creds(old);
  put_cred(weak);
  KEXPECT_EQ((long)-EPERM, (long)s);
  KASSERT_TRUE(!IS_ERR(k));
  KEXPECT_EQ(1, seen.sets);  // only the kernel mount's
  KEXPECT_EQ(1, atomic_read(&k->s_active));
  // Unfilled, it goes with its active reference (s_umount is still held from sget).
  deactivate_locked_super(k);
  KEXPECT_TRUE(!type_has_instances(&nodev_type));
  settle_frees();
}

struct iter_record {
  struct file_system_type *wanted;
  int wanted_seen;
  int total;
};
void record_super(struct super_block *sb, void *arg) {
  auto *r = static_cast<iter_record *>(arg);
  r->total++;
  if (sb->s_type == r->wanted) r->wanted_seen++;
}

struct iterate_job {
  struct completion started, done;
  iter_record rec;
};
int iterate_thread(void *arg) {
  auto *job = static_cast<iterate_job *>(arg);
  complete(&job->started);
  iterate_supers(record_super, &job->rec);
  complete(&job->done);
  return 0;
}

bool rwsem_has_waiters(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  bool any = !list_empty(&sem->wait_list);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return any;
}

// The instance sget listed for the failing mount, while it waits in its fill.
struct super_block *failing_instance() {
  spin_lock(&sb_lock);
  struct super_block *s = hlist_empty(&failing_type.fs_supers)
                              ? nullptr
                              : hlist_entry(failing_type.fs_supers.first, struct super_block, s_instances);
  spin_unlock(&sb_lock);
  return s;
}

struct fail_job {
  struct completion done;
  struct dentry *result;
};
int failing_mount_thread(void *arg) {
  auto *job = static_cast<fail_job *>(arg);
  job->result = mount_fs(&failing_type, MS_KERNMOUNT, "none", nullptr);
  complete(&job->done);
  return 0;
}

KTEST_LATE(super, failed_fill_is_never_born_nor_seen) {
  struct dentry *live = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(live));
  struct completion gate;
  init_completion(&gate);
  fill_fail_gate = &gate;

  // The failing mount stops in its fill with the instance listed and s_umount write-held; an
  // iterator started then waits for it, and must skip it once the fill has failed.
  static fail_job fj;
  init_completion(&fj.done);
  struct task_struct *m = kthread_run(failing_mount_thread, &fj, "vxfailmount");
  KASSERT_TRUE(!IS_ERR(m));
  KEXPECT_WITHIN(2000, failing_instance() != nullptr);
  struct super_block *dying = failing_instance();
  KASSERT_TRUE(dying != nullptr);
  KEXPECT_TRUE(!(dying->s_flags & MS_BORN));
  static iterate_job ij;
  init_completion(&ij.started);
  init_completion(&ij.done);
  ij.rec = {&failing_type, 0, 0};
  struct task_struct *it = kthread_run(iterate_thread, &ij, "vxiterate");
  KASSERT_TRUE(!IS_ERR(it));
  wait_for_completion(&ij.started);
  // The iterator has reached the instance and waits for its s_umount.
  KEXPECT_WITHIN(2000, rwsem_has_waiters(&dying->s_umount));
  complete(&gate);
  wait_for_completion(&fj.done);
  wait_for_completion(&ij.done);
  fill_fail_gate = nullptr;

  KEXPECT_EQ((long)-EIO, (long)fj.result);
  KEXPECT_TRUE(!type_has_instances(&failing_type));
  KEXPECT_EQ(0, ij.rec.wanted_seen);
  KEXPECT_TRUE(ij.rec.total >= 1);  // the live instance was visited

  // iterate_supers_type over the live type sees exactly its one instance.
  iter_record r = {&nodev_type, 0, 0};
  iterate_supers_type(&nodev_type, record_super, &r);
  KEXPECT_EQ(1, r.total);
  KEXPECT_EQ(1, r.wanted_seen);
  umount(live);
  r = {&nodev_type, 0, 0};
  iterate_supers_type(&nodev_type, record_super, &r);
  KEXPECT_EQ(0, r.total);
  settle_frees();
}

KTEST_LATE(super, shutdown_messages) {
  // A negative maximum size is only reported.
  loff_t negative = -1;
  u64 from = log_seq_now();
  struct dentry *root = mount_fs(&nodev_type, MS_KERNMOUNT, "none", &negative);
  KASSERT_TRUE(!IS_ERR(root));
  KEXPECT_TRUE(log_has(from, "vxsuper set sb->s_maxbytes to negative value (-1)"));
  umount(root);

  // An inode still held at the kill is reported and left to its holder; the kill completes.
  root = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(root));
  struct super_block *sb = root->d_sb;
  struct inode *held = igrab(root->d_inode);
  KASSERT_TRUE(held != nullptr);
  spin_lock(&sb_lock);
  sb->s_count++;  // keep the record to give the inode back afterwards
  spin_unlock(&sb_lock);
  int put_supers = seen.put_supers;
  from = log_seq_now();
  umount(root);
  KEXPECT_EQ(1, log_count(from, "VFS: Busy inodes after unmount of vxsuper. Self-destruct in 5 seconds.  Have a nice day..."));
  KEXPECT_EQ(put_supers + 1, seen.put_supers);
  KEXPECT_TRUE(!(sb->s_flags & MS_ACTIVE));
  KEXPECT_TRUE(!type_has_instances(&nodev_type));
  iput(held);
  spin_lock(&sb->s_inode_list_lock);
  KEXPECT_TRUE(list_empty(&sb->s_inodes));
  spin_unlock(&sb->s_inode_list_lock);
  down_read(&sb->s_umount);
  drop_super(sb);

  // A clean unmount says nothing.
  root = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(root));
  from = log_seq_now();
  umount(root);
  KEXPECT_EQ(0, log_count(from, "Busy inodes"));
  settle_frees();
}

KTEST_LATE(super, shrinker_counts_scaled_and_scans_in_proportion) {
  struct dentry *root = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(root));
  struct super_block *sb = root->d_sb;
  // Entries standing in for unused dentries and inodes on the instance's LRUs.
  constexpr int kDentries = 300, kInodes = 200;
  auto *items = static_cast<struct list_head *>(kcalloc(kDentries + kInodes, sizeof(struct list_head), GFP_KERNEL));
  KASSERT_TRUE(items != nullptr);
  for (int i = 0; i < kDentries + kInodes; i++) {
    INIT_LIST_HEAD(&items[i]);
    list_lru_add(i < kDentries ? &sb->s_dentry_lru : &sb->s_inode_lru, &items[i]);
  }
  struct shrink_control sc = {.gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0, .memcg = nullptr};
  int saved = sysctl_vfs_cache_pressure;
  struct {
    int pressure;
    long fs_objects;
    bool lrus;
    unsigned long want;
  } cases[] = {
      {100, 0, true, 500},
      {250, 0, true, 1250},
      {50, 7, false, 3},
      {0, 7, true, 0},
  };
  for (const auto &c : cases) {
    if (!c.lrus)
      for (int i = 0; i < kDentries + kInodes; i++)
        list_lru_del(i < kDentries ? &sb->s_dentry_lru : &sb->s_inode_lru, &items[i]);
    sysctl_vfs_cache_pressure = c.pressure;
    seen.nr_cached = c.fs_objects;
    KEXPECT_EQ(c.want, super_cache_count(&sb->s_shrink, &sc));
    if (!c.lrus)
      for (int i = 0; i < kDentries + kInodes; i++)
        list_lru_add(i < kDentries ? &sb->s_dentry_lru : &sb->s_inode_lru, &items[i]);
  }
  sysctl_vfs_cache_pressure = saved;
  for (int i = 0; i < kDentries + kInodes; i++)
    list_lru_del(i < kDentries ? &sb->s_dentry_lru : &sb->s_inode_lru, &items[i]);
  kfree(items);

  // Nothing cached: the file system is not asked.
  seen.nr_cached = 0;
  seen.freed_asked = -1;
  sc.nr_to_scan = 128;
  KEXPECT_EQ(0ul, super_cache_scan(&sb->s_shrink, &sc));
  KEXPECT_EQ(-1l, seen.freed_asked);
  // 9 fs objects of 10 (the +1): share 128 * 9 / 10 = 115, asked for 116.
  seen.nr_cached = 9;
  sc.nr_to_scan = 128;
  super_cache_scan(&sb->s_shrink, &sc);
  KEXPECT_EQ(116l, seen.freed_asked);
  seen.nr_cached = 0;

  // An unused dentry on the instance's LRU, used once.
  struct dentry *x = d_alloc_name(root, "x");
  KASSERT_TRUE(x != nullptr);
  d_add(x, nullptr);
  dput(x);
  // It stops without entering the file system or the dentry cache: an allocation that may not,
  // or an instance whose s_umount someone holds for writing.
  sc.gfp_mask = GFP_KERNEL & ~__GFP_FS;
  KEXPECT_EQ(SHRINK_STOP, super_cache_scan(&sb->s_shrink, &sc));
  sc.gfp_mask = GFP_KERNEL;
  down_write(&sb->s_umount);
  KEXPECT_EQ(SHRINK_STOP, super_cache_scan(&sb->s_shrink, &sc));
  up_write(&sb->s_umount);
  KEXPECT_TRUE(READ_ONCE(x->d_flags) & DF_REFERENCED);
  // The dentries' share reaches it: a second chance first, then it is freed.
  sc.nr_to_scan = 128;
  KEXPECT_EQ(0ul, super_cache_scan(&sb->s_shrink, &sc));
  KEXPECT_EQ(0u, READ_ONCE(x->d_flags) & DF_REFERENCED);
  KEXPECT_EQ(1ul, list_lru_count_node(&sb->s_dentry_lru, 0));
  sc.nr_to_scan = 128;
  KEXPECT_EQ(1ul, super_cache_scan(&sb->s_shrink, &sc));
  KEXPECT_EQ(0ul, list_lru_count_node(&sb->s_dentry_lru, 0));
  umount(root);
  settle_frees();
}

KTEST_LATE(super, freeze_levels_entered_and_refused) {
  struct dentry *root = mount_fs(&nodev_type, MS_KERNMOUNT, "none", nullptr);
  KASSERT_TRUE(!IS_ERR(root));
  struct super_block *sb = root->d_sb;
  KEXPECT_EQ(1, __sb_start_write(sb, SB_FREEZE_WRITE, false));
  __sb_end_write(sb, SB_FREEZE_WRITE);
  // A freezer on level 1 keeps non-waiting writers out of that level only.
  percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
  KEXPECT_EQ(0, __sb_start_write(sb, SB_FREEZE_WRITE, false));
  KEXPECT_EQ(1, __sb_start_write(sb, SB_FREEZE_PAGEFAULT, false));
  __sb_end_write(sb, SB_FREEZE_PAGEFAULT);
  percpu_up_write(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
  sb_start_intwrite(sb);
  KEXPECT_EQ(1, __sb_start_write(sb, SB_FREEZE_WRITE, false));
  __sb_end_write(sb, SB_FREEZE_WRITE);
  sb_end_intwrite(sb);
  umount(root);
  settle_frees();
}

// ---- Block-device instances ---------------------------------------------------------------------

struct dentry *bdev_mount(struct file_system_type *t, int flags, const char *dev_name, void *data) {
  return mount_bdev(t, flags, dev_name, data, fill_ok);
}
struct dentry *bdev_failing_mount(struct file_system_type *t, int flags, const char *dev_name, void *data) {
  return mount_bdev(t, flags, dev_name, data, fill_fail);
}
struct file_system_type bdev_type = {
    .name = "vxblock", .fs_flags = FS_REQUIRES_DEV, .mount = bdev_mount, .kill_sb = kill_block_super};
struct file_system_type bdev_failing_type = {
    .name = "vxblockfail", .fs_flags = FS_REQUIRES_DEV, .mount = bdev_failing_mount, .kill_sb = kill_block_super};

KTEST_LATE(super, block_device_instances_close_what_they_open) {
  static struct gendisk disk = {"vxb"};
  static struct hd_struct part = {1};
  static struct standin_bdev dev;
  memset(&dev, 0, sizeof(dev));
  dev.bdev.bd_dev = MKDEV(8, 1);
  dev.bdev.bd_block_size = 4096;
  dev.bdev.bd_disk = &disk;
  dev.bdev.bd_part = &part;
  mutex_init(&dev.bdev.bd_fsfreeze_mutex);
  standin_bdev_register("/dev/vxb1", &dev);

  struct dentry *a = mount_fs(&bdev_type, MS_KERNMOUNT, "/dev/vxb1", nullptr);
  KASSERT_TRUE(!IS_ERR(a));
  struct super_block *sb = a->d_sb;
  KEXPECT_EQ(0, strcmp(sb->s_id, "vxb1"));
  KEXPECT_EQ(MKDEV(8, 1), sb->s_dev);
  KEXPECT_EQ(4096ul, sb->s_blocksize);
  KEXPECT_EQ(12, (int)sb->s_blocksize_bits);
  KEXPECT_TRUE(sb->s_flags & MS_NOSEC);
  KEXPECT_EQ((fmode_t)(FM_READ | FM_WRITE | FMODE_EXCL), sb->s_mode);
  KEXPECT_TRUE(dev.bdev.bd_super == sb);
  KEXPECT_EQ(1, dev.opens);

  // The same device again: the same instance, and the second open is closed at once.
  struct dentry *b = mount_fs(&bdev_type, MS_KERNMOUNT, "/dev/vxb1", nullptr);
  KEXPECT_TRUE(a == b);
  KEXPECT_EQ(1, dev.opens);
  KEXPECT_TRUE(get_super(&dev.bdev) == sb);
  drop_super(sb);

  // Refusals close the device they opened: another read-only state, a refused instance
  // look-up, a device frozen through the block layer.
  KEXPECT_EQ((long)-EBUSY, (long)mount_fs(&bdev_type, MS_KERNMOUNT | MS_RDONLY, "/dev/vxb1", nullptr));
  KEXPECT_EQ(1, dev.opens);
  KEXPECT_EQ(1, dev.holders);
  struct cred *weak = prepare_creds();
  KASSERT_TRUE(weak != nullptr);
  weak->cap_effective.cap[0] = weak->cap_effective.cap[1] = 0;
  const struct cred *old = override_creds(weak);
  struct dentry *refused = mount_fs(&bdev_type, 0, "/dev/vxb1", nullptr);
  revert_creds(old);
  put_cred(weak);
  KEXPECT_EQ((long)-EPERM, (long)refused);
  KEXPECT_EQ(1, dev.opens);
  KEXPECT_EQ(1, dev.holders);
  dev.bdev.bd_fsfreeze_count = 1;
  KEXPECT_EQ((long)-EBUSY, (long)mount_fs(&bdev_type, MS_KERNMOUNT, "/dev/vxb1", nullptr));
  dev.bdev.bd_fsfreeze_count = 0;
  KEXPECT_EQ(1, dev.opens);
  KEXPECT_EQ(2, atomic_read(&sb->s_active));

  umount(b);
  umount(a);
  KEXPECT_EQ(0, dev.opens);
  KEXPECT_TRUE(dev.holder == nullptr);
  KEXPECT_TRUE(dev.bdev.bd_super == nullptr);
  KEXPECT_TRUE(get_super(&dev.bdev) == nullptr);

  // A failed fill is closed by the kill callback; another holder can claim the device after.
  KEXPECT_EQ((long)-EIO, (long)mount_fs(&bdev_failing_type, MS_KERNMOUNT, "/dev/vxb1", nullptr));
  KEXPECT_EQ(0, dev.opens);
  int other;
  struct block_device *claimed = blkdev_get_by_path("/dev/vxb1", FM_READ | FMODE_EXCL, &other);
  KEXPECT_TRUE(claimed == &dev.bdev);
  if (!IS_ERR(claimed)) blkdev_put(claimed, FM_READ | FMODE_EXCL);
  KEXPECT_EQ((long)-ENODEV, (long)mount_fs(&bdev_type, MS_KERNMOUNT, "/dev/none", nullptr));
  standin_bdev_register("/dev/vxb1", nullptr);
  settle_frees();
}

// ---- sysfs(2) from user mode --------------------------------------------------------------------

using namespace ktest_user;

// s0 = USER_DATA holding "vxsuper"; then option 1 on it (s1 = v0, s2 = a3), option 3 (s3),
// option 2 with index = count into USER_DATA + 64 (s4 = v0, s5 = a3), option 2 with index 0 into
// the unmapped address 0x10 (s6), and options 0 and 4 (s7, fp).
USER_SNIPPET(sysfssnip, calls,
             "\tlui $16, 0x40\n\tori $16, $16, 0x1000\n"
             "\tli $8, 0x75737876\n\tsw $8, 0($16)\n\tli $8, 0x00726570\n\tsw $8, 4($16)\n"
             "\tli $2, 4135\n\tli $4, 1\n\tmove $5, $16\n\tsyscall\n\tmove $17, $2\n\tmove $18, $7\n"
             "\tli $2, 4135\n\tli $4, 3\n\tsyscall\n\tmove $19, $2\n"
             "\tli $2, 4135\n\tli $4, 2\n\tmove $5, $19\n\taddiu $6, $16, 64\n\tsyscall\n\tmove $20, $2\n"
             "\tmove $21, $7\n"
             "\tli $2, 4135\n\tli $4, 2\n\tli $5, 0\n\tli $6, 0x10\n\tsyscall\n\tmove $22, $2\n"
             "\tli $2, 4135\n\tli $4, 0\n\tsyscall\n\tmove $23, $2\n"
             "\tli $2, 4135\n\tli $4, 4\n\tsyscall\n\tmove $30, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")
// Option 2 with the index in a0 into USER_DATA: s1 = v0, s2 = a3, s3/s4 = the first two words.
USER_SNIPPET(sysfssnip, name_at,
             "\tlui $16, 0x40\n\tori $16, $16, 0x1000\n\tmove $5, $4\n"
             "\tli $2, 4135\n\tli $4, 2\n\tmove $6, $16\n\tsyscall\n\tmove $17, $2\n\tmove $18, $7\n"
             "\tlw $19, 0($16)\n\tlw $20, 4($16)\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(super, sysfs_from_user_mode) {
  KASSERT_EQ(0, register_filesystem(&nodev_type));
  user_program p = calls.program();
  p.real_syscalls = true;
  user_result r = run_user(p);
  KASSERT_TRUE(r.by_syscall);
  u32 count = r.regs[19];
  KEXPECT_TRUE(count >= 1);
  KEXPECT_EQ(count - 1, r.regs[17]);  // registered last
  KEXPECT_EQ(0u, r.regs[18]);
  KEXPECT_EQ((u32)EINVAL, r.regs[20]);
  KEXPECT_EQ(1u, r.regs[21]);
  KEXPECT_EQ((u32)EFAULT, r.regs[22]);
  KEXPECT_EQ((u32)EINVAL, r.regs[23]);
  KEXPECT_EQ((u32)EINVAL, r.regs[30]);

  p = name_at.program();
  p.real_syscalls = true;
  p.a0 = count - 1;
  r = run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[17]);
  KEXPECT_EQ(0u, r.regs[18]);
  KEXPECT_EQ(0x75737876u, r.regs[19]);  // "vxsu"
  KEXPECT_EQ(0x00726570u, r.regs[20]);  // "per\0"

  KEXPECT_EQ(0, unregister_filesystem(&nodev_type));
  // Once gone, its name is not found.
  p = calls.program();
  p.real_syscalls = true;
  r = run_user(p);
  KEXPECT_EQ((u32)EINVAL, r.regs[17]);
  KEXPECT_EQ(1u, r.regs[18]);
  KEXPECT_EQ(count - 1, r.regs[19]);
}

}  // namespace
