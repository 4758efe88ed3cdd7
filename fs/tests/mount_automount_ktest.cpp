// Automounts: a testfs directory whose automount slot hands back a new testfs mount, attached by
// the path walk through finish_automount; their expiry and their shrinking on unmount.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/list.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/syscalls.h>

#include "fs/mount.h"
#include "fs/pnode.h"
#include "fs/tests/mount_calls_fixture.h"
#include "fs/tests/testfs.h"

using namespace mount_fixture;

namespace {

enum auto_mode {
  AUTO_NEW,    // a new testfs instance
  AUTO_CHAIN,  // a new instance whose root is an automount point again
  AUTO_SELF,   // a mount of the point's own super block and dentry
};

struct auto_state {
  auto_mode mode;
  int calls;
  struct list_head *expiry;  // where new mounts go, if anywhere
};
auto_state g_auto;

struct vfsmount *test_automount(struct path *path);
constinit const struct dentry_operations auto_dops = {.d_automount = test_automount};

void make_automount_point(struct dentry *d) {
  spin_lock(&d->d_lock);
  d->d_op = &auto_dops;
  d->d_flags |= DF_NEED_AUTOMOUNT;
  spin_unlock(&d->d_lock);
}

// Hands back a mount with two references (the walk's and the tree's), as automounters do.
struct vfsmount *test_automount(struct path *path) {
  g_auto.calls++;
  struct vfsmount *m;
  if (g_auto.mode == AUTO_SELF) {
    struct mount *copy = clone_mnt(real_mount(path->mnt), path->dentry, 0);
    if (IS_ERR(copy)) return ERR_CAST<struct vfsmount>(copy);
    m = &copy->mnt;
  } else {
    m = vfs_kern_mount(&testfs_type, 0, "auto", nullptr);
    if (IS_ERR(m)) return m;
    if (g_auto.mode == AUTO_CHAIN) make_automount_point(m->mnt_root);
  }
  mntget(m);
  if (g_auto.expiry) mnt_set_expiry(m, g_auto.expiry);
  return m;
}

// A sandbox with a testfs instance on /t holding the automount point /t/auto.
struct auto_fixture {
  mount_sandbox s;
  struct vfsmount *t = nullptr;
  struct dentry *point = nullptr;
  bool ok = false;
  explicit auto_fixture(auto_mode mode, struct list_head *expiry = nullptr) {
    g_auto = {mode, 0, expiry};
    if (!s.ok || testfs_register() || sys_mkdir("/t", 0755) || sys_mount("t", "/t", "testfs", 0, nullptr)) return;
    t = mounted_at("/t");
    point = testfs_mkdir(t->mnt_root, "auto", 0755);
    if (IS_ERR(point)) return;
    dput(point);  // the tree keeps it
    make_automount_point(point);
    ok = true;
  }
};

// The mount attached on the point, looked up without a reference (a walk's put would count as
// a use and clear the expiry mark).
struct vfsmount *on_point(const auto_fixture &f) {
  lock_mount_hash();
  struct mount *child = __lookup_mnt(f.t, f.point);
  unlock_mount_hash();
  return child ? &child->mnt : nullptr;
}

}  // namespace

// A plain look at the point leaves it be; the name with a trailing slash triggers it, and the
// walk ends on the new mount's root, attached there as a shrinkable mount with the point's flags.
KTEST_LATE(mount, automount_trigger) {
  auto_fixture f(AUTO_NEW);
  KASSERT_TRUE(f.ok);
  struct path p;
  KASSERT_EQ(0, kern_path("/t/auto", 0, &p));
  KEXPECT_EQ(0, g_auto.calls);
  KEXPECT_TRUE(p.mnt == f.t && p.dentry == f.point);
  path_put(&p);

  KASSERT_EQ(0, kern_path("/t/auto/", 0, &p));
  KEXPECT_EQ(1, g_auto.calls);
  KEXPECT_TRUE(p.mnt != f.t && p.dentry == p.mnt->mnt_root);
  struct mount *m = real_mount(p.mnt);
  KEXPECT_TRUE(m->mnt_parent == real_mount(f.t) && m->mnt_mountpoint == f.point);
  KEXPECT_EQ(MNT_SHRINKABLE | MNT_RELATIME, p.mnt->mnt_flags & (MNT_SHRINKABLE | MNT_USER_SETTABLE_MASK));
  path_put(&p);
  // Once mounted, the walk crosses it without asking again.
  KASSERT_EQ(0, kern_path("/t/auto/", 0, &p));
  KEXPECT_EQ(1, g_auto.calls);
  path_put(&p);

  // Unmounting /t takes the idle automount along; a busy one keeps /t busy.
  KASSERT_EQ(0, kern_path("/t/auto/", 0, &p));
  KEXPECT_EQ(-EBUSY, sys_umount("/t", 0));
  path_put(&p);
  KEXPECT_EQ(0l, sys_umount("/t", 0));
  KEXPECT_TRUE(mounted_at("/t") == f.s.root);
}

// An automount of the point's own super block and dentry would trigger itself forever: ELOOP,
// and nothing is attached.
KTEST_LATE(mount, automount_of_itself) {
  auto_fixture f(AUTO_SELF);
  KASSERT_TRUE(f.ok);
  int before = mnt_get_count(real_mount(f.t));
  struct path p;
  KEXPECT_EQ(-ELOOP, kern_path("/t/auto/", 0, &p));
  KEXPECT_EQ(1, g_auto.calls);
  KEXPECT_TRUE(on_point(f) == nullptr);
  KEXPECT_EQ(before, mnt_get_count(real_mount(f.t)));
}

// Automounts count against the limit of links in one walk.
KTEST_LATE(mount, automount_chain_limit) {
  auto_fixture f(AUTO_CHAIN);
  KASSERT_TRUE(f.ok);
  struct path p;
  KEXPECT_EQ(-ELOOP, kern_path("/t/auto/", 0, &p));
  KEXPECT_EQ(MAXSYMLINKS - 1, g_auto.calls);
}

// Expiry: a pass marks, the next pass unmounts what stayed unused since; any use in between
// clears the mark.
KTEST_LATE(mount, automount_expiry) {
  static LIST_HEAD(expiry);
  auto_fixture f(AUTO_NEW, &expiry);
  KASSERT_TRUE(f.ok);
  struct path p;
  KASSERT_EQ(0, kern_path("/t/auto/", 0, &p));
  struct vfsmount *m = p.mnt;
  path_put(&p);
  KEXPECT_TRUE(!list_empty(&expiry));

  mark_mounts_for_expiry(&expiry);
  KEXPECT_TRUE(on_point(f) == m);
  // A use: the walk's put clears the mark.
  KASSERT_EQ(0, kern_path("/t/auto", LK_FOLLOW, &p));
  path_put(&p);
  mark_mounts_for_expiry(&expiry);
  KEXPECT_TRUE(on_point(f) == m);
  // In use during a pass: busy, stays.
  KASSERT_EQ(0, kern_path("/t/auto", LK_FOLLOW, &p));
  mark_mounts_for_expiry(&expiry);
  KEXPECT_TRUE(on_point(f) == m);
  path_put(&p);
  mark_mounts_for_expiry(&expiry);
  KEXPECT_TRUE(on_point(f) == m);
  mark_mounts_for_expiry(&expiry);
  KEXPECT_TRUE(on_point(f) == nullptr);
  KEXPECT_TRUE(list_empty(&expiry));
  // An empty list is nothing to do.
  mark_mounts_for_expiry(&expiry);
}

// The busy checks of automounters: two references per mount are the normal ones.
KTEST_LATE(mount, may_umount) {
  auto_fixture f(AUTO_NEW);
  KASSERT_TRUE(f.ok);
  struct path p;
  KASSERT_EQ(0, kern_path("/t/auto/", 0, &p));
  struct vfsmount *m = p.mnt;
  // The walk's reference is the second one: idle.
  KEXPECT_TRUE(may_umount(m));
  KEXPECT_TRUE(may_umount_tree(m));
  struct vfsmount *extra = mntget(m);
  KEXPECT_TRUE(!may_umount(m));
  KEXPECT_TRUE(!may_umount_tree(m));
  // The tree of /t counts the automount's extra reference too.
  KEXPECT_TRUE(!may_umount_tree(f.t));
  mntput(extra);
  path_put(&p);
  KEXPECT_TRUE(may_umount_tree(f.t));
}
