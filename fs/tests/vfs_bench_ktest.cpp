// Benchmarks ("ktest=bench_vfs", make bench): the dentry and inode caches' hot paths in emulated
// instructions per operation, averaged over many runs in one boot. Each figure is taken twice:
// with CPU 1 idle, and with CPU 1 running the same operation on objects of its own (the shared
// hash locks and counters are what a second thread costs). Count runs at half the instruction
// rate and the measured stretch keeps CPU 0 busy, so two instructions per Count step.
#include <asm/mipsregs.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/list_lru.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "fs/tests/mount_fixture.h"

namespace {

constexpr u32 kRuns = 1000;

u32 insns_since(u32 count0) { return (read_c0_count() - count0) * 2; }

constinit const struct super_operations bench_sops = {};
struct dentry *lookup_none(struct inode *, struct dentry *, unsigned int) { return nullptr; }
constinit const struct inode_operations dir_iops = {.lookup = lookup_none};

// A super block with both LRUs and its inode lists, and a root directory.
struct bench_fs {
  struct super_block sb;
  struct dentry *root;
};

bool bench_fs_init(struct bench_fs *fs) {
  memset(fs, 0, sizeof(*fs));
  fs->sb.s_blocksize_bits = 10;
  fs->sb.s_blocksize = 1024;
  fs->sb.s_op = &bench_sops;
  fs->sb.s_flags = MS_ACTIVE;
  INIT_HLIST_BL_HEAD(&fs->sb.s_anon);
  spin_lock_init(&fs->sb.s_inode_list_lock);
  INIT_LIST_HEAD(&fs->sb.s_inodes);
  spin_lock_init(&fs->sb.s_inode_wblist_lock);
  INIT_LIST_HEAD(&fs->sb.s_inodes_wb);
  if (list_lru_init(&fs->sb.s_dentry_lru)) return false;
  if (list_lru_init(&fs->sb.s_inode_lru)) return false;
  // Writes and access-time updates enter the freeze levels.
  init_waitqueue_head(&fs->sb.s_writers.wait_unfrozen);
  for (auto &sem : fs->sb.s_writers.rw_sem)
    if (percpu_init_rwsem(&sem)) return false;
  struct inode *dir = new_inode(&fs->sb);
  if (!dir) return false;
  dir->i_mode = S_IFDIR | 0755;
  dir->i_op = &dir_iops;
  fs->root = d_make_root(dir);
  return fs->root != nullptr;
}

struct qstr name_under(const struct dentry *parent, const char *s) {
  struct qstr q;
  q.name = reinterpret_cast<const unsigned char *>(s);
  q.hash_len = hashlen_string(parent, s);
  return q;
}

u32 chain_of(u32 hash) { return hash >> (32 - d_hash_shift); }

// An operation measured on CPU 0 and, in the second round, repeated on CPU 1 meanwhile.
struct op {
  void (*run)(void *arg);
  void *arg;
};

struct other_cpu {
  struct op op;
  struct completion started, done;
  bool stop;
};

int other_cpu_loop(void *data) {
  auto *o = static_cast<other_cpu *>(data);
  complete(&o->started);
  while (!READ_ONCE(o->stop)) o->op.run(o->op.arg);
  complete(&o->done);
  ktest_park();
}

u32 per_op(const struct op &mine) {
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) mine.run(mine.arg);
  return insns_since(c0) / kRuns;
}

// The figure alone, then beside CPU 1 running `theirs`.
void measure(struct ktest_ctx *ctx, const char *what, const struct op &mine, const struct op &theirs) {
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  u32 alone = per_op(mine);
  static other_cpu o;
  o.op = theirs;
  o.stop = false;
  init_completion(&o.started);
  init_completion(&o.done);
  struct task_struct *k = kthread_create(other_cpu_loop, &o, "bench-vfs");
  KASSERT_TRUE(!IS_ERR(k));
  kthread_bind(k, 1);
  wake_up_process(k);
  wait_for_completion(&o.started);
  u32 beside = per_op(mine);
  WRITE_ONCE(o.stop, true);
  wait_for_completion(&o.done);
  (void)set_cpus_allowed_ptr(current, &saved);
  printk("ktest: bench %s %u instructions per operation, %u with CPU 1 doing the same\n", what, alone, beside);
}

// Lock-free lookup of one name, as the path walk does it: sample, validate.
struct lookup_arg {
  const struct dentry *parent;
  struct qstr name;
  struct dentry *expect;
  unsigned int misses;
};
void lookup_rcu(void *arg) {
  auto *l = static_cast<lookup_arg *>(arg);
  unsigned int seq;
  rcu_read_lock();
  struct dentry *d = __d_lookup_rcu(l->parent, &l->name, &seq);
  if (d != l->expect || read_seqcount_retry(&d->d_seq, seq)) l->misses++;
  rcu_read_unlock();
}

// A child allocated, hashed negative (as d_add with no inode does) and left unused on the LRU.
struct alloc_arg {
  struct dentry *parent;
  struct qstr names[kRuns];
  char text[kRuns][12];
  u32 next;
  unsigned int failures;
};
void alloc_hash_put(void *arg) {
  auto *a = static_cast<alloc_arg *>(arg);
  const struct qstr *name = &a->names[a->next++ % kRuns];
  struct dentry *d = d_alloc(a->parent, name);
  if (!d) {
    a->failures++;
    return;
  }
  d_instantiate(d, nullptr);
  d_rehash(d);
  dput(d);
}
void alloc_names(struct alloc_arg *a, struct dentry *parent, char tag) {
  a->parent = parent;
  a->next = 0;
  a->failures = 0;
  for (u32 i = 0; i < kRuns; i++) {
    snprintf(a->text[i], sizeof(a->text[i]), "%c%u", tag, i);
    a->names[i] = name_under(parent, a->text[i]);
  }
}
// Unhashes and frees every dentry the loop left on the LRU.
void drop_names(struct alloc_arg *a) {
  for (u32 i = 0; i < kRuns; i++) {
    struct dentry *d;
    while ((d = d_lookup(a->parent, &a->names[i])) != nullptr) {
      d_drop(d);
      dput(d);
    }
  }
}

// A cached inode found by number and its reference dropped again (back to the LRU).
struct iget_arg {
  struct super_block *sb;
  unsigned long ino;
  unsigned int misses;
};
void iget_iput(void *arg) {
  auto *g = static_cast<iget_arg *>(arg);
  struct inode *inode = iget_locked(g->sb, g->ino);
  if (!inode || (inode->i_state & IST_NEW)) {
    g->misses++;
    if (inode) {
      inode->i_mode = S_IFREG | 0644;
      unlock_new_inode(inode);
    }
  }
  iput(inode);
}

struct alloc_arg mine_alloc, their_alloc;

// A file on its own hand-built mount, for the time updates of reads and writes.
struct timed_file {
  struct inode *inode;
  struct dentry *dentry;
  struct vfsmount *mnt;
  struct file file;
  struct path path;
};
bool timed_file_init(struct timed_file *t, struct bench_fs *fs, int mnt_flags) {
  t->inode = new_inode(&fs->sb);
  if (!t->inode) return false;
  t->inode->i_mode = S_IFREG | 0644;
  t->dentry = d_alloc_pseudo(&fs->sb, nullptr);
  if (!t->dentry) return false;
  d_instantiate(t->dentry, t->inode);
  t->mnt = test_mount_wrap(fs->root, &fs->sb, mnt_flags);
  if (!t->mnt) return false;
  t->path = {t->mnt, t->dentry};
  memset(&t->file, 0, sizeof(t->file));
  t->file.f_path = t->path;
  t->file.f_inode = t->inode;
  return true;
}
void update_time_op(void *arg) { (void)file_update_time(&static_cast<timed_file *>(arg)->file); }
// The times left behind by the last granule: every call writes both (the clock is coarse, so
// running through granules is not enough to see one pass).
void stale_update_time_op(void *arg) {
  auto *t = static_cast<timed_file *>(arg);
  t->inode->i_mtime = t->inode->i_ctime = {-1, 0};  // before any "now", even at boot
  (void)file_update_time(&t->file);
}
void touch_atime_op(void *arg) { touch_atime(&static_cast<timed_file *>(arg)->path); }

}  // namespace

KTEST_ALONE(bench_vfs, dentry_lookup_without_locks) {
  static bench_fs fs;
  KASSERT_TRUE(bench_fs_init(&fs));
  // Chain of one: a name alone in its chain (nothing else is cached at this point of the boot).
  static lookup_arg one, theirs;
  struct dentry *a = d_alloc_name(fs.root, "a");
  KASSERT_TRUE(a != nullptr);
  d_rehash(a);
  one = {fs.root, name_under(fs.root, "a"), a, 0};
  theirs = one;
  measure(ctx, "lock-free dentry lookup, chain of 1:", {lookup_rcu, &one}, {lookup_rcu, &theirs});
  KEXPECT_EQ(0u, one.misses);

  // Chain of eight: seven more names of the same chain hashed after the one looked up, which
  // is therefore the last of the chain.
  static char text[8][12];
  struct dentry *chain[8];
  u32 want = 0;
  u32 found = 0;
  for (u32 i = 0; found < 8 && i < 8u << 20; i++) {
    snprintf(text[found], sizeof(text[found]), "c%u", i);
    struct qstr q = name_under(fs.root, text[found]);
    if (found == 0) want = chain_of(q.hash);
    if (chain_of(q.hash) != want) continue;
    chain[found] = d_alloc_name(fs.root, text[found]);
    KASSERT_TRUE(chain[found] != nullptr);
    d_rehash(chain[found]);
    found++;
  }
  KASSERT_EQ(8u, found);
  static lookup_arg deep;
  deep = {fs.root, name_under(fs.root, text[0]), chain[0], 0};
  theirs = deep;
  measure(ctx, "lock-free dentry lookup, chain of 8:", {lookup_rcu, &deep}, {lookup_rcu, &theirs});
  KEXPECT_EQ(0u, deep.misses);
  for (struct dentry *d : chain) {
    d_drop(d);
    dput(d);
  }
  d_drop(a);
  dput(a);
}

KTEST_ALONE(bench_vfs, dentry_alloc_hash_and_last_put) {
  static bench_fs fs;
  KASSERT_TRUE(bench_fs_init(&fs));
  alloc_names(&mine_alloc, fs.root, 'm');
  alloc_names(&their_alloc, fs.root, 't');
  measure(ctx, "d_alloc, hashing and last dput to the LRU:", {alloc_hash_put, &mine_alloc},
          {alloc_hash_put, &their_alloc});
  KEXPECT_EQ(0u, mine_alloc.failures);
  KEXPECT_EQ(0u, their_alloc.failures);
  drop_names(&mine_alloc);
  drop_names(&their_alloc);
}

KTEST_ALONE(bench_vfs, inode_lookup_hit_and_iput) {
  static bench_fs fs;
  KASSERT_TRUE(bench_fs_init(&fs));
  static iget_arg mine, theirs;
  mine = {&fs.sb, 10, 0};
  theirs = {&fs.sb, 11, 0};
  // Both inodes cached before the loops, so every lookup is a hit.
  iget_iput(&mine);
  iget_iput(&theirs);
  mine.misses = theirs.misses = 0;
  measure(ctx, "iget_locked hit and iput:", {iget_iput, &mine}, {iget_iput, &theirs});
  KEXPECT_EQ(0u, mine.misses);
  KEXPECT_EQ(0u, theirs.misses);
}

KTEST_ALONE(bench_vfs, file_times) {
  static bench_fs fs;
  KASSERT_TRUE(bench_fs_init(&fs));
  static timed_file mine, theirs;
  KASSERT_TRUE(timed_file_init(&mine, &fs, MNT_RELATIME) && timed_file_init(&theirs, &fs, MNT_RELATIME));
  timed_file *both[] = {&mine, &theirs};

  // Within one granule (a second): the times already read "now", nothing is written.
  fs.sb.s_time_gran = 1000000000;
  struct timespec now = current_fs_time(&fs.sb);
  for (timed_file *t : both) t->inode->i_mtime = t->inode->i_ctime = now;
  measure(ctx, "file_update_time within one granule:", {update_time_op, &mine}, {update_time_op, &theirs});
  KEXPECT_EQ(0u, mine.inode->i_state & IST_DIRTY_TIME);

  // Across a granule: both times are written and the inode dirtied (for metadata write-out, as
  // the file system is not lazy about times).
  measure(ctx, "file_update_time across a granule:", {stale_update_time_op, &mine},
          {stale_update_time_op, &theirs});
  KEXPECT_TRUE(mine.inode->i_state & IST_DIRTY_SYNC);

  // relatime: a read of a file whose access time is newest and under a day old writes nothing.
  now = current_fs_time(&fs.sb);
  for (timed_file *t : both) {
    t->inode->i_mtime = t->inode->i_ctime = {now.tv_sec - 100, 0};
    t->inode->i_atime = {now.tv_sec - 10, 0};
  }
  struct timespec atime = mine.inode->i_atime;
  measure(ctx, "touch_atime skipped by relatime:", {touch_atime_op, &mine}, {touch_atime_op, &theirs});
  KEXPECT_EQ(atime.tv_sec, mine.inode->i_atime.tv_sec);
}

// ---- Super blocks: a device-less instance mounted, filled with a root and shut down ------------

namespace {

int fill_root(struct super_block *sb, void *, int) {
  sb->s_op = &bench_sops;
  struct inode *dir = new_inode(sb);
  if (!dir) return -ENOMEM;
  dir->i_mode = S_IFDIR | 0755;
  dir->i_op = &dir_iops;
  sb->s_root = d_make_root(dir);
  return sb->s_root ? 0 : -ENOMEM;
}
struct dentry *bench_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, fill_root);
}
struct file_system_type bench_type = {.name = "benchfs", .mount = bench_mount, .kill_sb = kill_anon_super};

struct mount_arg {
  unsigned int failures;
};
void mount_fill_kill(void *arg) {
  auto *m = static_cast<mount_arg *>(arg);
  struct dentry *root = mount_nodev(&bench_type, MS_KERNMOUNT, nullptr, fill_root);
  if (IS_ERR(root)) {
    m->failures++;
    return;
  }
  struct super_block *sb = root->d_sb;
  up_write(&sb->s_umount);  // as mount_fs does once the instance is ready
  dput(root);
  deactivate_super(sb);
}

}  // namespace

KTEST_ALONE(bench_vfs, mount_nodev_fill_and_deactivate) {
  static mount_arg mine, theirs;
  mine = theirs = {0};
  measure(ctx, "mount_nodev, fill with a root and deactivate_super:", {mount_fill_kill, &mine},
          {mount_fill_kill, &theirs});
  KEXPECT_EQ(0u, mine.failures);
  KEXPECT_EQ(0u, theirs.failures);
  // The records go after a grace period, by a work item.
  rcu_barrier_sched();
  flush_scheduled_work();
}

// ---- Mounts: what the path walk pays to cross a mount, and what a writer pays ----
namespace {

// An internal mount with another stacked on its root, as lookups meet them: both carry the
// internal marker, so their puts stay on the per-CPU fast path as a namespace's mounts do.
struct stacked_mounts {
  struct vfsmount *parent, *child;
  struct path at;  // the place the child is mounted on
  unsigned int misses;
};

bool stacked_mounts_init(struct stacked_mounts *s) {
  s->misses = 0;
  s->parent = kern_mount(&bench_type);
  s->child = kern_mount(&bench_type);
  if (IS_ERR(s->parent) || IS_ERR(s->child)) return false;
  s->at = {s->parent, s->parent->mnt_root};
  struct path where = s->at;
  path_get(&where);
  struct mountpoint *mp = lock_mount(&where);
  if (IS_ERR(mp)) return false;
  lock_mount_hash();
  attach_mnt(real_mount(s->child), real_mount(where.mnt), mp);
  unlock_mount_hash();
  unlock_mount(mp);
  path_put(&where);
  return true;
}

void stacked_mounts_free(struct stacked_mounts *s) {
  struct mount *child = real_mount(s->child);
  down_write(&namespace_sem);
  lock_mount_hash();
  struct dentry *place = child->mnt_mountpoint;
  unhash_mnt(child);
  unlock_mount_hash();
  namespace_unlock();
  dput(place);
  mntput(s->parent);  // the child's hold on its parent
  kern_unmount(s->child);
  kern_unmount(s->parent);
}

void lookup_mnt_hit(void *arg) {
  auto *s = static_cast<stacked_mounts *>(arg);
  struct vfsmount *m = lookup_mnt(&s->at);
  if (m != s->child) s->misses++;
  mntput(m);
}
void get_and_put(void *arg) { mntput(mntget(static_cast<stacked_mounts *>(arg)->child)); }
void want_and_drop_write(void *arg) {
  auto *s = static_cast<stacked_mounts *>(arg);
  if (__mnt_want_write(s->child)) {
    s->misses++;
    return;
  }
  __mnt_drop_write(s->child);
}

}  // namespace

KTEST_ALONE(bench_vfs, mount_lookup_references_and_write_access) {
  static stacked_mounts mine, theirs;
  KASSERT_TRUE(stacked_mounts_init(&mine));
  KASSERT_TRUE(stacked_mounts_init(&theirs));
  measure(ctx, "lookup_mnt hit (with the mntput of its reference):", {lookup_mnt_hit, &mine}, {lookup_mnt_hit, &theirs});
  measure(ctx, "mntget + mntput:", {get_and_put, &mine}, {get_and_put, &theirs});
  measure(ctx, "__mnt_want_write + __mnt_drop_write:", {want_and_drop_write, &mine}, {want_and_drop_write, &theirs});
  KEXPECT_EQ(0u, mine.misses);
  KEXPECT_EQ(0u, theirs.misses);
  stacked_mounts_free(&mine);
  stacked_mounts_free(&theirs);
  rcu_barrier_sched();
  flush_scheduled_work();
}

// ---- Descriptor tables --------------------------------------------------------------------------

#include <vorex/fdtable.h>
#include <vorex/file.h>

#include "file_fixture.h"

namespace {

constinit const struct file_operations fd_bench_fops = {};

struct fd_bench {
  struct files_struct *files;
  struct file *file;
  unsigned int fd;
  unsigned int failures;
};

void alloc_install_close(void *arg) {
  auto *b = static_cast<fd_bench *>(arg);
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    b->failures++;
    return;
  }
  fd_install((unsigned int)fd, get_file(b->file));
  if (__close_fd(b->files, (unsigned int)fd)) b->failures++;
}

void fdget_fdput(void *arg) {
  auto *b = static_cast<fd_bench *>(arg);
  struct fd f = fdget(b->fd);
  if (f.file != b->file) b->failures++;
  fdput(f);
}

u32 per_op_on_cpu0(const struct op &o) {
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  u32 n = per_op(o);
  (void)set_cpus_allowed_ptr(current, &saved);
  return n;
}

}  // namespace

// On a table of the benchmark's own: a descriptor reserved, given a file and closed again; and
// the light lookup while the table is private and once another task shares it.
KTEST_ALONE(bench_vfs, descriptor_alloc_install_close_and_fdget) {
  file_fixture::fs fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *d = fs.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  int err = 0;
  struct files_struct *files = dup_fd(current->files, &err);
  KASSERT_TRUE(files != nullptr);
  for (unsigned int fd = 0; fd < files->fdt->max_fds; fd++) __close_fd(files, fd);
  task_lock(current);
  struct files_struct *own = current->files;
  current->files = files;
  task_unlock(current);

  static fd_bench b;
  b = {files, fs.open(d, FM_READ, &fd_bench_fops), 0, 0};
  KASSERT_TRUE(!IS_ERR(b.file));
  u32 cycle = per_op_on_cpu0({alloc_install_close, &b});
  KEXPECT_EQ(0u, b.failures);

  b.fd = (unsigned int)get_unused_fd_flags(0);
  fd_install(b.fd, get_file(b.file));
  u32 private_get = per_op_on_cpu0({fdget_fdput, &b});
  atomic_inc(&files->count);  // as a thread sharing the table would
  u32 shared_get = per_op_on_cpu0({fdget_fdput, &b});
  atomic_dec(&files->count);
  KEXPECT_EQ(0u, b.failures);
  printk("ktest: bench get_unused_fd_flags, fd_install and __close_fd: %u instructions per operation\n", cycle);
  printk("ktest: bench __fdget and fdput: %u instructions per operation on a private table, %u on a shared one\n",
         private_get, shared_get);
  // The private table's lookup takes no reference: it must stay cheaper than the shared one's.
  KEXPECT_TRUE(private_get < shared_get);

  reset_files_struct(own);
  fput(b.file);
  dput(d);
  flush_delayed_fput();
  rcu_barrier();
}
