// The dentry cache on the running kernel: names, operations, lookups, the keep-or-kill decision
// of the last reference, and (suite dcache_race) parallel lookups and lock-free lookups racing
// unhashing on both CPUs. Super blocks and inodes are built by hand.
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/list_lru.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "fs/notify/standin_events.h"
#include "cpu_thread.h"
#include "wait_until.h"

namespace {

// A super block with a dentry LRU and the given default operations.
struct test_sb {
  struct super_block sb;
  explicit test_sb(const struct dentry_operations *ops = nullptr) {
    memset(&sb, 0, sizeof(sb));
    INIT_HLIST_BL_HEAD(&sb.s_anon);
    sb.s_d_op = ops;
    sb.s_flags = MS_ACTIVE;
    ok = list_lru_init(&sb.s_dentry_lru) == 0;
  }
  ~test_sb() { list_lru_destroy(&sb.s_dentry_lru); }
  bool ok;
};

struct dentry *lookup_dir(struct inode *, struct dentry *, unsigned int) { return nullptr; }
const char *get_link(struct dentry *, struct inode *, struct delayed_call *) { return nullptr; }
const struct inode_operations dir_iops = {.lookup = lookup_dir};
const struct inode_operations plain_iops = {};
const struct inode_operations link_iops = {.get_link = get_link};

void init_inode(struct inode *inode, struct super_block *sb, umode_t mode, const struct inode_operations *iops) {
  memset(inode, 0, sizeof(*inode));
  inode->i_mode = mode;
  inode->i_sb = sb;
  inode->i_op = iops;
  inode->i_nlink = 1;
  spin_lock_init(&inode->i_lock);
  INIT_HLIST_HEAD(&inode->i_dentry);
  // Two references: the one the dentry calls give back, and one the test keeps, so that the real
  // iput never takes a hand-built inode through its final steps (eviction, the inode LRU).
  atomic_set(&inode->i_count, 2);
}

struct qstr name_under(const struct dentry *parent, const char *s) {
  struct qstr q;
  q.name = reinterpret_cast<const unsigned char *>(s);
  q.hash_len = hashlen_string(parent, s);
  return q;
}

// A hashed child of `parent`.
struct dentry *hashed_child(struct dentry *parent, const char *s) {
  struct dentry *d = d_alloc_name(parent, s);
  if (d) d_rehash(d);
  return d;
}

// Kills a dentry of ours whatever its state: unhashed, its last reference goes.
void drop_and_put(struct dentry *d) {
  d_drop(d);
  dput(d);
}

// Ends a lookup the way the binding calls do: with d_lock held, i_dir_seq odd across ending the
// in-lookup state and hashing.
void complete_lookup(struct dentry *d) {
  struct inode *dir = d->d_parent->d_inode;
  spin_lock(&d->d_lock);
  u32 n;
  for (;;) {
    n = READ_ONCE(dir->i_dir_seq);
    if (!(n & 1) && cmpxchg(&dir->i_dir_seq, n, n + 1) == n) break;
  }
  __d_lookup_done(d);
  __d_rehash(d);
  __atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE);
  spin_unlock(&d->d_lock);
}

}  // namespace

KTEST_LATE(dcache, names_inline_external_and_pseudo) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  long before = get_nr_dentry();
  struct dentry *root = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(root != nullptr);
  // No name: "/" of length 1, hash 0, its own parent, freed without a grace period.
  KEXPECT_EQ(0, strcmp("/", reinterpret_cast<const char *>(root->d_name.name)));
  KEXPECT_EQ(1u, root->d_name.len);
  KEXPECT_EQ(0u, root->d_name.hash);
  KEXPECT_TRUE(IS_ROOT(root) && d_unhashed(root));
  KEXPECT_EQ(0u, root->d_flags & DF_RCU_FREE);
  KEXPECT_EQ(1u, d_count(root));
  KEXPECT_EQ(before + 1, get_nr_dentry());

  static const struct {
    unsigned int len;
    bool external;
  } cases[] = {{1, false}, {35, false}, {36, true}, {120, true}, {255, true}};  // 120 + 9 needs a class above 128
  char buf[256];
  for (const auto &c : cases) {
    memset(buf, 'a' + c.len % 26, c.len);
    buf[c.len] = 0;
    struct dentry *d = d_alloc_name(root, buf);
    KASSERT_TRUE(d != nullptr);
    KEXPECT_EQ(c.external, d->d_name.name != d->d_iname);
    KEXPECT_EQ(c.len, d->d_name.len);
    KEXPECT_EQ(full_name_hash(root, buf, c.len), d->d_name.hash);
    KEXPECT_EQ(0, strcmp(buf, reinterpret_cast<const char *>(d->d_name.name)));
    if (c.external) {
      // The record: an 8-byte header (count 1), the bytes and a NUL.
      auto *p = container_of(const_cast<unsigned char *>(d->d_name.name), struct external_name, name[0]);
      KEXPECT_EQ(1, atomic_read(&p->u.count));
      KEXPECT_TRUE(ksize(p) >= c.len + 9);
    }
    // A child: its own reference, one on the parent, first on the parent's list, freed after a
    // grace period.
    KEXPECT_TRUE(d->d_parent == root && d->d_flags == DF_RCU_FREE);
    KEXPECT_TRUE(root->d_subdirs.next == &d->d_child);
    KEXPECT_EQ(2u, d_count(root));
    dput(d);
    KEXPECT_EQ(1u, d_count(root));
  }

  // A cursor: nameless, on no list, holding its parent.
  struct dentry *cur = d_alloc_cursor(root);
  KASSERT_TRUE(cur != nullptr);
  KEXPECT_EQ(DF_CURSOR | DF_RCU_FREE, cur->d_flags);
  KEXPECT_TRUE(cur->d_parent == root && list_empty(&cur->d_child) && list_empty(&root->d_subdirs));
  KEXPECT_EQ(2u, d_count(root));
  dput(cur);
  KEXPECT_EQ(1u, d_count(root));
  dput(root);
  KEXPECT_EQ(before, get_nr_dentry());
}

namespace {
int op_hash(const struct dentry *, struct qstr *) { return 0; }
int op_compare(const struct dentry *, unsigned int, const char *, const struct qstr *) { return 1; }
int op_revalidate(struct dentry *, unsigned int) { return 1; }
int op_delete(const struct dentry *) { return 0; }
void op_prune(struct dentry *) {}
struct dentry *op_real(struct dentry *d, const struct inode *, unsigned int) { return d; }
int op_init_refuse(struct dentry *) { return -ENOMEM; }
const struct dentry_operations all_ops = {
    .d_revalidate = op_revalidate, .d_weak_revalidate = op_revalidate, .d_hash = op_hash, .d_compare = op_compare,
    .d_delete = op_delete, .d_prune = op_prune, .d_real = op_real};
const struct dentry_operations refusing_ops = {.d_init = op_init_refuse};

bool fail_step(void *data, void *args, long *) { return *static_cast<int *>(args) == *static_cast<int *>(data); }
}  // namespace

KTEST_LATE(dcache, operations_and_allocation_failures) {
  test_sb t(&all_ops);
  KASSERT_TRUE(t.ok);
  long before = get_nr_dentry();
  struct dentry *root = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(root != nullptr);
  // The super block's table, with a flag per slot present.
  KEXPECT_TRUE(root->d_op == &all_ops);
  KEXPECT_EQ(0x400081fu, root->d_flags);

  // d_init refusing, no dentry, no external name: nothing allocated is left behind.
  t.sb.s_d_op = &refusing_ops;
  static const char long_name[] = "a name long enough to need a record of its own";
  KEXPECT_TRUE(d_alloc_name(root, "x") == nullptr);
  KEXPECT_TRUE(d_alloc_name(root, long_name) == nullptr);
  t.sb.s_d_op = nullptr;
  static const int steps[] = {0, 1};
  for (int step : steps) {
    fault_point_scope point("dcache.alloc", fail_step, &step);
    KASSERT_EQ(0, point.error());
    KEXPECT_TRUE(d_alloc_name(root, long_name) == nullptr);
    struct qstr q = name_under(root, long_name);
    KEXPECT_EQ(-ENOMEM, PTR_ERR(d_alloc_parallel(root, &q, nullptr)));
  }
  KEXPECT_EQ(1u, d_count(root));
  KEXPECT_TRUE(list_empty(&root->d_subdirs));
  KEXPECT_EQ(before + 1, get_nr_dentry());

  // d_make_root: none for no inode; a failed allocation drops the inode's reference.
  struct inode dir;
  init_inode(&dir, &t.sb, S_IFDIR | 0755, &dir_iops);
  KEXPECT_TRUE(d_make_root(nullptr) == nullptr);
  {
    int step = 0;
    fault_point_scope point("dcache.alloc", fail_step, &step);
    KEXPECT_TRUE(d_make_root(&dir) == nullptr);
    KEXPECT_EQ(1, atomic_read(&dir.i_count));
  }
  dput(root);
  KEXPECT_EQ(before, get_nr_dentry());
}

KTEST_LATE(dcache, type_flags_from_the_inode) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  static const struct {
    umode_t mode;
    const struct inode_operations *iops;
    unsigned int i_flags;
    unsigned int type;
    unsigned short opflags;
  } cases[] = {
      {S_IFDIR, &dir_iops, 0, DF_DIRECTORY_TYPE, IOP_LOOKUP},
      {S_IFDIR, &plain_iops, 0, DF_AUTODIR_TYPE, 0},
      {S_IFREG, &plain_iops, 0, DF_REGULAR_TYPE, IOP_NOFOLLOW},
      {S_IFLNK, &link_iops, 0, DF_SYMLINK_TYPE, 0},
      {0x2000, &plain_iops, 0, DF_SPECIAL_TYPE, IOP_NOFOLLOW},
      {S_IFDIR, &dir_iops, S_AUTOMOUNT, DF_DIRECTORY_TYPE | DF_NEED_AUTOMOUNT, IOP_LOOKUP},
  };
  for (const auto &c : cases) {
    struct inode inode;
    init_inode(&inode, &t.sb, c.mode, c.iops);
    inode.i_flags = c.i_flags;
    KEXPECT_EQ(c.type, d_flags_for_inode(&inode));
    KEXPECT_EQ(c.opflags, inode.i_opflags);
    // The cached facts give the same answer without the table.
    KEXPECT_EQ(c.type, d_flags_for_inode(&inode));
  }
  KEXPECT_EQ(0u, d_flags_for_inode(nullptr));

  struct inode dir;
  init_inode(&dir, &t.sb, S_IFDIR | 0755, &dir_iops);
  struct dentry *root = d_make_root(&dir);
  KASSERT_TRUE(root != nullptr);
  KEXPECT_TRUE(root->d_inode == &dir && IS_ROOT(root) && root->d_flags == DF_DIRECTORY_TYPE);
  KEXPECT_TRUE(dir.i_dentry.first == &root->d_alias);
  dput(root);
  // The kill gave the inode reference back and left the alias list.
  KEXPECT_EQ(1, atomic_read(&dir.i_count));
  KEXPECT_TRUE(dir.i_dentry.first == nullptr);
}

namespace {
// Case-blind names: "ABC" and "abc" hash and compare equal.
char fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }
int ci_hash(const struct dentry *dir, struct qstr *q) {
  if (q->len && q->name[0] == '!') return -EINVAL;
  unsigned long h = init_name_hash(dir);
  for (unsigned int i = 0; i < q->len; i++) h = partial_name_hash((unsigned char)fold((char)q->name[i]), h);
  q->hash = end_name_hash(h);
  return 0;
}
int ci_compare(const struct dentry *, unsigned int len, const char *str, const struct qstr *q) {
  if (len != q->len) return 1;
  for (unsigned int i = 0; i < len; i++)
    if (fold(str[i]) != fold((char)q->name[i])) return 1;
  return 0;
}
const struct dentry_operations ci_ops = {.d_hash = ci_hash, .d_compare = ci_compare};
}  // namespace

KTEST_LATE(dcache, lookups_with_and_without_locks) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct dentry *root = d_alloc_pseudo(&t.sb, nullptr);
  struct dentry *other = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(root && other);
  static const char long_name[] = "a name long enough to need a record of its own";
  struct dentry *a = hashed_child(root, "a");
  struct dentry *ab = hashed_child(root, "ab");
  struct dentry *lng = hashed_child(root, long_name);
  struct dentry *unhashed = d_alloc_name(root, "u");
  KASSERT_TRUE(a && ab && lng && unhashed);

  static const struct {
    const char *name;
    bool under_other;  // looked up in another directory: another salt
    int found;         // 0 none, 1 a, 2 ab, 3 the long name
  } cases[] = {{"a", false, 1}, {"ab", false, 2}, {long_name, false, 3}, {"b", false, 0}, {"u", false, 0},
               {"a", true, 0}, {"", false, 0}};
  struct dentry *want_of[] = {nullptr, a, ab, lng};
  for (const auto &c : cases) {
    struct dentry *parent = c.under_other ? other : root;
    struct qstr q = name_under(parent, c.name);
    struct dentry *want = want_of[c.found];
    unsigned int seq = 1;
    rcu_read_lock();
    struct dentry *d = __d_lookup_rcu(parent, &q, &seq);
    rcu_read_unlock();
    KEXPECT_TRUE(d == want);
    if (d) KEXPECT_EQ(0u, seq & 1);
    unsigned int count = want ? d_count(want) : 0;
    d = d_lookup(parent, &q);
    KEXPECT_TRUE(d == want);
    if (d) {
      KEXPECT_EQ(count + 1, d_count(d));
      dput(d);
    }
    struct qstr q2 = {{{0, (u32)strlen(c.name)}}, reinterpret_cast<const unsigned char *>(c.name)};
    d = d_hash_and_lookup(parent, &q2);
    KEXPECT_TRUE(d == want);
    dput(d);
  }

  // Unhashed: no lookup finds it, and the sequence a lock-free reader took fails; rehashed: found.
  unsigned int seq;
  struct qstr qa = name_under(root, "a");
  KEXPECT_TRUE(__d_lookup_rcu(root, &qa, &seq) == a);
  d_drop(a);
  KEXPECT_TRUE(read_seqcount_retry(&a->d_seq, seq));
  KEXPECT_TRUE(__d_lookup_rcu(root, &qa, &seq) == nullptr);
  KEXPECT_TRUE(d_lookup(root, &qa) == nullptr);
  d_rehash(a);
  KEXPECT_TRUE(__d_lookup_rcu(root, &qa, &seq) == a);

  // A directory whose operations hash and compare without case.
  struct dentry *ci = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(ci != nullptr);
  d_set_d_op(ci, &ci_ops);
  struct qstr qm = {{{0, 5}}, reinterpret_cast<const unsigned char *>("MiXeD")};
  KASSERT_EQ(0, ci_hash(ci, &qm));
  struct dentry *mixed = d_alloc(ci, &qm);
  KASSERT_TRUE(mixed != nullptr);
  d_rehash(mixed);
  static const struct {
    const char *name;
    long result;  // 1: found, 0: none, else the error
  } ci_cases[] = {{"mixed", 1}, {"MIXED", 1}, {"mixe", 0}, {"!bad", -EINVAL}};
  for (const auto &c : ci_cases) {
    struct qstr q = {{{0, (u32)strlen(c.name)}}, reinterpret_cast<const unsigned char *>(c.name)};
    struct dentry *d = d_hash_and_lookup(ci, &q);
    if (c.result == 1) {
      KEXPECT_TRUE(d == mixed);
      dput(d);
    } else {
      KEXPECT_EQ(c.result, IS_ERR(d) ? PTR_ERR(d) : (long)(d != nullptr));
    }
    if (c.result == 1) {
      KEXPECT_TRUE(__d_lookup_rcu(ci, &q, &seq) == mixed);
    }
  }

  // dget_parent: the parent, with one more reference.
  unsigned int before = d_count(root);
  struct dentry *p = dget_parent(ab);
  KEXPECT_TRUE(p == root);
  KEXPECT_EQ(before + 1, d_count(root));
  dput(p);

  struct dentry *children[] = {a, ab, lng, unhashed, mixed};
  for (struct dentry *d : children) drop_and_put(d);
  struct dentry *roots[] = {root, other, ci};
  for (struct dentry *d : roots) dput(d);
}

namespace {
int deleting(const struct dentry *) { return 1; }
const struct dentry_operations delete_ops = {.d_delete = deleting};

struct release_log {
  struct dentry *dentry;
  struct list_head *next;  // the killed dentry's next-sibling pointer when it was released
  int calls;
} rlog;
void log_release(struct dentry *d) {
  rlog.dentry = d;
  rlog.next = d->d_child.next;
  rlog.calls++;
}
const struct dentry_operations release_ops = {.d_release = log_release};

int iputs;
void count_iput(struct dentry *, struct inode *) { iputs++; }
const struct dentry_operations iput_ops = {.d_iput = count_iput};
}  // namespace

KTEST_LATE(dcache, last_reference_keeps_hashed_and_kills_the_rest) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  long before = get_nr_dentry();
  long unused_before = get_nr_dentry_unused();
  struct dentry *root = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(root != nullptr);

  // Hashed: kept, referenced, on the super block's LRU, still found.
  struct dentry *kept = hashed_child(root, "kept");
  KASSERT_TRUE(kept != nullptr);
  dput(kept);
  KEXPECT_EQ(0u, d_count(kept));
  KEXPECT_EQ(DF_RCU_FREE | DF_REFERENCED | DF_LRU_LIST, kept->d_flags);
  KEXPECT_EQ(1ul, list_lru_count_node(&t.sb.s_dentry_lru, 0));
  KEXPECT_EQ(unused_before + 1, get_nr_dentry_unused());
  struct qstr q = name_under(root, "kept");
  KEXPECT_TRUE(d_lookup(root, &q) == kept);
  dput(kept);  // once more: it stays listed once
  KEXPECT_EQ(1ul, list_lru_count_node(&t.sb.s_dentry_lru, 0));
  KEXPECT_EQ(2u, d_count(root));

  // Unhashed, with an unhashed parent: both killed, the parent by the cascade.
  struct dentry *p = d_alloc_name(root, "p");
  KASSERT_TRUE(p != nullptr);
  struct dentry *c = d_alloc_name(p, "c");
  KASSERT_TRUE(c != nullptr);
  dput(p);  // the child still holds it
  KEXPECT_EQ(1u, d_count(p));
  KEXPECT_EQ(before + 4, get_nr_dentry());
  dput(c);
  KEXPECT_EQ(before + 2, get_nr_dentry());
  KEXPECT_EQ(2u, d_count(root));

  // Hashed but disconnected, or refused by d_delete: killed at once too.
  struct dentry *disc = hashed_child(root, "disc");
  KASSERT_TRUE(disc != nullptr);
  spin_lock(&disc->d_lock);
  disc->d_flags |= DF_DISCONNECTED;
  spin_unlock(&disc->d_lock);
  dput(disc);
  KEXPECT_EQ(before + 2, get_nr_dentry());
  struct dentry *del = hashed_child(root, "del");
  KASSERT_TRUE(del != nullptr);
  d_set_d_op(del, &delete_ops);
  dput(del);
  KEXPECT_EQ(before + 2, get_nr_dentry());

  // An unused dentry leaves the LRU when it is killed.
  d_drop(kept);
  dget(kept);
  dput(kept);
  KEXPECT_EQ(0ul, list_lru_count_node(&t.sb.s_dentry_lru, 0));
  KEXPECT_EQ(unused_before, get_nr_dentry_unused());
  KEXPECT_EQ(1u, d_count(root));
  dput(root);
  KEXPECT_EQ(before, get_nr_dentry());
}

KTEST_LATE(dcache, killing_releases_inode_and_skips_cursors) {
  test_sb t(&release_ops);
  KASSERT_TRUE(t.ok);
  struct dentry *root = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(root != nullptr);
  // Children, newest first: y, cursor, cursor, z.
  struct dentry *z = d_alloc_name(root, "z");
  struct dentry *c1 = d_alloc_cursor(root);
  struct dentry *c2 = d_alloc_cursor(root);
  KASSERT_TRUE(z && c1 && c2);
  spin_lock(&root->d_lock);
  list_add(&c1->d_child, &root->d_subdirs);
  list_add(&c2->d_child, &root->d_subdirs);
  spin_unlock(&root->d_lock);
  struct dentry *y = d_alloc_name(root, "y");
  KASSERT_TRUE(y != nullptr);
  rlog = {};
  dput(y);
  // A walk resuming from the killed y goes on at z, never at a cursor.
  KEXPECT_TRUE(rlog.dentry == y && rlog.calls == 1);
  KEXPECT_TRUE(rlog.next == &z->d_child);

  // The last child before the end of the list: its stale pointer is the end.
  rlog = {};
  dput(z);
  KEXPECT_TRUE(rlog.next == &root->d_subdirs);
  dput(c1);
  dput(c2);

  // A positive dentry without links: the inode's own deletion is reported, its marks dropped,
  // and its reference given back (by d_iput when the operations have it).
  static const bool own_iputs[] = {false, true};
  for (bool own_iput : own_iputs) {
    struct inode file;
    init_inode(&file, &t.sb, S_IFREG | 0644, &plain_iops);
    file.i_nlink = 0;
    t.sb.s_d_op = own_iput ? &iput_ops : nullptr;
    struct dentry *f = d_alloc_name(root, "f");
    KASSERT_TRUE(f != nullptr);
    d_instantiate(f, &file);
    KEXPECT_EQ(DF_REGULAR_TYPE, f->d_flags & DF_TYPE);
    unsigned long events = fsnotify_standin_count();
    iputs = 0;
    dput(f);
    KEXPECT_EQ(events + 2, fsnotify_standin_count());
    struct fsnotify_standin_event sent = fsnotify_standin_event(1), dropped = fsnotify_standin_event(0);
    KEXPECT_TRUE(sent.inode == &file && sent.mask == FS_DELETE_SELF && !sent.inode_delete);
    KEXPECT_TRUE(dropped.inode == &file && dropped.inode_delete);
    KEXPECT_EQ(own_iput ? 2 : 1, atomic_read(&file.i_count));
    KEXPECT_EQ(own_iput ? 1 : 0, iputs);
    KEXPECT_TRUE(file.i_dentry.first == nullptr);
  }
  t.sb.s_d_op = nullptr;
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
  bool was_in_lookup;
  struct completion done;
};

int second_looker(void *data) {
  auto *a = static_cast<parallel_arg *>(data);
  a->result = d_alloc_parallel(a->parent, &a->name, &a->wq);
  a->was_in_lookup = !IS_ERR_OR_NULL(a->result) && d_in_lookup(a->result);
  complete(&a->done);
  ktest_park();
}

}  // namespace

KTEST_LATE(dcache_race, parallel_lookups_of_one_name) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode dir;
  init_inode(&dir, &t.sb, S_IFDIR | 0755, &dir_iops);
  struct dentry *root = d_make_root(&dir);
  KASSERT_TRUE(root != nullptr);

  // The first looker completes its lookup (hashing the dentry) or gives up on it.
  static const bool completes[] = {true, false};
  for (bool first_completes : completes) {
    DECLARE_WAIT_QUEUE_HEAD(wq1);
    parallel_arg b;
    b.parent = root;
    b.name = name_under(root, "x");
    init_waitqueue_head(&b.wq);
    b.result = nullptr;
    init_completion(&b.done);
    unsigned int dir_seq = dir.i_dir_seq;

    struct dentry *first = d_alloc_parallel(root, &b.name, &wq1);
    KASSERT_TRUE(!IS_ERR_OR_NULL(first));
    KEXPECT_TRUE(d_in_lookup(first) && first->d_wait == &wq1);

    struct task_struct *k = start_on(other_cpu(), second_looker, &b, "dcache-looker");
    KASSERT_TRUE(!IS_ERR(k));
    // The second looker finds ours in lookup and sleeps on its queue.
    KEXPECT_WITHIN(2000, waitqueue_active(&wq1));
    KEXPECT_TRUE(!completion_done(&b.done));

    if (first_completes) {
      complete_lookup(first);
      KEXPECT_EQ(dir_seq + 2, dir.i_dir_seq);
    } else {
      d_lookup_done(first);
    }
    // Out of lookup, its queue emptied by the wake-up; d_lru (which held d_wait) is a list again.
    KEXPECT_TRUE(!d_in_lookup(first) && list_empty(&first->d_lru));
    KEXPECT_TRUE(!waitqueue_active(&wq1));
    if (!first_completes) dput(first);
    KEXPECT_WITHIN(2000, completion_done(&b.done));

    if (first_completes) {
      // The second sees the first's result.
      KEXPECT_TRUE(b.result == first && !b.was_in_lookup);
      dput(b.result);
      drop_and_put(first);
    } else {
      // The first gave up: the second retried and is the looker now.
      KASSERT_TRUE(!IS_ERR_OR_NULL(b.result));
      KEXPECT_TRUE(b.result != first && b.was_in_lookup && b.result->d_wait == &b.wq);
      KEXPECT_TRUE(b.result->d_flags & DF_PAR_LOOKUP);
      d_lookup_done(b.result);
      dput(b.result);
    }
  }
  KEXPECT_EQ(1u, d_count(root));
  dput(root);
}

namespace {

struct drop_race {
  struct dentry *parent;
  struct dentry *victim;
  struct qstr name;
  int rounds;
  int drops;       // completed d_drop calls, published after each
  bool stop;
  int found, missed, wrong, stale_valid;
  struct completion done;
};

// Looks the name up lock-free over and over. After every hit it waits for the next completed
// d_drop: by then the sequence it was given must fail validation.
int lockfree_looker(void *data) {
  auto *r = static_cast<drop_race *>(data);
  while (!READ_ONCE(r->stop)) {
    unsigned int seq;
    rcu_read_lock();
    struct dentry *d = __d_lookup_rcu(r->parent, &r->name, &seq);
    int drops = __atomic_load_n(&r->drops, __ATOMIC_ACQUIRE);
    if (!d) {
      rcu_read_unlock();
      r->missed++;
      continue;
    }
    r->found++;
    if (d != r->victim || (seq & 1)) r->wrong++;
    while (__atomic_load_n(&r->drops, __ATOMIC_ACQUIRE) == drops && !READ_ONCE(r->stop)) barrier();
    if (__atomic_load_n(&r->drops, __ATOMIC_ACQUIRE) != drops && !read_seqcount_retry(&d->d_seq, seq))
      r->stale_valid++;
    rcu_read_unlock();
  }
  complete(&r->done);
  ktest_park();
}

}  // namespace

KTEST_LATE(dcache_race, lockfree_lookup_against_unhashing) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct dentry *root = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(root != nullptr);
  drop_race r = {};
  r.parent = root;
  r.name = name_under(root, "victim");
  r.victim = d_alloc_name(root, "victim");
  KASSERT_TRUE(r.victim != nullptr);
  init_completion(&r.done);

  struct task_struct *k = start_on(other_cpu(), lockfree_looker, &r, "dcache-rcu-look");
  KASSERT_TRUE(!IS_ERR(k));
  for (int i = 0; i < 2000; i++) {
    d_rehash(r.victim);
    for (int spin = 0; spin < (i % 7) * 20; spin++) barrier();
    d_drop(r.victim);
    __atomic_store_n(&r.drops, r.drops + 1, __ATOMIC_RELEASE);
    if (i % 64 == 0) _cond_resched();
  }
  WRITE_ONCE(r.stop, true);
  KEXPECT_WITHIN(2000, completion_done(&r.done));

  KEXPECT_EQ(0, r.wrong);
  KEXPECT_EQ(0, r.stale_valid);
  // The hits are what is checked: without any, the race was not run.
  KEXPECT_TRUE(r.found > 0);
  dput(r.victim);
  dput(root);
}
