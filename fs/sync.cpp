// Flushing to storage: whole-system sync and the emergency sync, one instance (syncfs and the
// freeze, remount and unmount paths), one file (fsync, fdatasync) and a byte range of one file
// (sync_file_range). The writing itself is inode writeback's and the page cache's; a read-only
// instance is never flushed.
#include <vorex/bug.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/stat.h>
#include <vorex/syscalls.h>
#include <vorex/workqueue.h>
#include <vorex/writeback.h>

// ---- Whole-system walks (each instance with s_umount held for reading by iterate_supers) ----

static void sync_inodes_one_sb(struct super_block *sb, void *) {
  if (!(sb->s_flags & MS_RDONLY)) sync_inodes_sb(sb);
}

static void sync_fs_one_sb(struct super_block *sb, void *arg) {
  if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs) sb->s_op->sync_fs(sb, *static_cast<int *>(arg));
}

// Block devices' caches: started for all in one walk, then waited for in a second, so that the
// devices write in parallel.
static void fdatawrite_one_bdev(struct block_device *bdev, void *) { __sync_blockdev(bdev, 0); }
static void fdatawait_one_bdev(struct block_device *bdev, void *) { bdev_fdatawait_keep_errors(bdev); }

// ---- One instance ----

// One pass over an instance: without waiting, only start its inodes and its device's cache;
// waiting, write them and wait.
static int __sync_filesystem(struct super_block *sb, int wait) {
  if (wait)
    sync_inodes_sb(sb);
  else
    writeback_inodes_sb(sb, WB_REASON_SYNC);
  if (sb->s_op->sync_fs) sb->s_op->sync_fs(sb, wait);
  return __sync_blockdev(sb->s_bdev, wait);
}

// Two passes: the first gets as much as possible under way at once, so that the waiting pass
// finds most of it written. The device's cache follows the inodes in each pass, since writing an
// inode may dirty its file system's metadata there. Callers hold s_umount (for reading or
// writing), which keeps the instance from being shut down or remounted read-only under the
// flush; a caller without it is a bug the warning reports, under the place name its reports have
// always carried. Only the device flush of the first pass ends the sync early; the waiting pass's
// result is the result.
int sync_filesystem(struct super_block *sb) {
  if (!rwsem_is_locked(&sb->s_umount)) warn_slowpath_null("fs/sync", 55);
  if (sb->s_flags & MS_RDONLY) return 0;
  int ret = __sync_filesystem(sb, 0);
  if (ret < 0) return ret;
  return __sync_filesystem(sb, 1);
}

// Flushers first, so devices write in parallel while the instances are walked one by one; the
// block devices' own caches last, since the instances' metadata may land there. Errors stay
// with the files for their own fsync to report.
extern "C" long sys_sync() {
  int nowait = 0, wait = 1;
  wakeup_flusher_threads(0, WB_REASON_SYNC);
  iterate_supers(sync_inodes_one_sb, nullptr);
  iterate_supers(sync_fs_one_sb, &nowait);
  iterate_supers(sync_fs_one_sb, &wait);
  iterate_bdevs(fdatawrite_one_bdev, nullptr);
  iterate_bdevs(fdatawait_one_bdev, nullptr);
  if (unlikely(laptop_mode)) laptop_sync_completion();
  return 0;
}

// The emergency sync runs from a worker: the SysRq key that asks for it may come in interrupt
// context. Two rounds, since the first may skip what was locked at the time; nothing is waited
// for, the system may be wedged.
static void do_sync_work(struct work_struct *work) {
  int nowait = 0;
  for (int round = 0; round < 2; round++) {
    iterate_supers(sync_inodes_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_bdevs(fdatawrite_one_bdev, nullptr);
  }
  printk("Emergency Sync complete\n");
  kfree(work);
}

void emergency_sync() {
  auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));
  if (!work) return;
  INIT_WORK(work, do_sync_work);
  schedule_work(work);
}

extern "C" long sys_syncfs(int fd) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  struct super_block *sb = f.file->f_path.dentry->d_sb;
  // Keeps the instance from being shut down or remounted read-only meanwhile.
  down_read(&sb->s_umount);
  int ret = sync_filesystem(sb);
  up_read(&sb->s_umount);
  fdput(f);
  return ret;
}

// ---- One file ----

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file->f_mapping->host;
  if (!file->f_op->fsync) return -EINVAL;
  // Lazily kept times are written by a full sync: turn them into ordinary inode dirt.
  if (!datasync && (inode->i_state & IST_DIRTY_TIME)) {
    spin_lock(&inode->i_lock);
    inode->i_state &= ~(unsigned long)IST_DIRTY_TIME;
    spin_unlock(&inode->i_lock);
    mark_inode_dirty_sync(inode);
  }
  return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

static long do_fsync(unsigned int fd, int datasync) {
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  int ret = vfs_fsync(f.file, datasync);
  fdput(f);
  return ret;
}

extern "C" long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

// ---- A byte range of one file ----

extern "C" long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags) {
  const unsigned int valid = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (flags & ~valid) return -EINVAL;
  // The sum in unsigned arithmetic: an overflow shows as an end below the offset.
  loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
  if (offset < 0 || endbyte < 0 || endbyte < offset) return -EINVAL;
  // Nothing of the file lies beyond the page cache's reach.
  if (offset >= SYNC_FILE_RANGE_REACH) return 0;
  if (endbyte >= SYNC_FILE_RANGE_REACH) nbytes = 0;
  endbyte = nbytes == 0 ? LLONG_MAX : endbyte - 1;

  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  long ret;
  umode_t mode = file_inode(f.file)->i_mode;
  struct address_space *mapping = f.file->f_mapping;
  if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
    ret = -ESPIPE;
  } else if (!mapping) {
    ret = -EINVAL;
  } else {
    ret = 0;
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) ret = filemap_fdatawait_range(mapping, offset, endbyte);
    if (ret >= 0 && (flags & SYNC_FILE_RANGE_WRITE))
      ret = __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
    if (ret >= 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) ret = filemap_fdatawait_range(mapping, offset, endbyte);
  }
  fdput(f);
  return ret;
}

// The order of architectures that cannot pass a 64-bit value after a lone 32-bit one.
extern "C" long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes) {
  return sys_sync_file_range(fd, offset, nbytes, flags);
}
