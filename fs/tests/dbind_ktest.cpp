// Binding inodes to dentries on the running kernel: the alias splice of lookups, deletion, moves
// and exchanges with their names, O_TMPFILE names, aliases by file handle, parallel lookups
// completed by d_add, and lock-free lookups racing moves on the other CPU. Super blocks and
// inodes are built by hand.
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/list_lru.h>
#include <vorex/mutex.h>
#include <vorex/ratelimit.h>
#include <vorex/timer.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "fs/internal.h"
#include "fs/notify/standin_events.h"
#include "log_scan.h"
#include "cpu_thread.h"
#include "wait_until.h"

namespace {

struct file_system_type dbind_type = {"dbindfs", 0};

struct test_sb {
  struct super_block sb;
  test_sb() {
    memset(&sb, 0, sizeof(sb));
    INIT_HLIST_BL_HEAD(&sb.s_anon);
    sb.s_type = &dbind_type;
    strcpy(sb.s_id, "dbind0");
    sb.s_time_gran = 1;
    sb.s_flags = MS_ACTIVE;
    mutex_init(&sb.s_vfs_rename_mutex);
    ok = list_lru_init(&sb.s_dentry_lru) == 0;
  }
  ~test_sb() { list_lru_destroy(&sb.s_dentry_lru); }
  bool ok;
};

struct dentry *lookup_dir(struct inode *, struct dentry *, unsigned int) { return nullptr; }
const struct inode_operations dir_iops = {.lookup = lookup_dir};
const struct inode_operations plain_iops = {};

// Two references: the one the binding calls take over, and one the test keeps, so that the real
// iput never takes a hand-built inode through eviction.
void init_inode(struct inode *inode, struct super_block *sb, umode_t mode, unsigned long ino = 0) {
  memset(inode, 0, sizeof(*inode));
  inode->i_mode = mode;
  inode->i_sb = sb;
  inode->i_op = S_ISDIR(mode) ? &dir_iops : &plain_iops;
  inode->i_nlink = 1;
  inode->i_ino = ino;
  spin_lock_init(&inode->i_lock);
  init_rwsem(&inode->i_rwsem);
  INIT_HLIST_HEAD(&inode->i_dentry);
  atomic_set(&inode->i_count, 2);
}

struct qstr name_under(const struct dentry *parent, const char *s) {
  struct qstr q;
  q.name = reinterpret_cast<const unsigned char *>(s);
  q.hash_len = hashlen_string(parent, s);
  return q;
}

struct dentry *lookup(struct dentry *parent, const char *s) {
  struct qstr q = name_under(parent, s);
  return d_lookup(parent, &q);
}

// A hashed child bound to `inode` (may be null: negative), with a reference of its own on it.
struct dentry *bound_child(struct dentry *parent, const char *s, struct inode *inode) {
  struct dentry *d = d_alloc_name(parent, s);
  if (!d) return nullptr;
  if (inode) ihold(inode);
  d_add(d, inode);
  return d;
}

void drop_and_put(struct dentry *d) {
  d_drop(d);
  dput(d);
}

int external_count(const struct dentry *d) { return atomic_read(&external_name(d)->u.count); }

const char long_a[] = "a name long enough to need a record of its own, the first";
const char long_b[] = "a name long enough to need a record of its own, the second";

int log_lines_with(u64 from, const char *text) {
  int n = 0;
  size_t tlen = strlen(text);
  log_each_since(from, [&](const char *t, size_t len) {
    if (log_text_contains(t, len, text, tlen)) n++;
  });
  return n;
}

}  // namespace

KTEST_LATE(dbind, splice_alias_moves_the_one_directory_alias) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode rootdir, other, dir, file;
  init_inode(&rootdir, &t.sb, S_IFDIR | 0755);
  init_inode(&other, &t.sb, S_IFDIR | 0755);
  init_inode(&dir, &t.sb, S_IFDIR | 0755);
  init_inode(&file, &t.sb, S_IFREG | 0644);
  struct dentry *root = d_make_root(&rootdir);
  KASSERT_TRUE(root != nullptr);
  struct dentry *odir = bound_child(root, "other", &other);
  KASSERT_TRUE(odir != nullptr);

  // Under the same parent: the alias takes the new name and is returned, referenced; the
  // inode's reference is dropped.
  {
    struct dentry *a = bound_child(root, "a", &dir);
    struct dentry *b = d_alloc_name(root, "b");
    KASSERT_TRUE(a && b);
    ihold(&dir);
    struct dentry *res = d_splice_alias(&dir, b);
    KEXPECT_TRUE(res == a);
    KEXPECT_EQ(3, atomic_read(&dir.i_count));
    KEXPECT_EQ(0, strcmp("b", reinterpret_cast<const char *>(a->d_name.name)));
    KEXPECT_TRUE(a->d_parent == root && !d_unhashed(a) && d_unhashed(b) && b->d_parent == root);
    struct dentry *found = lookup(root, "b");
    KEXPECT_TRUE(found == a);
    dput(found);
    KEXPECT_TRUE(lookup(root, "a") == nullptr);
    KEXPECT_EQ(2u, d_count(a));
    dput(res);
    dput(b);
    drop_and_put(a);
  }

  // Under another parent: needs the rename mutex and the old parent's directory lock, neither of
  // them waited for. Held by someone else: -ESTALE, the alias untouched; free: moved.
  static const bool busy_rows[] = {true, false};
  for (bool busy : busy_rows) {
    struct dentry *a = bound_child(odir, "sub", &dir);
    struct dentry *b = d_alloc_name(root, "moved");
    KASSERT_TRUE(a && b);
    if (busy) mutex_lock(&t.sb.s_vfs_rename_mutex);
    ihold(&dir);
    struct dentry *res = d_splice_alias(&dir, b);
    if (busy) {
      mutex_unlock(&t.sb.s_vfs_rename_mutex);
      KEXPECT_EQ(-ESTALE, PTR_ERR(res));
      KEXPECT_TRUE(a->d_parent == odir && !d_unhashed(a) && d_count(a) == 1);
      KEXPECT_TRUE(d_unhashed(b) && !b->d_inode);
    } else {
      KEXPECT_TRUE(res == a);
      KEXPECT_TRUE(a->d_parent == root && !d_unhashed(a) && b->d_parent == odir);
      KEXPECT_EQ(0, strcmp("moved", reinterpret_cast<const char *>(a->d_name.name)));
      KEXPECT_TRUE(!(mutex_is_locked(&t.sb.s_vfs_rename_mutex)));
      KEXPECT_TRUE(!(rwsem_is_locked(&other.i_rwsem)));
      dput(res);
    }
    KEXPECT_EQ(3, atomic_read(&dir.i_count));
    dput(b);
    drop_and_put(a);
  }

  // Found by file handle first: the disconnected root is moved into place and connected.
  {
    ihold(&dir);
    struct dentry *anon = d_obtain_alias(&dir);
    KASSERT_TRUE(!IS_ERR(anon));
    KEXPECT_TRUE(IS_ROOT(anon) && !d_unhashed(anon) && (anon->d_flags & DF_DISCONNECTED));
    // A second request finds the same alias.
    ihold(&dir);
    struct dentry *again = d_obtain_alias(&dir);
    KEXPECT_TRUE(again == anon);
    dput(again);
    struct dentry *b = d_alloc_name(root, "found");
    KASSERT_TRUE(b != nullptr);
    ihold(&dir);
    struct dentry *res = d_splice_alias(&dir, b);
    KEXPECT_TRUE(res == anon);
    KEXPECT_TRUE(!IS_ROOT(anon) && anon->d_parent == root && !d_unhashed(anon));
    KEXPECT_TRUE(IS_ROOT(b) && d_unhashed(b));
    struct dentry *found = lookup(root, "found");
    KEXPECT_TRUE(found == anon);
    dput(found);
    dput(b);
    dput(res);
    drop_and_put(anon);
    KEXPECT_EQ(2, atomic_read(&dir.i_count));
  }

  // A directory whose alias is an ancestor of the target: -ELOOP, reported 10 times at most in 5
  // seconds.
  {
    struct dentry *a = bound_child(root, "loop", &dir);
    KASSERT_TRUE(a != nullptr);
    // Other cases may have spent part of the current window: start a new one (idle time is free
    // on the virtual clock).
    msleep(DEFAULT_RATELIMIT_INTERVAL + 100);
    u64 from = log_seq_now();
    for (int i = 0; i < 12; i++) {
      struct dentry *b = d_alloc_name(a, "child");
      KASSERT_TRUE(b != nullptr);
      ihold(&dir);
      KEXPECT_EQ(-ELOOP, PTR_ERR(d_splice_alias(&dir, b)));
      KEXPECT_TRUE(d_unhashed(b) && !b->d_inode);
      dput(b);
    }
    KEXPECT_EQ(10, log_lines_with(from, "VFS: Lookup of 'child' in dbindfs dbind0 would have caused loop"));
    KEXPECT_EQ(1u, d_count(a));
    KEXPECT_EQ(3, atomic_read(&dir.i_count));
    drop_and_put(a);
  }

  // Not a directory: bound as by d_add, even beside an existing alias (a hard link).
  {
    struct dentry *l1 = bound_child(root, "l1", &file);
    struct dentry *l2 = d_alloc_name(root, "l2");
    KASSERT_TRUE(l1 && l2);
    ihold(&file);
    KEXPECT_TRUE(d_splice_alias(&file, l2) == nullptr);
    KEXPECT_TRUE(l2->d_inode == &file && !d_unhashed(l2) && (l2->d_flags & DF_TYPE) == DF_REGULAR_TYPE);
    KEXPECT_TRUE(file.i_dentry.first == &l2->d_alias);
    // No inode: a hashed negative entry; an error passes through.
    struct dentry *neg = d_alloc_name(root, "neg");
    KASSERT_TRUE(neg != nullptr);
    KEXPECT_TRUE(d_splice_alias(nullptr, neg) == nullptr);
    KEXPECT_TRUE(!d_unhashed(neg) && d_is_negative(neg));
    KEXPECT_EQ(-EIO, PTR_ERR(d_splice_alias(static_cast<struct inode *>(ERR_PTR(-EIO)), neg)));
    drop_and_put(l1);
    drop_and_put(l2);
    drop_and_put(neg);
    KEXPECT_EQ(2, atomic_read(&file.i_count));
  }
  KEXPECT_EQ(2, atomic_read(&dir.i_count));

  drop_and_put(odir);
  KEXPECT_EQ(1u, d_count(root));
  dput(root);
}

KTEST_LATE(dbind, alias_queries_and_refusals) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode rootdir, dir, file;
  init_inode(&rootdir, &t.sb, S_IFDIR | 0755);
  init_inode(&dir, &t.sb, S_IFDIR | 0755);
  init_inode(&file, &t.sb, S_IFREG | 0644);
  struct dentry *root = d_make_root(&rootdir);
  KASSERT_TRUE(root != nullptr);

  // A second alias for a directory is refused and the inode reference dropped.
  struct dentry *d1 = d_alloc_name(root, "d1");
  struct dentry *d2 = d_alloc_name(root, "d2");
  KASSERT_TRUE(d1 && d2);
  ihold(&dir);
  KEXPECT_EQ(0, d_instantiate_no_diralias(d1, &dir));
  ihold(&dir);
  KEXPECT_EQ(-EBUSY, d_instantiate_no_diralias(d2, &dir));
  KEXPECT_EQ(3, atomic_read(&dir.i_count));
  KEXPECT_TRUE(d_is_negative(d2));

  // d_find_alias: a directory's unhashed alias counts; a file's does not.
  struct dentry *f1 = d_alloc_name(root, "f1");
  KASSERT_TRUE(f1 != nullptr);
  ihold(&file);
  d_instantiate(f1, &file);
  struct dentry *found = d_find_alias(&dir);
  KEXPECT_TRUE(found == d1);
  dput(found);
  KEXPECT_TRUE(d_find_alias(&file) == nullptr);
  found = d_find_any_alias(&file);
  KEXPECT_TRUE(found == f1);
  dput(found);

  // d_exact_alias: the unhashed alias with the same parent and name is rehashed and returned.
  struct dentry *probe = d_alloc_name(root, "f1");
  KASSERT_TRUE(probe != nullptr);
  found = d_exact_alias(probe, &file);
  KEXPECT_TRUE(found == f1 && !d_unhashed(f1));
  dput(found);
  KEXPECT_TRUE(d_exact_alias(probe, &file) == nullptr);  // hashed now: none
  found = d_find_alias(&file);
  KEXPECT_TRUE(found == f1);
  dput(found);
  dput(probe);

  // Aliases by handle: d_obtain_root makes a root that is not marked disconnected (it stays
  // cached); none is -ESTALE, an error passes through.
  struct inode rdir;
  init_inode(&rdir, &t.sb, S_IFDIR | 0755);
  ihold(&rdir);
  struct dentry *r = d_obtain_root(&rdir);
  KASSERT_TRUE(!IS_ERR(r));
  KEXPECT_TRUE(IS_ROOT(r) && !d_unhashed(r) && r->d_inode == &rdir && !(r->d_flags & DF_DISCONNECTED));
  KEXPECT_EQ(DF_DIRECTORY_TYPE, r->d_flags & DF_TYPE);
  drop_and_put(r);
  KEXPECT_EQ(2, atomic_read(&rdir.i_count));
  KEXPECT_EQ(-ESTALE, PTR_ERR(d_obtain_alias(nullptr)));
  KEXPECT_EQ(-EIO, PTR_ERR(d_obtain_root(static_cast<struct inode *>(ERR_PTR(-EIO)))));

  // d_prune_aliases kills the unused ones only.
  drop_and_put(d2);
  dput(d1);  // never hashed: killed at once
  KEXPECT_TRUE(dir.i_dentry.first == nullptr);
  KEXPECT_EQ(2, atomic_read(&dir.i_count));
  struct dentry *kept = bound_child(root, "kept", &dir);
  KASSERT_TRUE(kept != nullptr);
  dput(kept);
  KEXPECT_EQ(0u, d_count(kept));
  d_prune_aliases(&dir);
  KEXPECT_TRUE(dir.i_dentry.first == nullptr);
  KEXPECT_EQ(2, atomic_read(&dir.i_count));
  d_prune_aliases(&file);  // f1 is in use: stays
  KEXPECT_TRUE(file.i_dentry.first == &f1->d_alias);
  drop_and_put(f1);
  KEXPECT_EQ(2, atomic_read(&file.i_count));
  KEXPECT_EQ(1u, d_count(root));
  dput(root);
}

KTEST_LATE(dbind, delete_by_reference_count) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode rootdir, file, dir;
  init_inode(&rootdir, &t.sb, S_IFDIR | 0755);
  struct dentry *root = d_make_root(&rootdir);
  KASSERT_TRUE(root != nullptr);
  static const struct {
    bool extra_ref;
    bool isdir;
    bool negative;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}};
  for (const auto &c : cases) {
    struct inode *inode = c.isdir ? &dir : &file;
    init_inode(inode, &t.sb, c.isdir ? S_IFDIR | 0755 : S_IFREG | 0644);
    struct dentry *d = bound_child(root, "gone", c.negative ? nullptr : inode);
    KASSERT_TRUE(d != nullptr);
    if (c.extra_ref) dget(d);
    unsigned long events = fsnotify_standin_count();
    d_delete(d);
    if (c.extra_ref) {
      // Someone else holds it: positive, unhashed, the inode kept.
      KEXPECT_TRUE(d->d_inode == inode && d_unhashed(d));
      KEXPECT_EQ(3, atomic_read(&inode->i_count));
      dput(d);
    } else {
      // The caller's only reference: negative and still hashed, the inode reference given back.
      KEXPECT_TRUE(d_is_negative(d) && !d_unhashed(d));
      KEXPECT_EQ(2, atomic_read(&inode->i_count));
      struct dentry *found = lookup(root, "gone");
      KEXPECT_TRUE(found == d);
      dput(found);
    }
    // The parent hears of the deletion.
    KEXPECT_EQ(events + 1, fsnotify_standin_count());
    struct fsnotify_standin_event ev = fsnotify_standin_event(0);
    KEXPECT_TRUE(ev.dentry == d);
    KEXPECT_EQ(FS_DELETE | (c.isdir ? FS_ISDIR : 0u), ev.mask);
    drop_and_put(d);
  }
  dput(root);
}

KTEST_LATE(dbind, moves_and_exchanges_carry_names) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode rootdir, sub, f1, f2;
  init_inode(&rootdir, &t.sb, S_IFDIR | 0755);
  init_inode(&sub, &t.sb, S_IFDIR | 0755);
  init_inode(&f1, &t.sb, S_IFREG | 0644);
  init_inode(&f2, &t.sb, S_IFREG | 0644);
  struct dentry *root = d_make_root(&rootdir);
  KASSERT_TRUE(root != nullptr);
  struct dentry *dsub = bound_child(root, "sub", &sub);
  KASSERT_TRUE(dsub != nullptr);

  // An inline name moved onto an external one: the record is shared, and freed once both holders
  // are gone.
  {
    struct dentry *src = bound_child(root, "short", &f1);
    struct dentry *dst = bound_child(dsub, long_a, &f2);
    KASSERT_TRUE(src && dst);
    unsigned int seq = raw_read_seqcount(&src->d_seq);
    d_move(src, dst);
    KEXPECT_TRUE(read_seqcount_retry(&src->d_seq, seq));
    KEXPECT_TRUE(src->d_name.name == dst->d_name.name);
    KEXPECT_EQ(2, external_count(src));
    KEXPECT_TRUE(src->d_parent == dsub && dst->d_parent == root);
    KEXPECT_TRUE(!d_unhashed(src) && d_unhashed(dst));
    struct dentry *found = lookup(dsub, long_a);
    KEXPECT_TRUE(found == src);
    dput(found);
    KEXPECT_TRUE(lookup(root, "short") == nullptr);
    dput(dst);
    KEXPECT_EQ(1, external_count(src));
    drop_and_put(src);
  }
  // An external name moved onto an inline one: the dentry's record loses its holder.
  {
    struct dentry *src = bound_child(root, long_b, &f1);
    struct dentry *dst = bound_child(root, "tiny", &f2);
    KASSERT_TRUE(src && dst);
    d_move(src, dst);
    KEXPECT_TRUE(src->d_name.name == src->d_iname);
    KEXPECT_EQ(0, strcmp("tiny", reinterpret_cast<const char *>(src->d_name.name)));
    dput(dst);
    drop_and_put(src);
  }

  // Exchanges, both name kinds each way: names, parents and hashes swap.
  static const struct {
    const char *n1, *n2;
  } pairs[] = {{"one", "two"}, {"inl", long_a}, {long_a, "inl"}, {long_a, long_b}};
  for (const auto &p : pairs) {
    struct dentry *d1 = bound_child(root, p.n1, &f1);
    struct dentry *d2 = bound_child(dsub, p.n2, &f2);
    KASSERT_TRUE(d1 && d2);
    d_exchange(d1, d2);
    KEXPECT_EQ(0, strcmp(p.n2, reinterpret_cast<const char *>(d1->d_name.name)));
    KEXPECT_EQ(0, strcmp(p.n1, reinterpret_cast<const char *>(d2->d_name.name)));
    KEXPECT_EQ(strlen(p.n2), d1->d_name.len);
    KEXPECT_TRUE(d1->d_parent == dsub && d2->d_parent == root);
    KEXPECT_EQ(p.n2 != long_a && p.n2 != long_b, d1->d_name.name == d1->d_iname);
    KEXPECT_EQ(p.n1 != long_a && p.n1 != long_b, d2->d_name.name == d2->d_iname);
    struct dentry *found = lookup(dsub, p.n2);
    KEXPECT_TRUE(found == d1);
    dput(found);
    found = lookup(root, p.n1);
    KEXPECT_TRUE(found == d2);
    dput(found);
    drop_and_put(d1);
    drop_and_put(d2);
  }

  // is_subdir and d_ancestor follow the tree.
  struct dentry *deep = bound_child(dsub, "deep", nullptr);
  KASSERT_TRUE(deep != nullptr);
  KEXPECT_EQ(1, is_subdir(deep, root));
  KEXPECT_EQ(1, is_subdir(deep, deep));
  KEXPECT_EQ(0, is_subdir(root, deep));
  KEXPECT_TRUE(d_ancestor(root, deep) == dsub);
  KEXPECT_TRUE(d_ancestor(dsub, deep) == deep);
  KEXPECT_TRUE(d_ancestor(deep, root) == nullptr);
  KEXPECT_TRUE(d_ancestor(deep, deep) == nullptr);
  drop_and_put(deep);

  // O_TMPFILE: named "#<ino>", bound, its link count dropped and the inode dirtied.
  struct inode tmp;
  init_inode(&tmp, &t.sb, S_IFREG | 0600, 12);
  long removed = atomic_long_read(&t.sb.s_remove_count);
  struct dentry *td = d_alloc_name(root, "x");
  KASSERT_TRUE(td != nullptr);
  d_tmpfile(td, &tmp);
  KEXPECT_EQ(0, strcmp("#12", reinterpret_cast<const char *>(td->d_name.name)));
  KEXPECT_EQ(3u, td->d_name.len);
  KEXPECT_TRUE(td->d_inode == &tmp && d_unhashed(td));
  KEXPECT_EQ(0u, tmp.i_nlink);
  KEXPECT_EQ(removed + 1, atomic_long_read(&t.sb.s_remove_count));
  KEXPECT_EQ(0x7ul, tmp.i_state & 0x7);
  dput(td);

  drop_and_put(dsub);
  KEXPECT_EQ(1u, d_count(root));
  dput(root);
}

KTEST_LATE(dbind, add_ci_under_the_stored_name) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode rootdir, file, other;
  init_inode(&rootdir, &t.sb, S_IFDIR | 0755);
  init_inode(&file, &t.sb, S_IFREG | 0644);
  init_inode(&other, &t.sb, S_IFREG | 0644);
  struct dentry *root = d_make_root(&rootdir);
  KASSERT_TRUE(root != nullptr);

  // Not in lookup: a new dentry under the stored spelling takes the inode; the caller's stays
  // negative.
  struct dentry *asked = d_alloc_name(root, "README");
  KASSERT_TRUE(asked != nullptr);
  struct qstr stored = QSTR_INIT("ReadMe", 6);
  ihold(&file);
  struct dentry *res = d_add_ci(asked, &file, &stored);
  KASSERT_TRUE(!IS_ERR_OR_NULL(res));
  KEXPECT_TRUE(res != asked && res->d_inode == &file && !d_unhashed(res));
  KEXPECT_EQ(0, strcmp("ReadMe", reinterpret_cast<const char *>(res->d_name.name)));
  // The stored spelling already cached: that dentry, and the inode given back.
  struct qstr again = QSTR_INIT("ReadMe", 6);
  ihold(&other);
  struct dentry *res2 = d_add_ci(asked, &other, &again);
  KEXPECT_TRUE(res2 == res);
  KEXPECT_EQ(2, atomic_read(&other.i_count));
  dput(res2);
  drop_and_put(res);
  dput(asked);

  // In lookup, and the splice fails (the directory would contain itself): the error comes back
  // and the lookup started under the stored name is ended, not left behind in the in-lookup
  // chain of a freed dentry.
  struct inode sub;
  init_inode(&sub, &t.sb, S_IFDIR | 0755);
  struct dentry *dsub = bound_child(root, "sub", &sub);
  KASSERT_TRUE(dsub != nullptr);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  struct qstr q = name_under(dsub, "LOOP");
  struct dentry *looking = d_alloc_parallel(dsub, &q, &wq);
  KASSERT_TRUE(!IS_ERR_OR_NULL(looking) && d_in_lookup(looking));
  u64 from = log_seq_now();
  struct qstr loop = QSTR_INIT("loop", 4);
  ihold(&sub);
  KEXPECT_EQ(-ELOOP, PTR_ERR(d_add_ci(looking, &sub, &loop)));
  KEXPECT_EQ(0, log_lines_with(from, "WARNING: CPU:"));
  struct qstr lower = name_under(dsub, "loop");
  struct dentry *fresh = d_alloc_parallel(dsub, &lower, &wq);
  KASSERT_TRUE(!IS_ERR_OR_NULL(fresh));
  KEXPECT_TRUE(d_in_lookup(fresh));
  d_lookup_done(fresh);
  dput(fresh);
  d_lookup_done(looking);
  dput(looking);
  KEXPECT_EQ(3, atomic_read(&sub.i_count));
  drop_and_put(dsub);
  dput(root);
}

// ---- Races: both CPUs ----

namespace {

using ktest_cpu::other_cpu;
using ktest_cpu::start_on;

struct parallel_arg {
  struct dentry *parent;
  struct qstr name;
  wait_queue_head_t wq;
  struct dentry *result;
  struct completion done;
};

int second_looker(void *data) {
  auto *a = static_cast<parallel_arg *>(data);
  a->result = d_alloc_parallel(a->parent, &a->name, &a->wq);
  complete(&a->done);
  ktest_park();
}

}  // namespace

KTEST_LATE(dbind, d_add_completes_a_parallel_lookup) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode dir, file;
  init_inode(&dir, &t.sb, S_IFDIR | 0755);
  init_inode(&file, &t.sb, S_IFREG | 0644);
  struct dentry *root = d_make_root(&dir);
  KASSERT_TRUE(root != nullptr);

  static const bool positive_rows[] = {true, false};
  for (bool positive : positive_rows) {
    DECLARE_WAIT_QUEUE_HEAD(wq1);
    parallel_arg b;
    b.parent = root;
    b.name = name_under(root, "x");
    init_waitqueue_head(&b.wq);
    b.result = nullptr;
    init_completion(&b.done);
    unsigned int dir_seq = dir.i_dir_seq;

    struct dentry *first = d_alloc_parallel(root, &b.name, &wq1);
    KASSERT_TRUE(!IS_ERR_OR_NULL(first) && d_in_lookup(first));
    struct task_struct *k = start_on(other_cpu(), second_looker, &b, "dbind-looker");
    KASSERT_TRUE(!IS_ERR(k));
    KEXPECT_WITHIN(2000, waitqueue_active(&wq1));

    if (positive) ihold(&file);
    d_add(first, positive ? &file : nullptr);
    KEXPECT_TRUE(!d_in_lookup(first) && !d_unhashed(first));
    KEXPECT_EQ(dir_seq + 2, dir.i_dir_seq);
    KEXPECT_EQ(positive, first->d_inode == &file);
    KEXPECT_WITHIN(2000, completion_done(&b.done));
    // The second looker gets the first one's dentry, whatever it became.
    KEXPECT_TRUE(b.result == first);
    if (!IS_ERR_OR_NULL(b.result)) dput(b.result);
    drop_and_put(first);
  }
  KEXPECT_EQ(2, atomic_read(&file.i_count));
  dput(root);
}

namespace {

// Two directories, each with seeded entries, and one dentry moved between "from" in A and "to" in
// B over and over. A lock-free reader looks both names up: any hit with a sequence that still
// validates must be the right dentry under the right parent with the right name.
struct move_race {
  struct dentry *a, *b;
  struct dentry *mover;
  struct qstr in_a, in_b;
  bool stop;
  int hits, wrong;
  struct completion done;
};

int racing_reader(void *data) {
  auto *r = static_cast<move_race *>(data);
  while (!READ_ONCE(r->stop)) {
    for (int side = 0; side < 2; side++) {
      struct dentry *parent = side ? r->b : r->a;
      const struct qstr *q = side ? &r->in_b : &r->in_a;
      unsigned int seq;
      rcu_read_lock();
      struct dentry *d = __d_lookup_rcu(parent, q, &seq);
      if (d) {
        struct dentry *p = READ_ONCE(d->d_parent);
        u32 len = READ_ONCE(d->d_name.len);
        bool name_ok = len == q->len && memcmp(READ_ONCE(d->d_name.name), q->name, len) == 0;
        if (!read_seqcount_retry(&d->d_seq, seq)) {
          r->hits++;
          if (p != parent || !name_ok) r->wrong++;
        }
      }
      rcu_read_unlock();
    }
  }
  complete(&r->done);
  ktest_park();
}

}  // namespace

KTEST_LATE(dbind, lockfree_lookups_race_moves) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode rootdir, ia, ib, f;
  init_inode(&rootdir, &t.sb, S_IFDIR | 0755);
  init_inode(&ia, &t.sb, S_IFDIR | 0755);
  init_inode(&ib, &t.sb, S_IFDIR | 0755);
  init_inode(&f, &t.sb, S_IFREG | 0644);
  struct dentry *root = d_make_root(&rootdir);
  KASSERT_TRUE(root != nullptr);
  move_race r = {};
  r.a = bound_child(root, "A", &ia);
  r.b = bound_child(root, "B", &ib);
  KASSERT_TRUE(r.a && r.b);
  // Neighbours in both directories, so that the chains hold more than the mover.
  static const char *const seeds[] = {"s0", "s1", "s2", "s3", "from", "to"};
  struct dentry *seeded[2][6] = {};
  for (int i = 0; i < 6; i++) {
    seeded[0][i] = bound_child(r.a, seeds[i], nullptr);
    seeded[1][i] = bound_child(r.b, seeds[i], nullptr);
  }
  r.in_a = name_under(r.a, "from");
  r.in_b = name_under(r.b, "to");
  r.mover = bound_child(r.a, "mover", &f);
  KASSERT_TRUE(r.mover != nullptr);
  init_completion(&r.done);

  struct task_struct *k = start_on(other_cpu(), racing_reader, &r, "dbind-rcu-look");
  KASSERT_TRUE(!IS_ERR(k));
  for (int i = 0; i < 1000; i++) {
    // Onto the seeded negative "from" in A, then onto "to" in B; the targets are rehashed each
    // time so that the next move finds them in place.
    struct dentry *target = (i & 1) ? seeded[1][5] : seeded[0][4];
    d_move(r.mover, target);
    d_rehash(target);
    if (i % 64 == 0) _cond_resched();
  }
  WRITE_ONCE(r.stop, true);
  KEXPECT_WITHIN(2000, completion_done(&r.done));
  KEXPECT_EQ(0, r.wrong);
  KEXPECT_TRUE(r.hits > 0);

  drop_and_put(r.mover);
  for (auto &row : seeded)
    for (struct dentry *d : row) drop_and_put(d);
  drop_and_put(r.a);
  drop_and_put(r.b);
  dput(root);
}
