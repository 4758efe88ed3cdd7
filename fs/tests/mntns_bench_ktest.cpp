// Benchmarks ("ktest=bench_mntns", make bench), in emulated instructions (Count runs at half the
// instruction rate): the copy unshare(CLONE_NEWNS) makes of a namespace of 20 mounts, and a
// remount of an instance read-only and back.
#include <asm/mipsregs.h>
#include <vorex/capability.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mnt_namespace.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>

#include "fs/pnode.h"
#include "fs/tests/testfs.h"
#include "wait_until.h"

namespace {

constexpr u32 kCopies = 20;
constexpr u32 kRemounts = 200;

// Mounts `n` fresh instances on directories of `parent`'s root: 0 or an error.
int fill(struct vfsmount *parent, int n) {
  for (int i = 0; i < n; i++) {
    char name[8];
    snprintf(name, sizeof(name), "m%d", i);
    struct dentry *d = testfs_mkdir(parent->mnt_root, name, 0755);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    struct vfsmount *m = vfs_kern_mount(&testfs_type, 0, "testfs", nullptr);
    if (IS_ERR(m)) {
      dput(d);
      return (int)PTR_ERR(m);
    }
    struct path where = {parent, d};
    struct mountpoint *mp = lock_mount(&where);
    int err = IS_ERR(mp) ? (int)PTR_ERR(mp) : attach_recursive_mnt(real_mount(m), real_mount(parent), mp, nullptr);
    if (!IS_ERR(mp)) unlock_mount(mp);
    dput(d);
    if (err) return err;
  }
  return 0;
}

int live() { return testfs_live(); }

}  // namespace

KTEST_ALONE(bench_mntns, unshare_and_remount) {
  KASSERT_EQ(0, testfs_register());
  int before = live();
  struct mnt_namespace *ns = alloc_mnt_ns(&init_user_ns);
  KASSERT_TRUE(!IS_ERR(ns));
  struct vfsmount *root = vfs_kern_mount(&testfs_type, 0, "testfs", nullptr);
  KASSERT_TRUE(!IS_ERR(root));
  real_mount(root)->mnt_ns = ns;
  ns->root = real_mount(root);
  list_add(&real_mount(root)->mnt_list, &ns->list);
  KASSERT_EQ(0, fill(root, 19));  // the root and 19 below it

  u32 copy = 0;
  for (u32 i = 0; i < kCopies; i++) {
    u32 c0 = read_c0_count();
    struct mnt_namespace *c = copy_mnt_ns(CL_NEW_MNT_NS, ns, &init_user_ns, nullptr);
    copy += (read_c0_count() - c0) * 2;
    KASSERT_TRUE(!IS_ERR(c));
    put_mnt_ns(c);
  }

  struct super_block *sb = root->mnt_sb;
  u32 failures = 0, c0 = read_c0_count();
  for (u32 i = 0; i < kRemounts; i++) {
    down_write(&sb->s_umount);
    failures += do_remount_sb(sb, MS_RDONLY, nullptr, 0) != 0;
    failures += do_remount_sb(sb, 0, nullptr, 0) != 0;
    up_write(&sb->s_umount);
  }
  u32 remount = (read_c0_count() - c0) * 2 / kRemounts;
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench unshare of 20 mounts %u instructions, remount read-only and back %u\n", copy / kCopies,
         remount);
  put_mnt_ns(ns);
  // The mounts' last puts are deferred: wait for the instances to go.
  KEXPECT_TRUE(KWAIT_WITHIN(100, live() == before));
}
