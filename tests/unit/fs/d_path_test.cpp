// The path-name builders over dentries and mounts made by hand: the task's root, deleted files,
// mount crossing, paths outside the root, unlinked dentries, pseudo-file names and the buffer
// limits of each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/path.h>
#include <vorex/sched.h>

#include "fs/mount.h"

DEFINE_SEQLOCK(rename_lock);
DEFINE_SEQLOCK(mount_lock);

namespace {

struct fs_struct task_fs;
struct task_struct task;
struct mnt_namespace ns;

}  // namespace

struct task_struct *get_current() { return &task; }

namespace {

// A hashed marker: any non-null pprev reads as hashed.
struct hlist_bl_node **const kHashed = reinterpret_cast<struct hlist_bl_node **>(8);

struct fake_dentry {
  struct dentry d = {};
  std::string name;
};

struct tree : ::testing::Test {
  fake_dentry nodes[16];
  int used = 0;
  struct mount mounts[3] = {};

  // A root dentry (its own parent).
  struct dentry *root(const char *name = "/") {
    fake_dentry &n = nodes[used++];
    n.name = name;
    n.d.d_parent = &n.d;
    n.d.d_name = QSTR_INIT(n.name.c_str(), (u32)n.name.size());
    n.d.d_hash.pprev = kHashed;
    return &n.d;
  }
  struct dentry *child(struct dentry *parent, const char *name, bool hashed = true) {
    struct dentry *d = root(name);
    d->d_parent = parent;
    if (!hashed) d->d_hash.pprev = nullptr;
    return d;
  }
  // Mount i with root dentry r, on (parent mount, mountpoint) or attached nowhere.
  struct vfsmount *mount(int i, struct dentry *r, struct mnt_namespace *in, int parent = -1,
                         struct dentry *mp = nullptr) {
    struct mount &m = mounts[i];
    m.mnt.mnt_root = r;
    m.mnt_ns = in;
    m.mnt_parent = parent < 0 ? &m : &mounts[parent];
    m.mnt_mountpoint = parent < 0 ? r : mp;
    return &m.mnt;
  }
  void set_root(struct vfsmount *mnt, struct dentry *d) {
    task.fs = &task_fs;
    task_fs.root = {mnt, d};
  }
};

std::string str(const char *p) { return IS_ERR(p) ? "ERR" + std::to_string(PTR_ERR(p)) : p ? p : "NULL"; }

TEST_F(tree, d_path_root_deleted_and_limits) {
  struct dentry *r = root();
  struct vfsmount *m = mount(0, r, &ns);
  set_root(m, r);
  struct dentry *a = child(r, "a");
  struct dentry *b = child(a, "b");
  char buf[64];

  struct path p = {m, r};
  EXPECT_EQ("/", str(d_path(&p, buf, sizeof(buf))));
  EXPECT_EQ("ERR-78", str(d_path(&p, buf, 1)));
  EXPECT_EQ("/", str(d_path(&p, buf, 2)));

  p = {m, b};
  EXPECT_EQ("/a/b", str(d_path(&p, buf, sizeof(buf))));
  // Exactly "/a/b" and the NUL fits; one byte less does not.
  char *s = d_path(&p, buf, 5);
  EXPECT_EQ(buf, s);
  EXPECT_EQ("ERR-78", str(d_path(&p, buf, 4)));

  // An open file whose name was unlinked.
  b->d_hash.pprev = nullptr;
  EXPECT_EQ("/a/b (deleted)", str(d_path(&p, buf, sizeof(buf))));
  EXPECT_EQ("ERR-78", str(d_path(&p, buf, 14)));
  EXPECT_EQ("/a/b (deleted)", str(d_path(&p, buf, 15)));
}

TEST_F(tree, prepend_path_crosses_mounts_and_reports_where_it_stopped) {
  // Mount 0: / with /mnt; mount 1 on /mnt holds /x/y.
  struct dentry *r0 = root(), *mnt_dir = child(r0, "mnt");
  struct dentry *r1 = root(), *x = child(r1, "x"), *y = child(x, "y");
  struct vfsmount *m0 = mount(0, r0, &ns);
  struct vfsmount *m1 = mount(1, r1, &ns, 0, mnt_dir);
  char buf[64];
  struct path p = {m1, y};

  set_root(m0, r0);
  EXPECT_EQ("/mnt/x/y", str(d_path(&p, buf, sizeof(buf))));
  struct path top = {m0, r0};
  EXPECT_EQ("/mnt/x/y", str(__d_path(&p, &top, buf, sizeof(buf))));
  EXPECT_EQ("/mnt/x/y", str(d_absolute_path(&p, buf, sizeof(buf))));
  // The root of the second mount as root: the path below it.
  top = {m1, r1};
  EXPECT_EQ("/x/y", str(__d_path(&p, &top, buf, sizeof(buf))));
  // A root that is not above the path: none from __d_path, the full path without a marker from
  // d_path.
  top = {m1, x};
  struct path other = {m0, mnt_dir};
  EXPECT_EQ("NULL", str(__d_path(&other, &top, buf, sizeof(buf))));
  set_root(m1, x);
  EXPECT_EQ("/mnt", str(d_path(&other, buf, sizeof(buf))));

  // A mount in no namespace, and a dentry cut off from its mount's tree.
  struct dentry *r2 = root(), *z = child(r2, "z");
  struct vfsmount *m2 = mount(2, r2, nullptr);
  p = {m2, z};
  EXPECT_EQ("ERR-22", str(d_absolute_path(&p, buf, sizeof(buf))));
  struct dentry *cut = root(), *w = child(cut, "w");
  p = {m0, w};
  EXPECT_EQ("ERR-22", str(d_absolute_path(&p, buf, sizeof(buf))));
  top = {m0, r0};
  EXPECT_EQ("NULL", str(__d_path(&p, &top, buf, sizeof(buf))));
  // Mount 0 itself is in the namespace: its top is where the absolute path starts.
  p = {m0, mnt_dir};
  EXPECT_EQ("/mnt", str(d_absolute_path(&p, buf, sizeof(buf))));
}

TEST_F(tree, dentry_path_marks_unlinked_dentries) {
  struct dentry *r = root(), *a = child(r, "a"), *b = child(a, "b");
  char buf[64];
  EXPECT_EQ("/", str(dentry_path_raw(r, buf, sizeof(buf))));
  EXPECT_EQ("ERR-78", str(dentry_path_raw(r, buf, 1)));
  EXPECT_EQ("/", str(dentry_path_raw(r, buf, 2)));
  EXPECT_EQ("/a/b", str(dentry_path(b, buf, sizeof(buf))));
  EXPECT_EQ("/a/b", str(dentry_path_raw(b, buf, 5)));
  EXPECT_EQ("ERR-78", str(dentry_path_raw(b, buf, 4)));
  b->d_hash.pprev = nullptr;
  EXPECT_EQ("/a/b//deleted", str(dentry_path(b, buf, sizeof(buf))));
  EXPECT_EQ("/a/b//deleted", str(dentry_path(b, buf, 14)));
  EXPECT_EQ("ERR-78", str(dentry_path(b, buf, 13)));
  EXPECT_EQ("ERR-78", str(dentry_path(b, buf, 9)));
  EXPECT_EQ("/a/b", str(dentry_path_raw(b, buf, sizeof(buf))));
}

char *counter_dname(struct dentry *dentry, char *buf, int buflen) {
  return dynamic_dname(dentry, buf, buflen, "pipe:[%d]", 42);
}
struct dentry_operations make_counter_ops() {
  struct dentry_operations ops;
  memset(&ops, 0, sizeof(ops));
  ops.d_dname = counter_dname;
  return ops;
}
const struct dentry_operations counter_ops = make_counter_ops();

TEST_F(tree, pseudo_file_names) {
  struct dentry *r = root(), *anon = child(r, "anon");
  char buf[64];
  EXPECT_EQ("/anon (deleted)", str(simple_dname(anon, buf, sizeof(buf))));
  EXPECT_EQ("/anon (deleted)", str(simple_dname(anon, buf, 16)));
  // Room for " (deleted)", the name and the NUL, not for the "/".
  EXPECT_EQ("ERR-78", str(simple_dname(anon, buf, 15)));

  EXPECT_EQ("pipe:[42]", str(dynamic_dname(anon, buf, sizeof(buf), "pipe:[%d]", 42)));
  EXPECT_EQ("ERR-78", str(dynamic_dname(anon, buf, 9, "pipe:[%d]", 42)));
  std::string s63(63, 'x'), s64(64, 'x');
  EXPECT_EQ(s63, str(dynamic_dname(anon, buf, sizeof(buf), "%s", s63.c_str())));
  EXPECT_EQ("ERR-78", str(dynamic_dname(anon, buf, sizeof(buf), "%s", s64.c_str())));

  // d_path asks the dentry for its own name, except for the root of its mount.
  struct vfsmount *m = mount(0, r, &ns);
  set_root(m, r);
  anon->d_op = &counter_ops;
  struct path p = {m, anon};
  EXPECT_EQ("pipe:[42]", str(d_path(&p, buf, sizeof(buf))));
  r->d_op = &counter_ops;
  p = {m, r};
  EXPECT_EQ("/", str(d_path(&p, buf, sizeof(buf))));
}

}  // namespace
