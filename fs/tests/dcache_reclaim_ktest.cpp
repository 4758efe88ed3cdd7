// Dentry reclaim: the LRU's second chance, shrink lists racing with new references and kills,
// subtree shrinking and invalidation, mount-point marks, the in-memory teardown, and the
// "dentry-state" and "drop_caches" controls.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/list_lru.h>
#include <vorex/mount.h>
#include <vorex/cpu.h>
#include <vorex/mutex.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/kstrtox.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/swap.h>
#include <vorex/mm.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>

#include "fs/internal.h"
#include "kernel/tests/support/log_scan.h"
#include "mm/slab_internal.h"
#include "fs/tests/testfs.h"

namespace {

// A testfs instance for one case; unmounted at the end.
struct instance {
  struct vfsmount *mnt = nullptr;
  struct dentry *root = nullptr;
  bool ok = false;
  instance() {
    if (testfs_register()) return;
    mnt = testfs_mount(nullptr);
    ok = !IS_ERR_OR_NULL(mnt);
    if (ok) root = mnt->mnt_root;
  }
  ~instance() {
    if (ok) mntput(mnt);
  }
  // An unused negative entry under `dir`, hashed and on the LRU (null when out of memory).
  struct dentry *negative(struct dentry *dir, const char *name) {
    struct dentry *d = d_alloc_name(dir, name);
    if (!d) return nullptr;
    d_add(d, nullptr);
    dput(d);
    return d;
  }
};

// Is an entry named `name` hashed under `dir`? (Takes no reference.)
bool cached(struct dentry *dir, const char *name) {
  struct qstr q = QSTR_INIT(name, (u32)strlen(name));
  q.hash = full_name_hash(dir, name, q.len);
  struct dentry *d = d_lookup(dir, &q);
  dput(d);
  return d != nullptr;
}

unsigned int flags_of(struct dentry *d) {
  spin_lock(&d->d_lock);
  unsigned int f = d->d_flags;
  spin_unlock(&d->d_lock);
  return f;
}

// Dentry records allocated now, once those waiting for a grace period are freed.
unsigned long dentry_objects() {
  rcu_barrier();
  unsigned long n = 0;
  get_online_cpus();
  mutex_lock(&slab_mutex);
  struct kmem_cache *c;
  list_for_each_entry(c, &slab_caches, list) {
    if (strcmp(c->name, "dentry")) continue;
    // Objects parked in the per-CPU arrays count as in use until they are flushed.
    (void)__kmem_cache_shrink(c, false);
    struct slab_usage su = {};
    get_slabinfo(c, &su);
    n = su.active_objs;
  }
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  return n;
}

// Moves an unused dentry from the LRU to `list`, as a walk does.
void to_shrink_list(struct dentry *d, struct list_head *list) {
  spin_lock(&d->d_lock);
  d_lru_del(d);
  d_shrink_add(d, list);
  spin_unlock(&d->d_lock);
}

}  // namespace

KTEST_LATE(dcache_reclaim, lru_walk_gives_a_second_chance) {
  instance fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *x = fs.negative(fs.root, "x");
  KASSERT_TRUE(x != nullptr);
  struct super_block *sb = fs.root->d_sb;
  KEXPECT_EQ(DF_LRU_LIST | DF_REFERENCED, flags_of(x) & (DF_LRU_LIST | DF_SHRINK_LIST | DF_REFERENCED));
  long unused = get_nr_dentry_unused();

  struct shrink_control sc = {.gfp_mask = GFP_KERNEL, .nr_to_scan = 8, .nid = 0, .memcg = nullptr};
  // First walk: rotated, the bit cleared, nothing freed.
  KEXPECT_EQ(0l, prune_dcache_sb(sb, &sc));
  KEXPECT_EQ(0u, flags_of(x) & DF_REFERENCED);
  KEXPECT_TRUE(cached(fs.root, "x"));
  // The lookup used it again: one more rotation, then it goes.
  sc.nr_to_scan = 8;
  KEXPECT_EQ(0l, prune_dcache_sb(sb, &sc));
  sc.nr_to_scan = 8;
  KEXPECT_EQ(1l, prune_dcache_sb(sb, &sc));
  KEXPECT_TRUE(!cached(fs.root, "x"));
  KEXPECT_EQ(unused - 1, get_nr_dentry_unused());
  KEXPECT_EQ(0ul, list_lru_count_node(&sb->s_dentry_lru, 0));

  // An entry in use again is only taken off the LRU.
  struct dentry *y = fs.negative(fs.root, "y");
  KASSERT_TRUE(y != nullptr);
  dget(y);
  sc.nr_to_scan = 8;
  KEXPECT_EQ(1l, prune_dcache_sb(sb, &sc));
  KEXPECT_EQ(0u, flags_of(y) & (DF_LRU_LIST | DF_SHRINK_LIST));
  KEXPECT_TRUE(cached(fs.root, "y"));
  dput(y);
  // The walk budget holds: nothing looked at with none.
  sc.nr_to_scan = 0;
  KEXPECT_EQ(0l, prune_dcache_sb(sb, &sc));
  shrink_dcache_sb(sb);
  KEXPECT_TRUE(!cached(fs.root, "y"));
}

KTEST_LATE(dcache_reclaim, shrink_list_races_with_users) {
  instance fs;
  KASSERT_TRUE(fs.ok);
  long base_unused = get_nr_dentry_unused();
  long base_dentries = get_nr_dentry();
  LIST_HEAD(list);

  // Referenced again while listed: it leaves the list and survives, back on the LRU at its dput.
  struct dentry *a = fs.negative(fs.root, "a");
  KASSERT_TRUE(a != nullptr);
  to_shrink_list(a, &list);
  dget(a);
  shrink_dentry_list(&list);
  KEXPECT_TRUE(list_empty(&list));
  KEXPECT_EQ(0u, flags_of(a) & (DF_LRU_LIST | DF_SHRINK_LIST));
  KEXPECT_TRUE(cached(fs.root, "a"));
  dput(a);
  KEXPECT_EQ(DF_LRU_LIST, flags_of(a) & (DF_LRU_LIST | DF_SHRINK_LIST));

  // Killed by someone else's dput while listed: the killer leaves the record to the list's owner
  // (still readable, marked), which frees it once.
  unsigned long records = dentry_objects();
  struct dentry *b = fs.negative(fs.root, "b");
  KASSERT_TRUE(b != nullptr);
  to_shrink_list(b, &list);
  dget(b);
  d_drop(b);
  dput(b);
  KEXPECT_EQ(DF_KILLED | DF_MAY_FREE | DF_SHRINK_LIST, flags_of(b) & (DF_KILLED | DF_MAY_FREE | DF_SHRINK_LIST));
  KEXPECT_TRUE(d_count(b) > 0x7fffffffu);  // dead
  shrink_dentry_list(&list);
  KEXPECT_TRUE(list_empty(&list));
  KEXPECT_EQ(records, dentry_objects());

  // Unused when its turn comes: killed, and its parent chain loses the reference.
  struct dentry *dir = testfs_mkdir(fs.root, "dir", 0755);
  KASSERT_TRUE(!IS_ERR(dir));
  struct dentry *c = fs.negative(dir, "c");
  KASSERT_TRUE(c != nullptr);
  unsigned int dir_count = d_count(dir);
  to_shrink_list(c, &list);
  shrink_dentry_list(&list);
  KEXPECT_EQ(dir_count - 1, d_count(dir));
  KEXPECT_TRUE(!cached(dir, "c"));
  dput(dir);

  // Every dentry counted unused once left that count once.
  shrink_dcache_sb(fs.root->d_sb);
  KEXPECT_EQ(base_unused, get_nr_dentry_unused());
  KEXPECT_EQ(base_dentries, get_nr_dentry() - 1);  // "dir" stays, pinned by the tree
}

KTEST_LATE(dcache_reclaim, subtree_shrink_and_invalidate) {
  instance fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *a = testfs_mkdir(fs.root, "a", 0755);
  KASSERT_TRUE(!IS_ERR(a));
  struct dentry *b = testfs_mkdir(a, "b", 0755);
  KASSERT_TRUE(!IS_ERR(b));
  KASSERT_TRUE(fs.negative(a, "n1") && fs.negative(b, "n2") && fs.negative(fs.root, "n3"));

  // Only what is below goes, and only what is unused.
  shrink_dcache_parent(a);
  KEXPECT_TRUE(!cached(a, "n1"));
  KEXPECT_TRUE(!cached(b, "n2"));
  KEXPECT_TRUE(cached(a, "b"));
  KEXPECT_TRUE(cached(fs.root, "n3"));

  // Invalidation unhashes the start once nothing unused is left below; pinned entries stay.
  KASSERT_TRUE(fs.negative(b, "n4") != nullptr);
  d_invalidate(a);
  KEXPECT_TRUE(d_unhashed(a));
  KEXPECT_TRUE(!cached(b, "n4"));
  KEXPECT_TRUE(!d_unhashed(b));
  // A negative entry is simply dropped.
  struct dentry *n3 = d_alloc_name(fs.root, "n5");
  KASSERT_TRUE(n3 != nullptr);
  d_add(n3, nullptr);
  d_invalidate(n3);
  KEXPECT_TRUE(d_unhashed(n3));
  dput(n3);
  d_rehash(a);
  dput(b);
  dput(a);
}

KTEST_LATE(dcache_reclaim, mount_marks) {
  instance fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *a = testfs_mkdir(fs.root, "a", 0755);
  KASSERT_TRUE(!IS_ERR(a));
  struct dentry *b = testfs_mkdir(a, "b", 0755);
  KASSERT_TRUE(!IS_ERR(b));
  struct dentry *c = testfs_mkdir(fs.root, "c", 0755);
  KASSERT_TRUE(!IS_ERR(c));
  struct dentry *e = testfs_mkdir(c, "e", 0755);
  KASSERT_TRUE(!IS_ERR(e));

  KEXPECT_EQ(0, have_submounts(fs.root));
  KEXPECT_EQ(0, d_set_mounted(b));
  static const struct { int which; int want; } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 0}};
  struct dentry *ds[] = {fs.root, a, b, c, e};
  for (const auto &k : cases) KEXPECT_EQ(k.want, have_submounts(ds[k.which]));

  // Unhashed, or below something unhashed: refused.
  d_drop(c);
  KEXPECT_EQ(-ENOENT, d_set_mounted(c));
  KEXPECT_EQ(-ENOENT, d_set_mounted(e));
  KEXPECT_EQ(0u, flags_of(e) & DF_MOUNTED);
  d_rehash(c);
  KEXPECT_EQ(0, d_set_mounted(e));
  KEXPECT_EQ(1, have_submounts(c));

  struct dentry *marked[] = {b, e};
  for (struct dentry *d : marked) {
    spin_lock(&d->d_lock);
    d->d_flags &= ~DF_MOUNTED;
    spin_unlock(&d->d_lock);
  }
  struct dentry *held[] = {e, c, b, a};
  for (struct dentry *d : held) dput(d);
}

// The in-memory teardown drops the tree's reference once per entry, however often it runs, and
// leaves what others hold.
KTEST_LATE(dcache_reclaim, genocide_drops_tree_references_once) {
  instance fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *a = testfs_mkdir(fs.root, "a", 0755);
  KASSERT_TRUE(!IS_ERR(a));
  struct dentry *f = testfs_create(a, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  KASSERT_TRUE(fs.negative(a, "neg") != nullptr);
  unsigned int fc = d_count(f), ac = d_count(a), rc = d_count(fs.root);
  d_genocide(fs.root);
  d_genocide(fs.root);
  KEXPECT_EQ(fc - 1, d_count(f));
  KEXPECT_EQ(ac - 1, d_count(a));
  KEXPECT_EQ(rc, d_count(fs.root));
  KEXPECT_TRUE(flags_of(f) & DF_GENOCIDE);
  KEXPECT_EQ(0u, flags_of(fs.root) & DF_GENOCIDE);
  // Our references remain and go as usual; the unmount frees the rest.
  dput(f);
  dput(a);
}

namespace {

struct ctl_table dentry_state_entry() {
  return {.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(unsigned long), .mode = 0444,
          .proc_handler = proc_nr_dentry};
}

}  // namespace

KTEST_LATE(dcache_reclaim, dentry_state_text) {
  struct ctl_table t = dentry_state_entry();
  char buf[128] = {};
  size_t len = sizeof(buf) - 1;
  loff_t pos = 0;
  KASSERT_EQ(0, proc_nr_dentry(&t, 0, buf, &len, &pos));
  unsigned long v[6];
  char *p = buf;
  for (int i = 0; i < 6; i++) {
    char *end;
    v[i] = simple_strtoul(p, &end, 10);
    KASSERT_TRUE(end != p);
    KEXPECT_EQ(i < 5 ? '\t' : '\n', *end);
    p = end + 1;
  }
  KEXPECT_EQ('\0', *p);
  KEXPECT_EQ(45ul, v[2]);
  KEXPECT_EQ(0ul, v[3] | v[4] | v[5]);
  KEXPECT_TRUE(v[0] > 0 && v[1] <= v[0]);
  KEXPECT_EQ((unsigned long)get_nr_dentry(), v[0]);
}

// Out-of-range values are refused before anything is dropped; each accepted write logs the
// writer and the value until a value with 4 silences it for good.
KTEST_LATE(dcache_reclaim, drop_caches_control) {
  int one = 1, four = 4;
  struct ctl_table t = {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644,
                        .proc_handler = drop_caches_sysctl_handler, .extra1 = &one, .extra2 = &four};
  auto write = [&](const char *text) {
    size_t len = strlen(text);
    loff_t pos = 0;
    return drop_caches_sysctl_handler(&t, 1, const_cast<char *>(text), &len, &pos);
  };
  char line[64];
  auto said = [&](u64 from, int value) {
    snprintf(line, sizeof(line), "%s (%d): drop_caches: %d", current->comm, task_pid_nr(current), value);
    return log_count(from, line);
  };
  u64 from = log_seq_now();
  KEXPECT_EQ(-EINVAL, write("5\n"));
  KEXPECT_EQ(-EINVAL, write("0\n"));
  KEXPECT_EQ(0, log_count(from, "drop_caches"));
  KEXPECT_EQ(0, write("1\n"));
  KEXPECT_EQ(1, said(from, 1));
  KEXPECT_EQ(0, write("2\n"));
  KEXPECT_EQ(1, said(from, 2));
  // Reads give the last value written.
  char buf[16] = {};
  size_t len = sizeof(buf) - 1;
  loff_t pos = 0;
  KEXPECT_EQ(0, drop_caches_sysctl_handler(&t, 0, buf, &len, &pos));
  KEXPECT_EQ(0, strcmp(buf, "2\n"));
  KEXPECT_EQ(0, write("4\n"));
  KEXPECT_EQ(1, said(from, 4));
  KEXPECT_EQ(0, write("3\n"));
  KEXPECT_EQ(0, write("1\n"));
  KEXPECT_EQ(0, said(from, 3));
  KEXPECT_EQ(1, said(from, 1));
}

// Writing 1 drops the clean page-cache pages of every super block.
KTEST_LATE(dcache_reclaim, drop_caches_drops_clean_pages) {
  KASSERT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR(mnt));
  struct dentry *f = testfs_create(mnt->mnt_root, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  struct address_space *mapping = f->d_inode->i_mapping;
  for (unsigned long index = 0; index < 3; index++) {
    struct page *page = pagecache_get_page(mapping, index, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
    KASSERT_TRUE(page != nullptr);
    SetPageUptodate(page);
    unlock_page(page);
    put_page(page);
  }
  KEXPECT_EQ(3ul, mapping->nrpages);
  // Pages still in this CPU's batch for the LRU carry its reference and would be kept.
  lru_add_drain();
  int one = 1, four = 4;
  struct ctl_table t = {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644,
                        .proc_handler = drop_caches_sysctl_handler, .extra1 = &one, .extra2 = &four};
  char text[] = "1\n";
  size_t len = 2;
  loff_t pos = 0;
  KEXPECT_EQ(0, drop_caches_sysctl_handler(&t, 1, text, &len, &pos));
  KEXPECT_EQ(0ul, mapping->nrpages);
  KEXPECT_TRUE(find_get_page(mapping, 0) == nullptr);
  testfs_remove(f);
  mntput(mnt);
}

namespace {

// A walk that sees a rename happen (the sequence moves as a finished rename moves it) at its first
// visit of `at`, and answers `answer` there.
struct walk_probe {
  struct dentry *start, *at;
  enum d_walk_ret answer;
  int start_visits, at_visits, finishes;
  bool renamed;
};

enum d_walk_ret probe_enter(void *arg, struct dentry *dentry) {
  auto *w = static_cast<walk_probe *>(arg);
  if (dentry == w->start) w->start_visits++;
  if (dentry != w->at) return D_WALK_CONTINUE;
  w->at_visits++;
  if (!w->renamed) {
    w->renamed = true;
    WRITE_ONCE(rename_lock.seqcount.sequence, rename_lock.seqcount.sequence + 2);
  }
  return w->answer;
}

void probe_finish(void *arg) { static_cast<walk_probe *>(arg)->finishes++; }

}  // namespace

// A rename during the walk makes it start over once, then it runs to its end holding the lock;
// a walk that was told not to restart just stops, without its finish.
KTEST_LATE(dcache_reclaim, walk_restarts_after_a_rename) {
  instance fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *a = testfs_mkdir(fs.root, "a", 0755);
  KASSERT_TRUE(!IS_ERR(a));
  struct dentry *b = testfs_mkdir(a, "b", 0755);
  KASSERT_TRUE(!IS_ERR(b));
  static const struct {
    enum d_walk_ret answer;
    int start_visits, at_visits, finishes;
  } cases[] = {
      {D_WALK_CONTINUE, 2, 2, 1},
      {D_WALK_NORETRY, 1, 1, 0},
      {D_WALK_SKIP, 2, 2, 1},
      {D_WALK_QUIT, 1, 1, 0},
  };
  for (const auto &c : cases) {
    walk_probe w = {fs.root, b, c.answer, 0, 0, 0, false};
    d_walk(fs.root, &w, probe_enter, probe_finish);
    KEXPECT_EQ(c.start_visits, w.start_visits);
    KEXPECT_EQ(c.at_visits, w.at_visits);
    KEXPECT_EQ(c.finishes, w.finishes);
  }
  // Undisturbed, one pass.
  walk_probe w = {fs.root, b, D_WALK_CONTINUE, 0, 0, 0, true};
  d_walk(fs.root, &w, probe_enter, probe_finish);
  KEXPECT_EQ(1, w.start_visits);
  KEXPECT_EQ(1, w.finishes);
  dput(b);
  dput(a);
}

// The teardown's caller must hold s_umount for writing. One that does not gets the warning, and
// the read lock taken to find out is given back rather than left held for ever.
KTEST_LATE(dcache_reclaim, umount_teardown_without_s_umount_warns_and_unlocks) {
  static struct super_block sb;
  memset(&sb, 0, sizeof(sb));
  init_rwsem(&sb.s_umount);
  INIT_HLIST_BL_HEAD(&sb.s_anon);
  u64 from = log_seq_now();
  shrink_dcache_for_umount(&sb);
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_EQ(1, log_count(from, "s_umount should've been locked"));
  KEXPECT_TRUE(down_write_trylock(&sb.s_umount));
  up_write(&sb.s_umount);
  // Held for writing, as by every unmount: silent.
  down_write(&sb.s_umount);
  from = log_seq_now();
  shrink_dcache_for_umount(&sb);
  up_write(&sb.s_umount);
  KEXPECT_EQ(0, warnings_since(from));
}
