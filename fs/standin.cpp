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
#include <vorex/timerfd.h>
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
VX_STANDIN_STEP(fs, nsfs_init)

VX_STANDIN(fs) int do_execve(const char *filename, const char *const *, const char *const *) {
  printk(KERN_DEBUG "STANDIN: do_execve %s\n", filename);
  return -ENOENT;
}

// No timer file descriptors yet: nobody waits for the wall clock to be set.
VX_STANDIN(fs) void timerfd_clock_was_set() {}
// No block devices yet, so no pages cached for them.
VX_STANDIN(fs) unsigned long nr_blockdev_pages() { return 0; }


#include <vorex/posix_acl.h>
#include <vorex/list.h>
#include <vorex/root_dev.h>
// No SIGIO yet: nothing is ever added to a list.
VX_STANDIN(fs) int fasync_helper(int, struct file *, int, struct fasync_struct **) { return 0; }


// Copies of mount namespaces arrive with the mount calls: none can be made yet, and a set shares
// its parent's namespace with a reference. No namespace can lose its last reference (the boot
// namespace keeps one of its own), so there is never a tree to take down.
#include <vorex/mnt_namespace.h>
#include "mount.h"
VX_STANDIN(fs) struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *,
                                                 struct fs_struct *) {
  if (flags & CL_NEW_MNT_NS) return ERR_PTR(-EINVAL);
  if (ns) get_mnt_ns(ns);
  return ns;
}
VX_STANDIN(fs) void put_mnt_ns(struct mnt_namespace *ns) {
  if (ns && atomic_dec_and_test(&ns->count)) printk(KERN_WARNING "STANDIN: put_mnt_ns: last reference of a namespace\n");
}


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
// The sync calls are not built: a range is synced by the file's fsync slot.
VX_STANDIN(fs) int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync) {
  if (!file->f_op->fsync) return -EINVAL;
  return file->f_op->fsync(file, start, end, datasync);
}
// No file locks and no ACL records exist yet, so there is nothing to free.
VX_STANDIN(fs) void locks_free_lock_context(struct inode *) {}
VX_STANDIN(fs) void posix_acl_release(struct posix_acl *) {}

// debugfs is not built yet: nothing can be created (as with debugfs configured out).
VX_STANDIN(fs) struct dentry *debugfs_create_dir(const char *, struct dentry *) { return nullptr; }
VX_STANDIN(fs) struct dentry *debugfs_create_file(const char *, umode_t, struct dentry *, void *,
                                                  const struct file_operations *) {
  return nullptr;
}
VX_STANDIN(fs) struct dentry *debugfs_create_u32(const char *, umode_t, struct dentry *, u32 *) { return nullptr; }
VX_STANDIN(fs) void debugfs_remove(struct dentry *) {}
// No file can be opened yet, so none can be read.
VX_STANDIN(fs) int kernel_read(struct file *, loff_t, char *, unsigned long) { return -EIO; }



// The FIFO and block-device file operations arrive with their owners: until then their inodes
// cannot be opened.
static int standin_open_enxio(struct inode *, struct file *) { return -ENXIO; }
extern VX_STANDIN(fs) constinit const struct file_operations def_blk_fops = {.open = standin_open_enxio};
extern VX_STANDIN(fs) constinit const struct file_operations pipefifo_fops = {.open = standin_open_enxio};
// ---- Super blocks: what later VFS pieces and the block devices will provide ----------------------
#include "standin_super.h"

namespace {
DEFINE_SPINLOCK(standin_super_lock);
int standin_remount_flags VX_GUARDED_BY(standin_super_lock) = -1;
int standin_remount_count VX_GUARDED_BY(standin_super_lock);
}  // namespace

// No writeback yet: nothing is dirty.
VX_STANDIN(fs) int sync_filesystem(struct super_block *) { return 0; }
// Nothing can be mounted on a dentry without the mount call, so there is nothing to detach.
VX_STANDIN(fs) void __detach_mounts(struct dentry *) {}
// Remounting arrives with the mount calls: the flags asked for are kept, nothing changes.
VX_STANDIN(fs) int do_remount_sb(struct super_block *, int flags, void *, int) {
  spin_lock(&standin_super_lock);
  standin_remount_flags = flags;
  standin_remount_count++;
  spin_unlock(&standin_super_lock);
  return 0;
}
VX_STANDIN(fs) int standin_remount_last(int *count) {
  spin_lock(&standin_super_lock);
  int flags = standin_remount_flags;
  *count = standin_remount_count;
  spin_unlock(&standin_super_lock);
  return flags;
}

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
// No event poll, file locks or directory notification yet: a file is in no set, holds no lock
// and has no notification entries.
#include <vorex/dnotify.h>
#include <vorex/eventpoll.h>
VX_STANDIN(fs) void eventpoll_release_file(struct file *) {}
VX_STANDIN(fs) void locks_remove_file(struct file *) {}
VX_STANDIN(fs) void locks_remove_posix(struct file *, void *) {}
VX_STANDIN(fs) void dnotify_flush(struct file *, void *) {}
// The splice core arrives with pipes: until then no data moves between two files this way, and
// sendfile and copy_file_range stop after their argument checks.
VX_STANDIN(fs) long do_splice_direct(struct file *, loff_t *, struct file *, loff_t *, size_t, unsigned int) {
  return -EINVAL;
}
// File locks arrive later; no super block is mounted with mandatory locking, so nothing conflicts.
VX_STANDIN(fs) int locks_mandatory_area(struct inode *, struct file *, loff_t, loff_t, unsigned char) { return 0; }
// POSIX ACLs arrive with the extended attributes: no inode carries a list, so reading one answers
// "none" and the group bits decide.
#include <vorex/posix_acl.h>
VX_STANDIN(fs) struct posix_acl *get_acl(struct inode *inode, int type) {
  if (type == ACL_TYPE_ACCESS) inode->i_acl = nullptr;
  return nullptr;
}
VX_STANDIN(fs) int posix_acl_permission(struct inode *, const struct posix_acl *, int) { return -EAGAIN; }

// Automounts are attached by the mount calls, which are not built: the new mount is dropped and
// the walk fails.
VX_STANDIN(fs) int finish_automount(struct vfsmount *m, struct path *) {
  mntput(m);
  return -EOPNOTSUPP;
}


// Mandatory locks arrive later: no super block is mounted with mandatory locking, so nothing
// conflicts.
VX_STANDIN(fs) int locks_mandatory_locked(struct file *) { return 0; }

// The mount call is not built: it ends the data page as the real call does, a type nobody
// registered answers -ENODEV, and any other mount or move is refused.
VX_STANDIN(fs) long do_mount(const char *, const char *, const char *type_page, unsigned long flags, void *data_page) {
  if (data_page) static_cast<char *>(data_page)[4095] = 0;
  if (flags & MS_MOVE) return -EOPNOTSUPP;
  struct file_system_type *type = type_page ? get_fs_type(type_page) : nullptr;
  if (!type) return -ENODEV;
  put_filesystem(type);
  return -EOPNOTSUPP;
}

// ramfs is not built: its instances are empty read-only library directories, and the type itself
// is not registered.
#include <vorex/libfs.h>
#include <vorex/ramfs.h>
VX_STANDIN(fs) int ramfs_fill_super(struct super_block *sb, void *, int) {
  static constinit const struct tree_descr no_files[] = {{""}};
  sb->s_flags |= MS_RDONLY;
  return simple_fill_super(sb, RAMFS_MAGIC, no_files);
}
VX_STANDIN(fs) int init_ramfs_fs() { return 0; }
