// The path walk over a testfs tree that is the task's root: the walk table, "..", mounts, links
// and their budget, protected links, and the single-name and locked lookups.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sprintf.h>

#include "fs/tests/mount_fixture.h"
#include "fs/tests/namei_fixture.h"

using namespace namei_fixture;

namespace namei_fixture {
struct reval *g_reval;
namespace {
int reval_revalidate(struct dentry *, unsigned int flags) {
  struct reval *r = g_reval;
  if (flags & LK_RCU) return r->rcu_answer;
  int i = r->calls < 3 ? r->calls : 3;
  r->calls++;
  return r->answers[i];
}
int reval_weak(struct dentry *, unsigned int flags) {
  struct reval *r = g_reval;
  int i = r->weak_calls < 3 ? r->weak_calls : 3;
  r->weak_calls++;
  r->weak_flags = flags;
  return r->weak_answers[i];
}
}  // namespace
constinit const struct dentry_operations reval_dops = {
    .d_revalidate = reval_revalidate,
    .d_weak_revalidate = reval_weak,
    .d_delete = always_delete_dentry,
};
}  // namespace namei_fixture

namespace {

// What a walk gave: the error, or 0 and the dentry (its references dropped again).
struct outcome {
  int err;
  struct dentry *dentry;
  struct vfsmount *mnt;
};
outcome walk_to(const char *name, unsigned flags) {
  struct path p;
  int err = walk(name, flags, &p);
  if (err) return {err, nullptr, nullptr};
  path_put(&p);
  return {0, p.dentry, p.mnt};
}

}  // namespace

namespace {
// c<i> links to c<i+1>; c<last> to "d".
bool make_chain(tree &t, const char *prefix, int first, int last, const char *end) {
  char name[16], target[16];
  for (int i = first; i <= last; i++) {
    snprintf(name, sizeof(name), "%s%d", prefix, i);
    if (i == last)
      strscpy(target, end, sizeof(target));
    else
      snprintf(target, sizeof(target), "%s%d", prefix, i + 1);
    if (!t.link(nullptr, name, target)) return false;
  }
  return true;
}

// A directory whose lookup runs a walk of its own (as a stacked file system's would): the chain
// at "/n1", 20 links long.
struct dentry *nested_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  struct path p;
  int err = kern_path("/n1", LK_FOLLOW, &p);
  if (err) return ERR_PTR(err);
  path_put(&p);
  return simple_lookup(dir, dentry, flags);
}
struct inode_operations nested_dir_iops;
}  // namespace

KTEST_LATE(namei, walk_table) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *root = t.mnt->mnt_root;
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *f = t.file(nullptr, "f");
  struct dentry *df = t.file(d, "f");
  struct dentry *l = t.link(nullptr, "l", "d");
  KASSERT_TRUE(d && f && df && l);

  static const struct {
    const char *name;
    unsigned flags;
    int err;
    int want;  // 0 root, 1 d, 2 f, 3 d/f, 4 l
  } cases[] = {
      {"/", 0, 0, 0},         {"////", 0, 0, 0},        {"", 0, -ENOENT, 0},     {"", LK_EMPTY, 0, 0},
      {"f/", 0, -ENOTDIR, 0}, {"l/", 0, 0, 1},          {"l", 0, 0, 4},          {"l", LK_FOLLOW, 0, 1},
      {"d/f/x", 0, -ENOTDIR, 0}, {"none/x", 0, -ENOENT, 0}, {"none", 0, -ENOENT, 0}, {"..", 0, 0, 0},
      {"/../..", 0, 0, 0},    {"d/..", 0, 0, 0},        {"d/./f", 0, 0, 3},      {"l/f", 0, 0, 3},
      {"d//f", 0, 0, 3},      {"d/f", LK_DIRECTORY, -ENOTDIR, 0}, {"d/", LK_DIRECTORY, 0, 1},
      {"f/.", 0, -ENOTDIR, 0}, {"./d/../f", 0, 0, 2},
  };
  struct dentry *const wants[] = {root, d, f, df, l};
  for (const auto &c : cases) {
    outcome o = walk_to(c.name, c.flags);
    if (o.err != c.err || (!c.err && o.dentry != wants[c.want]))
      printk("namei: \"%s\" flags %#x gave %d (%p), want %d\n", c.name, c.flags, o.err, o.dentry, c.err);
    KEXPECT_EQ(c.err, o.err);
    if (!c.err) KEXPECT_TRUE(o.dentry == wants[c.want]);
  }
  // Names that end at the start look nothing up.
  int before = atomic_read(&testfs_counts.lookups);
  KEXPECT_EQ(0, walk_to("/", 0).err);
  KEXPECT_EQ(0, walk_to("////", 0).err);
  KEXPECT_EQ(0, walk_to("", LK_EMPTY).err);
  KEXPECT_EQ(before, atomic_read(&testfs_counts.lookups));
  // A name that misses reaches the file system once, although both walks ran.
  KEXPECT_EQ(-ENOENT, walk_to("missing", 0).err);
  KEXPECT_EQ(before + 1, atomic_read(&testfs_counts.lookups));
  // The name limits reach the walk.
  static char longname[PATH_MAX + 1];
  memset(longname, 'a', PATH_MAX);
  longname[PATH_MAX] = 0;
  KEXPECT_EQ(-ENAMETOOLONG, walk_to(longname, 0).err);
}

// ".." at the root of a mount continues above its mount point; stacked mounts are crossed to the
// top one; the mount-point lookup gives the top mount.
KTEST_LATE(namei, dotdot_and_mounts) {
  tree t(true);
  KASSERT_TRUE(t.ok);
  struct dentry *m = t.dir(nullptr, "m");
  KASSERT_TRUE(m != nullptr);
  struct vfsmount *lower = vfs_kern_mount(&testfs_type, 0, "testfs", nullptr);
  KASSERT_TRUE(!IS_ERR(lower));
  KASSERT_EQ(0, attach(lower, t.mnt, m));
  struct vfsmount *upper = vfs_kern_mount(&testfs_type, 0, "testfs", nullptr);
  KASSERT_TRUE(!IS_ERR(upper));
  KASSERT_EQ(0, attach(upper, t.mnt, m));
  struct dentry *x = tree::keep(testfs_mkdir(upper->mnt_root, "x", 0755));
  KASSERT_TRUE(x != nullptr);

  outcome o = walk_to("/m", 0);
  KEXPECT_EQ(0, o.err);
  KEXPECT_TRUE(o.mnt == upper && o.dentry == upper->mnt_root);
  o = walk_to("/m/x", 0);
  KEXPECT_TRUE(o.err == 0 && o.mnt == upper && o.dentry == x);
  static const char *const up_names[] = {"/m/..", "/m/x/../..", "m/x/../../m/.."};
  for (const char *name : up_names) {
    o = walk_to(name, 0);
    KEXPECT_EQ(0, o.err);
    KEXPECT_TRUE(o.mnt == t.mnt && o.dentry == t.mnt->mnt_root);
  }
  // The top of the tree stays.
  o = walk_to("/..", 0);
  KEXPECT_TRUE(o.err == 0 && o.mnt == t.mnt && o.dentry == t.mnt->mnt_root);

  struct path p;
  KEXPECT_EQ(0, kern_path_mountpoint(AT_FDCWD, "/m", &p, 0));
  KEXPECT_TRUE(p.mnt == upper && p.dentry == upper->mnt_root);
  path_put(&p);
  KEXPECT_EQ(-ENOENT, kern_path_mountpoint(AT_FDCWD, "/nothing", &p, 0));

  // follow_up and follow_down_one by hand: upper sits on lower's root, lower on m.
  p = {mntget(upper), dget(upper->mnt_root)};
  KEXPECT_EQ(1, follow_up(&p));
  KEXPECT_TRUE(p.mnt == lower && p.dentry == lower->mnt_root);
  KEXPECT_EQ(1, follow_up(&p));
  KEXPECT_TRUE(p.mnt == t.mnt && p.dentry == m);
  KEXPECT_EQ(1, follow_down_one(&p));
  KEXPECT_TRUE(p.mnt == lower && p.dentry == lower->mnt_root);
  KEXPECT_EQ(1, follow_down_one(&p));
  KEXPECT_TRUE(p.mnt == upper);
  KEXPECT_EQ(0, follow_down_one(&p));
  KEXPECT_EQ(0, follow_down(&p));
  path_put(&p);
  p = t.root();
  path_get(&p);
  KEXPECT_EQ(0, follow_up(&p));
  path_put(&p);

  detach(upper);
  detach(lower);
}

// A mount of a subdirectory (/s, as a bind mount has it) loses the way up when the directory the
// walk stands in is moved out of /s.
KTEST_LATE(namei, dotdot_leaving_bind_subtree) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *s = t.dir(nullptr, "s");
  struct dentry *sub = s ? t.dir(s, "sub") : nullptr;
  KASSERT_TRUE(sub != nullptr);
  test_mount bind(s, t.mnt->mnt_sb, 0);
  KASSERT_TRUE(bind.mnt != nullptr);
  struct path inside = {bind.mnt, sub};
  set_fs_pwd(current->fs, &inside);

  KEXPECT_TRUE(walk_to("..", 0).dentry == s);

  // Move sub to the top of the file system, outside the mount's root.
  struct dentry *target = d_alloc_name(t.mnt->mnt_root, "moved");
  KASSERT_TRUE(target != nullptr);
  d_add(target, nullptr);
  d_move(sub, target);
  dput(target);
  KEXPECT_EQ(-ENOENT, walk_to("..", 0).err);
  KEXPECT_TRUE(walk_to(".", 0).dentry == sub);

  // And back, so that the tree is whole for its teardown.
  target = d_alloc_name(s, "sub");
  KASSERT_TRUE(target != nullptr);
  d_add(target, nullptr);
  d_move(sub, target);
  dput(target);
  KEXPECT_TRUE(walk_to("..", 0).dentry == s);
  struct path top = t.root();
  set_fs_pwd(current->fs, &top);
}

KTEST_LATE(namei, link_budget) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(d != nullptr);
  KASSERT_TRUE(make_chain(t, "c", 0, 39, "d"));  // c0 .. c39: 40 links
  KASSERT_TRUE(t.link(nullptr, "over", "c0"));  // 41
  outcome o = walk_to("c0", LK_FOLLOW);
  KEXPECT_EQ(0, o.err);
  KEXPECT_TRUE(o.dentry == d);
  KEXPECT_EQ(-ELOOP, walk_to("over", LK_FOLLOW).err);
  KEXPECT_EQ(-ELOOP, walk_to("over/", 0).err);
  KEXPECT_TRUE(walk_to("c0/", 0).dentry == d);

  // One budget across nested walks: 21 links outside, then 20 inside the file system's lookup.
  struct dentry *nest = t.dir(nullptr, "nest");
  KASSERT_TRUE(nest != nullptr);
  nested_dir_iops = *nest->d_inode->i_op;
  nested_dir_iops.lookup = nested_lookup;
  nest->d_inode->i_op = &nested_dir_iops;
  KASSERT_TRUE(make_chain(t, "n", 1, 20, "d"));
  KASSERT_TRUE(make_chain(t, "k", 1, 21, "nest"));
  KASSERT_TRUE(t.link(nullptr, "k0", "nest"));
  KEXPECT_EQ(-ELOOP, walk_to("k1/x", 0).err);
  KEXPECT_EQ(-ENOENT, walk_to("k0/y", 0).err);  // 1 + 20 links: the inner walk succeeds
  KEXPECT_TRUE(current->nameidata == nullptr);
}

KTEST_LATE(namei, link_stack) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *f = d ? t.file(d, "f") : nullptr;
  KASSERT_TRUE(f != nullptr);
  // Links in the middle of a name nest: p1 holds p2 holds p3.
  KASSERT_TRUE(t.link(nullptr, "p3", "d") && t.link(nullptr, "p2", "p3/.") && t.link(nullptr, "p1", "p2/."));
  KASSERT_TRUE(t.link(nullptr, "abs", "/d"));
  unsigned long allocs = namei_stats.stack_allocs;
  KEXPECT_TRUE(walk_to("p2/f", 0).dentry == f);
  KEXPECT_EQ(allocs, namei_stats.stack_allocs);
  KEXPECT_TRUE(walk_to("p1/f", 0).dentry == f);
  KEXPECT_EQ(allocs + 1, namei_stats.stack_allocs);
  // A body starting with '/' jumps to the root.
  KEXPECT_TRUE(walk_to("d/../abs/f", 0).dentry == f);
}

// "protected_symlinks": a link in a sticky world-writable directory is followed by its owner, and by
// anyone when the directory's owner owns the link as well; everyone follows with the setting 0.
KTEST_LATE(namei, protected_symlinks) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *tmp = t.dir(nullptr, "tmp", 01777);
  struct dentry *ln = tmp ? t.link(tmp, "ln", "/d") : nullptr;
  struct dentry *own = tmp ? t.link(tmp, "own", "/d") : nullptr;
  struct dentry *quiet = t.dir(nullptr, "quiet", 0777);  // world-writable, not sticky
  struct dentry *qln = quiet ? t.link(quiet, "ln", "/d") : nullptr;
  KASSERT_TRUE(d && ln && own && qln);
  tmp->d_inode->i_uid.val = 300;
  ln->d_inode->i_uid.val = 200;
  qln->d_inode->i_uid.val = 200;
  own->d_inode->i_uid.val = 300;

  int saved = sysctl_protected_symlinks;
  static const struct {
    int setting;
    const char *name;
    u32 uid;
    int err;
  } cases[] = {
      {1, "tmp/ln", 100, -EACCES}, {1, "tmp/ln", 200, 0},  {1, "tmp/ln", 300, -EACCES}, {1, "tmp/own", 100, 0},
      {1, "quiet/ln", 100, 0},     {0, "tmp/ln", 100, 0},  {0, "tmp/ln", 300, 0},
  };
  for (const auto &c : cases) {
    sysctl_protected_symlinks = c.setting;
    as_user u(c.uid, c.uid);
    outcome o = walk_to(c.name, LK_FOLLOW);
    if (o.err != c.err) printk("namei: %s as %u with %d gave %d\n", c.name, c.uid, c.setting, o.err);
    KEXPECT_EQ(c.err, o.err);
    if (!c.err) KEXPECT_TRUE(o.dentry == d);
  }
  // In the middle of a name the rule does not apply.
  sysctl_protected_symlinks = 1;
  {
    as_user u(100, 100);
    KEXPECT_EQ(0, walk_to("tmp/ln/.", 0).err);
  }
  // The lock-free walk leaves the refusal to the reference walk, which starts over: the links
  // the first walk followed do not count again (30 + 31 would be past the budget).
  KASSERT_TRUE(make_chain(t, "q", 1, 30, "tmp/ln"));
  t.mnt->mnt_flags |= MNT_NOATIME;  // so that the first walk follows them all lock-free
  {
    as_user u(100, 100);
    unsigned long fallbacks = namei_stats.rcu_fallbacks;
    KEXPECT_EQ(-EACCES, walk_to("q1", LK_FOLLOW).err);
    KEXPECT_EQ(fallbacks, namei_stats.rcu_fallbacks);
  }
  sysctl_protected_symlinks = saved;
}

KTEST_LATE(namei, single_name_lookups) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *root = t.mnt->mnt_root;
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(d != nullptr);

  static const struct {
    const char *name;
    int len;
  } refused[] = {{"", 0}, {".", 1}, {"..", 2}, {"a/b", 3}, {"a\0b", 3}};
  inode_lock(root->d_inode);
  for (const auto &c : refused) KEXPECT_EQ(-EACCES, PTR_ERR(lookup_one_len(c.name, root, c.len)));
  struct dentry *got = lookup_one_len("d", root, 1);
  KEXPECT_TRUE(got == d);
  if (!IS_ERR(got)) dput(got);
  got = lookup_one_len("nothing", root, 7);
  KEXPECT_TRUE(!IS_ERR(got) && got->d_inode == nullptr);
  if (!IS_ERR(got)) dput(got);
  inode_unlock(root->d_inode);
  got = lookup_one_len_unlocked("d", root, 1);
  KEXPECT_TRUE(got == d);
  if (!IS_ERR(got)) dput(got);
  KEXPECT_EQ(-EACCES, PTR_ERR(lookup_one_len_unlocked("..", root, 2)));

  struct path p;
  KEXPECT_EQ(-EINVAL, PTR_ERR(kern_path_locked("d/..", &p)));
  KEXPECT_EQ(-EINVAL, PTR_ERR(kern_path_locked("/", &p)));
  got = kern_path_locked("d/new", &p);
  KASSERT_TRUE(!IS_ERR(got));
  KEXPECT_TRUE(got->d_inode == nullptr && got->d_parent == d && p.dentry == d);
  KEXPECT_TRUE(rwsem_is_locked(&d->d_inode->i_rwsem));
  inode_unlock(d->d_inode);
  dput(got);
  path_put(&p);

  // The parent walk hands out the last component and its type.
  struct qstr last;
  int type;
  struct filename *name = filename_parentat(AT_FDCWD, getname_kernel("d/x.y"), 0, &p, &last, &type);
  KASSERT_TRUE(!IS_ERR(name));
  KEXPECT_TRUE(p.dentry == d && type == COMP_NORMAL && last.len == 3 && !memcmp(last.name, "x.y", 3));
  KEXPECT_EQ(full_name_hash(d, "x.y", 3), last.hash);
  path_put(&p);
  putname(name);

  // vfs_path_lookup walks inside the given root: ".." cannot leave it. A root that is not a
  // directory serves an empty name only.
  KEXPECT_EQ(0, vfs_path_lookup(d, t.mnt, "../..", 0, &p));
  KEXPECT_TRUE(p.dentry == d);
  path_put(&p);
  struct dentry *f = t.file(d, "f");
  KASSERT_TRUE(f != nullptr);
  KEXPECT_EQ(-ENOTDIR, vfs_path_lookup(f, t.mnt, "x", 0, &p));
  KEXPECT_EQ(0, vfs_path_lookup(f, t.mnt, "", 0, &p));
  KEXPECT_TRUE(p.dentry == f);
  path_put(&p);
}

namespace {
// A link whose body is a place rather than a text, as /proc's descriptor links are: get_link
// moves the walk there itself. It needs the dentry, so the lock-free walk hands it on.
struct path g_jump_to;
const char *jump_get_link(struct dentry *dentry, struct inode *, struct delayed_call *) {
  if (!dentry) return ERR_PTR(-ECHILD);
  struct path p = g_jump_to;
  path_get(&p);
  nd_jump_link(&p);
  return nullptr;
}
constinit const struct inode_operations jump_iops = {.get_link = jump_get_link};
}  // namespace

KTEST_LATE(namei, jumping_links_and_pts) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *df = d ? t.file(d, "f") : nullptr;
  struct dentry *magic = t.link(nullptr, "magic", "unused");
  KASSERT_TRUE(df && magic);
  struct inode *inode = magic->d_inode;
  char *text = inode->i_link;
  inode->i_link = nullptr;
  inode->i_op = &jump_iops;
  g_jump_to = {t.mnt, d};

  outcome o = walk_to("magic", LK_FOLLOW);
  KEXPECT_TRUE(o.err == 0 && o.dentry == d);
  KEXPECT_TRUE(walk_to("magic/f", 0).dentry == df);
  KEXPECT_TRUE(walk_to("magic/..", 0).dentry == t.mnt->mnt_root);
  KEXPECT_TRUE(walk_to("magic", 0).dentry == magic);
  inode->i_link = text;
  inode->i_op = &simple_symlink_inode_operations;

  // The "pts" beside a device node.
  struct dentry *ptmx = t.file(d, "ptmx");
  KASSERT_TRUE(ptmx != nullptr);
  struct path p = {mntget(t.mnt), dget(ptmx)};
  KEXPECT_EQ(-ENOENT, path_pts(&p));
  KEXPECT_TRUE(p.dentry == ptmx);
  struct dentry *pts = t.dir(d, "pts");
  KASSERT_TRUE(pts != nullptr);
  KEXPECT_EQ(0, path_pts(&p));
  KEXPECT_TRUE(p.dentry == pts && p.mnt == t.mnt);
  path_put(&p);
}
