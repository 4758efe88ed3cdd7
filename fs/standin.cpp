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
// The start-up steps vfs_caches_init runs after the dentry cache.
VX_STANDIN_STEP(fs, files_init)
VX_STANDIN_STEP(fs, files_maxfiles_init)
VX_STANDIN_STEP(fs, mnt_init)
VX_STANDIN_STEP(fs, bdev_cache_init)
VX_STANDIN_STEP(fs, chrdev_init)
VX_STANDIN_STEP(fs, nsfs_init)
VX_STANDIN_STEP(fs, flush_delayed_fput)

VX_STANDIN(fs) int sys_open(const char *filename, int, unsigned short) {
  printk(KERN_DEBUG "STANDIN: sys_open %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int sys_access(const char *filename, int) {
  printk(KERN_DEBUG "STANDIN: sys_access %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int do_execve(const char *filename, const char *const *, const char *const *) {
  printk(KERN_DEBUG "STANDIN: do_execve %s\n", filename);
  return -ENOENT;
}

// No path walk yet; the path never fits.
VX_STANDIN(fs) char *file_path(struct file *, char *, int) { return ERR_PTR(-ENAMETOOLONG); }

VX_STANDIN_SETUP(fs, "mphash_entries=", standin_mphash_entries);
VX_STANDIN_SETUP(fs, "mhash_entries=", standin_mhash_entries);

// Sequential files' output, until the VFS's seq_file code lands: formatted into the buffer;
// an overflow marks the buffer full.
VX_STANDIN(fs) void seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    m->count = m->count + (size_t)len < m->size ? m->count + (size_t)len : m->size;
  }
  va_end(args);
}
VX_STANDIN(fs) void seq_puts(struct seq_file *m, const char *s) { seq_printf(m, "%s", s); }
VX_STANDIN(fs) void seq_putc(struct seq_file *m, char c) {
  if (m->count < m->size) m->buf[m->count++] = c;
}

// No timer file descriptors yet: nobody waits for the wall clock to be set.
VX_STANDIN(fs) void timerfd_clock_was_set() {}
// No block devices yet, so no pages cached for them.
VX_STANDIN(fs) unsigned long nr_blockdev_pages() { return 0; }
// The boot task's file-system context and open-file table: empty records, copied and counted
// by creation and exit until the VFS owns them.
VX_STANDIN(fs) struct fs_struct init_fs = {1, __SPIN_LOCK_UNLOCKED(init_fs.lock), 0, 0022};
VX_STANDIN(fs) struct files_struct init_files = {ATOMIC_INIT(1)};
VX_STANDIN(fs) struct fs_struct *copy_fs_struct(struct fs_struct *old) {
  struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  spin_lock_init(&fs->lock);
  fs->umask = old->umask;
  return fs;
}
VX_STANDIN(fs) void free_fs_struct(struct fs_struct *fs) { kmem_cache_free(fs_cachep, fs); }
VX_STANDIN(fs) void exit_fs(struct task_struct *tsk) {
  struct fs_struct *fs = tsk->fs;
  if (!fs) return;
  task_lock(tsk);
  spin_lock(&fs->lock);
  tsk->fs = nullptr;
  int kill = !--fs->users;
  spin_unlock(&fs->lock);
  task_unlock(tsk);
  if (kill) free_fs_struct(fs);
}
VX_STANDIN(fs) struct files_struct *dup_fd(struct files_struct *, int *errorp) {
  struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
  if (!newf) {
    *errorp = -ENOMEM;
    return nullptr;
  }
  atomic_set(&newf->count, 1);
  return newf;
}
VX_STANDIN(fs) void put_files_struct(struct files_struct *files) {
  if (atomic_dec_and_test(&files->count)) kmem_cache_free(files_cachep, files);
}
VX_STANDIN(fs) void exit_files(struct task_struct *tsk) {
  struct files_struct *files = tsk->files;
  if (!files) return;
  task_lock(tsk);
  tsk->files = nullptr;
  task_unlock(tsk);
  put_files_struct(files);
}

// Character devices: until the VFS can open device nodes, the number ranges and character
// devices only record what they were asked, so that clashing ranges are refused and the
// operations behind a number can be looked up.
#include <vorex/cdev.h>
#include <vorex/posix_acl.h>
#include <vorex/list.h>
#include <vorex/root_dev.h>

namespace {
struct standin_chrdev_region {
  dev_t first;
  unsigned count;
  const char *name;
};
constexpr int kStandinRegions = 64;
standin_chrdev_region standin_regions[kStandinRegions];
DEFINE_SPINLOCK(standin_chrdev_lock);
LIST_HEAD(standin_cdevs);

bool standin_region_overlaps(dev_t first, unsigned count) {
  for (const auto &r : standin_regions)
    if (r.count && first < r.first + r.count && r.first < first + count) return true;
  return false;
}

int standin_region_add(dev_t first, unsigned count, const char *name) {
  for (auto &r : standin_regions)
    if (!r.count) {
      r = {first, count, name};
      return 0;
    }
  return -ENOMEM;
}
}  // namespace

VX_STANDIN(fs) int register_chrdev_region(dev_t from, unsigned count, const char *name) {
  if (!count || MINOR(from) + count > (1u << MINORBITS)) return -EINVAL;
  spin_lock(&standin_chrdev_lock);
  int ret = standin_region_overlaps(from, count) ? -EBUSY : standin_region_add(from, count, name);
  spin_unlock(&standin_chrdev_lock);
  return ret;
}

// Dynamic majors are handed out from 254 downwards to 234, as the real registry does.
VX_STANDIN(fs) int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name) {
  spin_lock(&standin_chrdev_lock);
  int ret = -EBUSY;
  for (unsigned major = 254; major >= 234; major--) {
    bool used = false;
    for (const auto &r : standin_regions)
      if (r.count && MAJOR(r.first) == major) used = true;
    if (used) continue;
    ret = standin_region_add(MKDEV(major, baseminor), count, name);
    if (!ret) *dev = MKDEV(major, baseminor);
    break;
  }
  spin_unlock(&standin_chrdev_lock);
  return ret;
}

VX_STANDIN(fs) void unregister_chrdev_region(dev_t from, unsigned count) {
  spin_lock(&standin_chrdev_lock);
  for (auto &r : standin_regions)
    if (r.count && r.first == from && r.count == count) r = {};
  spin_unlock(&standin_chrdev_lock);
}

VX_STANDIN(fs) struct cdev *cdev_alloc() {
  auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
  if (p) INIT_LIST_HEAD(&p->list);
  return p;
}

VX_STANDIN(fs) void cdev_init(struct cdev *cdev, const struct file_operations *fops) {
  memset(cdev, 0, sizeof(*cdev));
  INIT_LIST_HEAD(&cdev->list);
  cdev->ops = fops;
}

VX_STANDIN(fs) int cdev_add(struct cdev *p, dev_t dev, unsigned count) {
  p->dev = dev;
  p->count = count;
  spin_lock(&standin_chrdev_lock);
  list_add(&p->list, &standin_cdevs);
  spin_unlock(&standin_chrdev_lock);
  return 0;
}

// Deletes and frees a character device: until character devices are reference-counted, only
// records from cdev_alloc may be deleted.
VX_STANDIN(fs) void cdev_del(struct cdev *p) {
  spin_lock(&standin_chrdev_lock);
  if (!list_empty(&p->list)) list_del_init(&p->list);
  spin_unlock(&standin_chrdev_lock);
  kfree(p);
}

VX_STANDIN(fs) const struct file_operations *cdev_lookup_fops(dev_t dev) {
  const struct file_operations *ops = nullptr;
  spin_lock(&standin_chrdev_lock);
  struct cdev *p;
  list_for_each_entry(p, &standin_cdevs, list) {
    if (dev >= p->dev && dev < p->dev + p->count) {
      ops = p->ops;
      break;
    }
  }
  spin_unlock(&standin_chrdev_lock);
  return ops;
}

VX_STANDIN(fs) int nonseekable_open(struct inode *, struct file *) { return 0; }
VX_STANDIN(fs) loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }
// No SIGIO yet: nothing is ever added to a list.
VX_STANDIN(fs) int fasync_helper(int, struct file *, int, struct fasync_struct **) { return 0; }

VX_STANDIN(fs) void fput(struct file *file) {
  if (atomic_long_add_return(-1, &file->f_count) == 0 && file->f_op && file->f_op->release)
    file->f_op->release(file->f_inode, file);
}

VX_STANDIN(fs) ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos) {
  if (!file->f_op || !file->f_op->write) return -EINVAL;
  return file->f_op->write(file, buf, count, pos);
}

// Binding an inode to a dentry, until the binding calls land: the alias link, the inode and the
// type flags, under the inode's i_lock and the dentry's d_lock.
static void d_set_inode_locked(struct dentry *dentry, struct inode *inode) VX_REQUIRES(dentry->d_lock) {
  write_seqcount_begin(&dentry->d_seq);
  dentry->d_inode = inode;
  dentry->d_flags = (dentry->d_flags & ~(DF_TYPE | DF_FALLTHRU)) | d_flags_for_inode(inode);
  write_seqcount_end(&dentry->d_seq);
}

VX_STANDIN(fs) void d_instantiate(struct dentry *dentry, struct inode *inode) {
  if (!inode) {
    spin_lock(&dentry->d_lock);
    d_set_inode_locked(dentry, nullptr);
    spin_unlock(&dentry->d_lock);
    return;
  }
  spin_lock(&inode->i_lock);
  spin_lock(&dentry->d_lock);
  hlist_add_head(&dentry->d_alias, &inode->i_dentry);
  d_set_inode_locked(dentry, inode);
  spin_unlock(&dentry->d_lock);
  spin_unlock(&inode->i_lock);
}

// Mount namespaces arrive with the mount tree: none can be made yet, and the one of every set
// needs no counting.
#include <vorex/mnt_namespace.h>
VX_STANDIN(fs) struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *,
                                                 struct fs_struct *) {
  if (flags & CL_NEW_MNT_NS) return ERR_PTR(-EINVAL);
  return ns;
}
VX_STANDIN(fs) void put_mnt_ns(struct mnt_namespace *) {}

// The descriptor tables arrive with the open-file code: its ceiling of the file-count limit.
VX_STANDIN(fs) unsigned int sysctl_nr_open = 1024 * 1024;

// Inode writeback is not built: marking dirty sets the state bits and queues nothing; a
// synchronous write cleans the inode at once; nothing is ever under writeback.
VX_STANDIN(fs) void __mark_inode_dirty(struct inode *inode, int flags) {
  spin_lock(&inode->i_lock);
  inode->i_state |= (unsigned long)flags & IST_DIRTY_ALL;
  spin_unlock(&inode->i_lock);
}
VX_STANDIN(fs) int write_inode_now(struct inode *inode, int) {
  spin_lock(&inode->i_lock);
  inode->i_state &= ~(unsigned long)IST_DIRTY_ALL;
  spin_unlock(&inode->i_lock);
  return 0;
}
VX_STANDIN(fs) void inode_wait_for_writeback(struct inode *) {}
VX_STANDIN(fs) void inode_io_list_del(struct inode *inode) { list_del_init(&inode->i_io_list); }

// No buffer heads and no block devices yet: no inode has either.
VX_STANDIN(fs) bool inode_has_buffers(struct inode *) { return false; }
VX_STANDIN(fs) int remove_inode_buffers(struct inode *) { return 1; }
VX_STANDIN(fs) void bd_forget(struct inode *inode) { inode->i_bdev = nullptr; }
// Character devices keep no list of their inodes yet.
VX_STANDIN(fs) void cd_forget(struct inode *inode) {
  list_del_init(&inode->i_devices);
  inode->i_cdev = nullptr;
}
// No file locks and no ACL records exist yet, so there is nothing to free.
VX_STANDIN(fs) void locks_free_lock_context(struct inode *) {}
VX_STANDIN(fs) void posix_acl_release(struct posix_acl *) {}

// debugfs and the simple-attribute files are not built yet: nothing can be created (as with
// debugfs configured out), so no such file is ever opened.
VX_STANDIN(fs) struct dentry *debugfs_create_dir(const char *, struct dentry *) { return nullptr; }
VX_STANDIN(fs) struct dentry *debugfs_create_file(const char *, umode_t, struct dentry *, void *,
                                                  const struct file_operations *) {
  return nullptr;
}
VX_STANDIN(fs) struct dentry *debugfs_create_u32(const char *, umode_t, struct dentry *, u32 *) { return nullptr; }
VX_STANDIN(fs) int simple_attr_open(struct inode *, struct file *, int (*)(void *, u64 *), int (*)(void *, u64),
                                    const char *) {
  return -ENODEV;
}
VX_STANDIN(fs) int simple_attr_release(struct inode *, struct file *) { return 0; }
VX_STANDIN(fs) ssize_t simple_attr_read(struct file *, char *, size_t, loff_t *) { return -ENODEV; }
VX_STANDIN(fs) ssize_t simple_attr_write(struct file *, const char *, size_t, loff_t *) { return -ENODEV; }
VX_STANDIN(fs) loff_t generic_file_llseek(struct file *, loff_t, int) { return -ESPIPE; }
// No file can be opened yet, so none can be read.
VX_STANDIN(fs) int kernel_read(struct file *, loff_t, char *, unsigned long) { return -EIO; }
