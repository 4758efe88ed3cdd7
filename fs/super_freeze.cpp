// Freezing a super block: every writer passes through three levels (system-call writes, page
// faults that dirty pages, the file system's own transactions); a freezer closes them one after
// the other, waiting for each to drain, syncs in between, and asks the file system to freeze.
//
// Locking: s_umount for writing around each step, dropped while level-1 writers drain (they may
// need s_umount themselves). While frozen the instance holds one extra active reference, so that
// it cannot be shut down; thaw drops it.
#include <vorex/fs.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/printk.h>
#include <vorex/wait.h>

// Blocks new holders of `level` and waits until the current ones have left.
static void sb_wait_write(struct super_block *sb, int level) { percpu_down_write(&sb->s_writers.rw_sem[level - 1]); }

static void sb_freeze_unlock(struct super_block *sb) {
  for (int level = SB_FREEZE_LEVELS; level >= 1; level--) percpu_up_write(&sb->s_writers.rw_sem[level - 1]);
}

int freeze_super(struct super_block *sb) {
  atomic_inc(&sb->s_active);
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & MS_BORN)) {
    // Nothing to freeze yet, and no thaw will follow: the extra reference goes now.
    deactivate_locked_super(sb);
    return 0;
  }
  if (sb->s_flags & MS_RDONLY) {
    // Nothing can write: frozen at once, the levels stay open.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
  }

  sb->s_writers.frozen = SB_FREEZE_WRITE;
  up_write(&sb->s_umount);
  sb_wait_write(sb, SB_FREEZE_WRITE);
  down_write(&sb->s_umount);

  sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
  sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

  // No writer is left, so nothing is dirtied after this sync.
  sync_filesystem(sb);

  sb->s_writers.frozen = SB_FREEZE_FS;
  sb_wait_write(sb, SB_FREEZE_FS);

  if (sb->s_op->freeze_fs) {
    int ret = sb->s_op->freeze_fs(sb);
    if (ret) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      sb->s_writers.frozen = SB_UNFROZEN;
      sb_freeze_unlock(sb);
      wake_up(&sb->s_writers.wait_unfrozen);
      deactivate_locked_super(sb);
      return ret;
    }
  }
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  up_write(&sb->s_umount);
  return 0;
}

int thaw_super(struct super_block *sb) {
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen == SB_UNFROZEN) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  if (sb->s_flags & MS_RDONLY) {
    sb->s_writers.frozen = SB_UNFROZEN;
  } else {
    if (sb->s_op->unfreeze_fs) {
      int error = sb->s_op->unfreeze_fs(sb);
      if (error) {
        printk(KERN_ERR "VFS:Filesystem thaw failed\n");
        up_write(&sb->s_umount);
        return error;
      }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb);
  }
  wake_up(&sb->s_writers.wait_unfrozen);
  deactivate_locked_super(sb);
  return 0;
}
