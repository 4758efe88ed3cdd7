// Remounting and freezing super blocks ("super_freeze"): an instance of a small file system whose
// freeze, thaw and remount slots count their calls and refuse when told to.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/percpu-rwsem.h>

#include "wait_until.h"

namespace {

struct {
  int freezes, thaws, remounts;
  int freeze_err, thaw_err, remount_err;  // what the next calls answer
} fs;

int count_freeze(struct super_block *) {
  fs.freezes++;
  return fs.freeze_err;
}
int count_thaw(struct super_block *) {
  fs.thaws++;
  return fs.thaw_err;
}
int count_remount(struct super_block *, int *, char *) {
  fs.remounts++;
  return fs.remount_err;
}

constinit const struct super_operations counting_sops = {
    .drop_inode = generic_delete_inode,
    .freeze_fs = count_freeze,
    .unfreeze_fs = count_thaw,
    .statfs = simple_statfs,
    .remount_fs = count_remount,
};

constinit const struct tree_descr files[] = {{}, {}, {""}};

int fill(struct super_block *sb, void *, int) {
  int err = simple_fill_super(sb, 0x66727a31, files);
  if (!err) sb->s_op = &counting_sops;
  return err;
}
struct dentry *counting_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, fill);
}
struct file_system_type counting_type = {.name = "vxfreeze", .mount = counting_mount, .kill_sb = kill_litter_super};

bool registered() {
  static bool done;
  if (!done) done = !register_filesystem(&counting_type);
  fs = {};
  return done;
}

// A new instance (flags: super-block flags such as MS_RDONLY), or an error pointer.
struct vfsmount *instance(int flags = 0) {
  if (!registered()) return ERR_PTR(-EBUSY);
  return vfs_kern_mount(&counting_type, flags, "vxfreeze", nullptr);
}

int remount(struct super_block *sb, int flags, int force = 0) {
  down_write(&sb->s_umount);
  int err = do_remount_sb(sb, flags, nullptr, force);
  up_write(&sb->s_umount);
  return err;
}

int live() {
  int n = 0;
  struct super_block *sb;
  spin_lock(&sb_lock);
  hlist_for_each_entry(sb, &counting_type.fs_supers, s_instances) n++;
  spin_unlock(&sb_lock);
  return n;
}

}  // namespace

// A writer keeps a remount to read-only out, changing nothing; without one the instance turns
// read-only and refuses writers. Only the remount mask's flags change.
KTEST_LATE(super_freeze, remount_read_only_and_back) {
  struct vfsmount *m = instance();
  KASSERT_TRUE(!IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  // What an open for writing holds.
  KASSERT_EQ(0, mnt_want_write(m));
  KEXPECT_EQ(-EBUSY, remount(sb, MS_RDONLY));
  KEXPECT_EQ(0ul, sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(0, sb->s_readonly_remount);
  KEXPECT_EQ(0, fs.remounts);
  mnt_drop_write(m);

  KEXPECT_EQ(0, remount(sb, MS_RDONLY | MS_SYNCHRONOUS));
  KEXPECT_EQ((unsigned long)(MS_RDONLY | MS_SYNCHRONOUS), sb->s_flags & (MS_RDONLY | MS_SYNCHRONOUS));
  KEXPECT_EQ(1, fs.remounts);
  KEXPECT_EQ(-EROFS, mnt_want_write(m));

  // Back to writable; flags outside the mask are not taken from a remount.
  unsigned long nosec = sb->s_flags & MS_NOSEC;
  KEXPECT_EQ(0, remount(sb, MS_POSIXACL | MS_NOSEC));
  KEXPECT_EQ(0ul, sb->s_flags & (MS_RDONLY | MS_SYNCHRONOUS | MS_POSIXACL));
  KEXPECT_EQ(nosec, sb->s_flags & MS_NOSEC);
  KEXPECT_EQ(0, mnt_want_write(m));
  mnt_drop_write(m);

  // A refusal of the file system is returned and undoes the transition; forced, it is warned
  // about and the remount goes on.
  fs.remount_err = -EINVAL;
  KEXPECT_EQ(-EINVAL, remount(sb, MS_RDONLY));
  KEXPECT_EQ(0ul, sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(0, sb->s_readonly_remount);
  KEXPECT_EQ(0, mnt_want_write(m));
  mnt_drop_write(m);
  KEXPECT_EQ(0, remount(sb, MS_RDONLY, 1));
  KEXPECT_EQ((unsigned long)MS_RDONLY, sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(0, sb->s_readonly_remount);
  fs.remount_err = 0;

  // Frozen: no remount at all.
  KASSERT_EQ(0, freeze_super(sb));
  KEXPECT_EQ(-EBUSY, remount(sb, 0));
  KEXPECT_EQ(0, thaw_super(sb));
  mntput(m);
}

// The freeze and thaw orders, their refusals, and the extra active reference while frozen.
KTEST_LATE(super_freeze, freeze_and_thaw) {
  struct vfsmount *m = instance();
  KASSERT_TRUE(!IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  int active = atomic_read(&sb->s_active);

  KEXPECT_EQ(0, freeze_super(sb));
  KEXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_writers.frozen);
  KEXPECT_EQ(1, fs.freezes);
  KEXPECT_EQ(active + 1, atomic_read(&sb->s_active));
  KEXPECT_EQ(0, __sb_start_write(sb, SB_FREEZE_WRITE, false));
  KEXPECT_EQ(0, __sb_start_write(sb, SB_FREEZE_FS, false));
  KEXPECT_EQ(-EBUSY, freeze_super(sb));
  KEXPECT_EQ(active + 1, atomic_read(&sb->s_active));

  // A refused thaw leaves it frozen.
  fs.thaw_err = -EIO;
  KEXPECT_EQ(-EIO, thaw_super(sb));
  KEXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_writers.frozen);
  KEXPECT_EQ(0, __sb_start_write(sb, SB_FREEZE_WRITE, false));
  fs.thaw_err = 0;
  KEXPECT_EQ(0, thaw_super(sb));
  KEXPECT_EQ(SB_UNFROZEN, sb->s_writers.frozen);
  KEXPECT_EQ(2, fs.thaws);
  KEXPECT_EQ(active, atomic_read(&sb->s_active));
  KEXPECT_EQ(-EINVAL, thaw_super(sb));
  KEXPECT_EQ(1, __sb_start_write(sb, SB_FREEZE_WRITE, false));
  __sb_end_write(sb, SB_FREEZE_WRITE);

  // A refused freeze undoes every level.
  fs.freeze_err = -EOPNOTSUPP;
  KEXPECT_EQ(-EOPNOTSUPP, freeze_super(sb));
  KEXPECT_EQ(SB_UNFROZEN, sb->s_writers.frozen);
  KEXPECT_EQ(active, atomic_read(&sb->s_active));
  for (int level = SB_FREEZE_WRITE; level <= SB_FREEZE_FS; level++) {
    KEXPECT_EQ(1, __sb_start_write(sb, level, false));
    __sb_end_write(sb, level);
  }
  fs.freeze_err = 0;
  mntput(m);
}

// A read-only instance freezes at once, without the file system; its thaw only resets the level.
KTEST_LATE(super_freeze, read_only_instance_straight_to_frozen) {
  struct vfsmount *m = instance(MS_RDONLY);
  KASSERT_TRUE(!IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  KEXPECT_EQ(0, freeze_super(sb));
  KEXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_writers.frozen);
  KEXPECT_EQ(0, fs.freezes);
  KEXPECT_EQ(1, __sb_start_write(sb, SB_FREEZE_WRITE, false));  // the levels stay open
  __sb_end_write(sb, SB_FREEZE_WRITE);
  KEXPECT_EQ(0, thaw_super(sb));
  KEXPECT_EQ(SB_UNFROZEN, sb->s_writers.frozen);
  KEXPECT_EQ(0, fs.thaws);
  mntput(m);
}

// An instance not yet born (between sget and its fill) is not frozen, and the freeze leaves no
// reference behind: its shutdown still happens.
KTEST_LATE(super_freeze, unborn_instance_keeps_its_active_count) {
  KASSERT_TRUE(registered());
  int before = live();
  struct super_block *sb = sget(&counting_type, nullptr, set_anon_super, MS_KERNMOUNT, nullptr);
  KASSERT_TRUE(!IS_ERR(sb));
  up_write(&sb->s_umount);
  KEXPECT_EQ(0ul, sb->s_flags & MS_BORN);
  KEXPECT_EQ(1, atomic_read(&sb->s_active));
  KEXPECT_EQ(0, freeze_super(sb));
  KEXPECT_EQ(1, atomic_read(&sb->s_active));
  KEXPECT_EQ(SB_UNFROZEN, sb->s_writers.frozen);
  KEXPECT_EQ(0, fs.freezes);
  KEXPECT_EQ(1, down_write_trylock(&sb->s_umount));  // released
  KEXPECT_EQ(before + 1, live());
  deactivate_locked_super(sb);
  KEXPECT_EQ(before, live());
}

// The emergency remount turns writable block-device instances read-only, warning about a
// refusal, and leaves instances without a device alone.
KTEST_LATE(super_freeze, emergency_remount_of_device_instances) {
  struct vfsmount *dev = instance(), *nodev = instance();
  fs = {};
  KASSERT_TRUE(!IS_ERR(dev) && !IS_ERR(nodev));
  static struct block_device fake;
  dev->mnt_sb->s_bdev = &fake;
  fs.remount_err = -EPERM;
  emergency_remount();
  KEXPECT_TRUE(KWAIT_WITHIN(50, dev->mnt_sb->s_flags & MS_RDONLY));
  KEXPECT_EQ(1, fs.remounts);
  KEXPECT_EQ(0ul, nodev->mnt_sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(0, dev->mnt_sb->s_readonly_remount);
  fs.remount_err = 0;
  dev->mnt_sb->s_bdev = nullptr;
  mntput(dev);
  mntput(nodev);
}
