// Remounting a super block with new flags and options, the read-only transition, and the
// emergency read-only remount of every block-device file system.
//
// Locking: do_remount_sb runs with s_umount held for writing (dropped only while the pins are
// killed). The read-only transition keeps new writers out through the read-only-remount flag,
// which __mnt_want_write checks after its per-mount write-hold wait.
#include <vorex/bug.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/fs_pin.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/workqueue.h>

#include "internal.h"

// The only super-block flags a remount changes.
static_assert(MS_RMT_MASK == 0x2800051);

int do_remount_sb(struct super_block *sb, int flags, void *data, int force) {
  if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
  if (!(flags & MS_RDONLY) && bdev_read_only(sb->s_bdev)) return -EACCES;

  bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
  if (remount_ro && !hlist_empty(&sb->s_pins)) {
    // What pins the instance (accounting files and the like) lets go first; that needs s_umount.
    up_write(&sb->s_umount);
    group_pin_kill(&sb->s_pins);
    down_write(&sb->s_umount);
    if (!sb->s_root) return 0;
    if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
    remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
  }
  shrink_dcache_sb(sb);

  if (remount_ro) {
    if (force) {
      sb->s_readonly_remount = 1;
      smp_wmb();
    } else {
      int err = sb_prepare_remount_readonly(sb);
      if (err) return err;
    }
  }
  if (sb->s_op->remount_fs) {
    int err = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data));
    if (err) {
      if (!force) {
        sb->s_readonly_remount = 0;
        return err;
      }
      warn_slowpath_fmt("fs/super.cpp", 809, "forced remount of a %s fs returned %i\n", sb->s_type->name, err);
    }
  }
  sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
  // mnt_is_readonly must see the new flags before the transition flag goes.
  smp_wmb();
  sb->s_readonly_remount = 0;

  // Metadata written outside the device's cache would not match what the cache holds.
  if (remount_ro && sb->s_bdev) invalidate_bdev(sb->s_bdev);
  return 0;
}

// The walk keeps the instance it stands on with a passive reference while it sleeps on
// s_umount; the previous one is let go only afterwards, since its link led the walk here.
static void do_emergency_remount(struct work_struct *work) {
  struct super_block *sb, *p = nullptr;
  spin_lock(&sb_lock);
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (hlist_unhashed(&sb->s_instances)) continue;
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_write(&sb->s_umount);
    if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) && !(sb->s_flags & MS_RDONLY))
      do_remount_sb(sb, MS_RDONLY, nullptr, 1);
    up_write(&sb->s_umount);
    spin_lock(&sb_lock);
    if (p) __put_super(p);
    p = sb;
  }
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
  kfree(work);
  printk("Emergency Remount complete\n");
}

void emergency_remount() {
  auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
  if (!work) return;
  INIT_WORK(work, do_emergency_remount);
  schedule_work(work);
}
