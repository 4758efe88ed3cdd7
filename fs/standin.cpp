// Stand-ins for the VFS, which is not built yet: there is no /dev/console, no file to access and
// no program to execute. Each goes when its real definition lands.
#include <vorex/binfmts.h>
#include <vorex/dcache.h>
#include <vorex/fs_struct.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/debugfs.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/cred.h>
#include <vorex/mount.h>
#include <vorex/stat.h>
#include <vorex/writeback.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/proc_ns.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <stdarg.h>

VX_STANDIN_STEP(fs, buffer_init)
// No page carries buffer heads yet: there is nothing of a page's buffers to forget.
#include <vorex/buffer_head.h>
#include <vorex/page-flags.h>
VX_STANDIN(fs) void block_invalidatepage(struct page *page, unsigned int, unsigned int) { BUG_ON(!PageLocked(page)); }
// The start-up steps vfs_caches_init runs after the dentry cache.
VX_STANDIN_STEP(fs, bdev_cache_init)

// No timer file descriptors yet: nobody waits for the wall clock to be set.
// No block devices yet, so no pages cached for them.
VX_STANDIN(fs) unsigned long nr_blockdev_pages() { return 0; }


#include <vorex/posix_acl.h>
#include <vorex/list.h>
#include <vorex/root_dev.h>
// fcntl's lease and directory-notification commands arrive with their code: no lease can be
// granted, no directory watched.
VX_STANDIN(fs) int fcntl_setlease(unsigned int, struct file *, long) { return -EINVAL; }
VX_STANDIN(fs) int fcntl_getlease(struct file *) { return -EINVAL; }
VX_STANDIN(fs) int fcntl_dirnotify(int, struct file *, unsigned long) { return -EINVAL; }


// No buffer heads and no block devices yet: no inode has either.
VX_STANDIN(fs) bool inode_has_buffers(struct inode *) { return false; }
VX_STANDIN(fs) bool buffer_heads_over_limit;
VX_STANDIN(fs) int remove_inode_buffers(struct inode *) { return 1; }
VX_STANDIN(fs) void bd_forget(struct inode *inode) { inode->i_bdev = nullptr; }
// Without buffer heads a page's dirtiness is its flag and its tag in the tree; dirty pages are
// not accounted until writeback is built.
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
VX_STANDIN(fs) int __set_page_dirty_buffers(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (TestSetPageDirty(page)) return 0;
  if (!mapping) return 1;
  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  // Truncation may have taken the page out meanwhile.
  if (page->mapping == mapping) radix_tree_tag_set(&mapping->page_tree, (u32)page->index, PAGECACHE_TAG_DIRTY);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  __mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
  return 1;
}

// debugfs is not built yet: nothing can be created (as with debugfs configured out).
VX_STANDIN(fs) struct dentry *debugfs_create_dir(const char *, struct dentry *) { return nullptr; }
VX_STANDIN(fs) struct dentry *debugfs_create_file(const char *, umode_t, struct dentry *, void *,
                                                  const struct file_operations *) {
  return nullptr;
}
VX_STANDIN(fs) struct dentry *debugfs_create_u32(const char *, umode_t, struct dentry *, u32 *) { return nullptr; }
VX_STANDIN(fs) void debugfs_remove(struct dentry *) {}



// The block-device file operations arrive with their owner: until then its inodes cannot be
// opened.
static int standin_open_enxio(struct inode *, struct file *) { return -ENXIO; }
extern VX_STANDIN(fs) constinit const struct file_operations def_blk_fops = {.open = standin_open_enxio};
// ---- Super blocks: what later VFS pieces and the block devices will provide ----------------------
#include "standin_super.h"
#include "mount.h"

namespace {
DEFINE_SPINLOCK(standin_super_lock);
}  // namespace

// No block-device policy yet: no device is read-only, and nothing is cached for one.
VX_STANDIN(fs) int bdev_read_only(struct block_device *) { return 0; }
VX_STANDIN(fs) void invalidate_bdev(struct block_device *) {}

// Block devices by path, until the block-device code and the path walk land: a device a test
// registered under a name, with its opens and exclusive claim counted as the real code does.
namespace {
struct standin_bdev_entry {
  const char *path;
  struct standin_bdev *dev;
};
standin_bdev_entry standin_bdevs[4] VX_GUARDED_BY(standin_super_lock);
}  // namespace

VX_STANDIN(fs) void standin_bdev_register(const char *path, struct standin_bdev *dev) {
  spin_lock(&standin_super_lock);
  for (auto &e : standin_bdevs) {
    if (e.dev == dev || (dev && !e.dev) || (!dev && e.path && !strcmp(e.path, path))) {
      e = {dev ? path : nullptr, dev};
      break;
    }
  }
  spin_unlock(&standin_super_lock);
}

VX_STANDIN(fs) struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder) {
  struct block_device *res = ERR_PTR(-ENODEV);
  spin_lock(&standin_super_lock);
  for (auto &e : standin_bdevs) {
    if (!e.dev || strcmp(e.path, path)) continue;
    struct standin_bdev *d = e.dev;
    if ((mode & FMODE_EXCL) && d->holder && d->holder != holder) {
      res = ERR_PTR(-EBUSY);
      break;
    }
    if (mode & FMODE_EXCL) {
      d->holder = holder;
      d->holders++;
    }
    d->opens++;
    res = &d->bdev;
    break;
  }
  spin_unlock(&standin_super_lock);
  return res;
}

VX_STANDIN(fs) void blkdev_put(struct block_device *bdev, fmode_t mode) {
  struct standin_bdev *d = container_of(bdev, struct standin_bdev, bdev);
  spin_lock(&standin_super_lock);
  d->opens--;
  if ((mode & FMODE_EXCL) && !--d->holders) d->holder = nullptr;
  spin_unlock(&standin_super_lock);
}

VX_STANDIN(fs) int sync_blockdev(struct block_device *) { return 0; }
// No block device caches pages yet: the sync walks find none, and a device flush has nothing to do.
VX_STANDIN(fs) int __sync_blockdev(struct block_device *, int) { return 0; }
VX_STANDIN(fs) void iterate_bdevs(void (*)(struct block_device *, void *), void *) {}
VX_STANDIN(fs) void bdev_fdatawait_keep_errors(struct block_device *) {}

// Leases arrive with the file locks: no inode carries one, so there is nothing to break (unless a
// test plants a conflict).
#include <vorex/fcntl.h>
#include "standin_records.h"
VX_STANDIN(fs) struct break_lease_standin_record break_lease_standin;
VX_STANDIN(fs) int __break_lease(struct inode *, unsigned int mode, unsigned int) {
  if (!(mode & O_NONBLOCK)) {
    break_lease_standin.waits++;
    return 0;
  }
  break_lease_standin.nonblocking_calls++;
  if (break_lease_standin.conflicts > 0) {
    break_lease_standin.conflicts--;
    return -EWOULDBLOCK;
  }
  return 0;
}
// No buffer heads yet, so no metadata buffers to write.
VX_STANDIN(fs) int sync_mapping_buffers(struct address_space *) { return 0; }
// No directory notification yet: a file has no notification entries.
#include <vorex/dnotify.h>
VX_STANDIN(fs) void dnotify_flush(struct file *, void *) {}

// Tunables under /proc/sys of file-system parts not built yet (core dumps, file leases, dnotify,
// asynchronous I/O, inotify, the ids shown for unmapped owners).
#include <vorex/sysctl.h>
VX_STANDIN(fs) int core_uses_pid;
VX_STANDIN(fs) char core_pattern[128] = "core";
VX_STANDIN(fs) int core_pipe_limit;
VX_STANDIN(fs) int fs_overflowuid = 65534;
VX_STANDIN(fs) int fs_overflowgid = 65534;
VX_STANDIN(fs) int leases_enable = 1;
VX_STANDIN(fs) int dir_notify_enable = 1;
VX_STANDIN(fs) int lease_break_time = 45;
VX_STANDIN(fs) unsigned long aio_nr;
VX_STANDIN(fs) unsigned long aio_max_nr = 65536;
static int standin_inotify_max_user_instances = 128, standin_inotify_max_user_watches = 8192,
           standin_inotify_max_queued_events = 16384, standin_fs_zero;
VX_STANDIN(fs) struct ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &standin_inotify_max_user_instances, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &standin_fs_zero},
    {.procname = "max_user_watches", .data = &standin_inotify_max_user_watches, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &standin_fs_zero},
    {.procname = "max_queued_events", .data = &standin_inotify_max_queued_events, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &standin_fs_zero},
    {},
};

