// The simple file-system library, instance half: pseudo file systems, super blocks filled from a
// table, pinned internal mounts, anonymous inodes, regular files kept only in the page cache, and
// the generic fsync.
#include <vorex/blkdev.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/writeback.h>
#include <asm/cacheflush.h>

struct dentry *mount_pseudo(struct file_system_type *type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic) {
  struct super_block *s = sget(type, nullptr, set_anon_super, (int)MS_NOUSER, nullptr);
  if (IS_ERR(s)) return ERR_CAST<struct dentry>(s);
  s->s_maxbytes = PSEUDO_MAX_BYTES;
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  s->s_op = ops ? ops : &simple_super_operations;
  s->s_time_gran = 1;
  struct inode *root = new_inode(s);
  if (!root) goto enomem;
  {
    // Inode 1, owner-only, with no operations of its own: nothing can be looked up through it.
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0600;
    root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
    struct qstr d_name = QSTR_INIT(name, (u32)strlen(name));
    struct dentry *dentry = __d_alloc(s, &d_name);
    if (!dentry) {
      iput(root);
      goto enomem;
    }
    d_instantiate(dentry, root);
    s->s_root = dentry;
    s->s_d_op = dops;
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);
  }
enomem:
  deactivate_locked_super(s);
  return ERR_PTR(-ENOMEM);
}

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files) {
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  s->s_op = &simple_super_operations;
  s->s_time_gran = 1;

  struct inode *inode = new_inode(s);
  if (!inode) return -ENOMEM;
  // The root is inode 1; the table's entries take their index as inode number.
  inode->i_ino = 1;
  inode->i_mode = S_IFDIR | 0755;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
  inode->i_op = &simple_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  set_nlink(inode, 2);
  struct dentry *root = d_make_root(inode);
  if (!root) return -ENOMEM;
  for (int i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name) continue;
    // Index 1 collides with the root's inode number; the entry is still made.
    if (unlikely(i == 1))
      printk(KERN_WARNING "%s: %s passed in a files array"
                          "with an index of 1!\n",
             "simple_fill_super", s->s_type->name);
    struct dentry *dentry = d_alloc_name(root, files->name);
    if (!dentry) goto out;
    inode = new_inode(s);
    if (!inode) {
      dput(dentry);
      goto out;
    }
    inode->i_mode = S_IFREG | (umode_t)files->mode;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
    inode->i_fop = files->ops;
    inode->i_ino = (unsigned long)i;
    d_add(dentry, inode);  // the reference from d_alloc_name is the tree's
  }
  s->s_root = root;
  return 0;
out:
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count) {
  struct vfsmount *mnt = nullptr;
  spin_lock(&pin_fs_lock);
  if (unlikely(!*mount)) {
    // Mounting sleeps: done unlocked, and a racing pinner's mount may win the slot meanwhile.
    spin_unlock(&pin_fs_lock);
    mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
    if (IS_ERR(mnt)) return PTR_ERR(mnt);
    spin_lock(&pin_fs_lock);
    if (!*mount) *mount = mnt;
  }
  mntget(*mount);
  ++*count;
  spin_unlock(&pin_fs_lock);
  // Drops the mount's own reference: the winner keeps the one mntget took, the loser's goes.
  mntput(mnt);
  return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count) {
  spin_lock(&pin_fs_lock);
  struct vfsmount *mnt = *mount;
  if (!--*count) *mount = nullptr;
  spin_unlock(&pin_fs_lock);
  mntput(mnt);
}

// Anonymous inodes have no backing store: dirtying their pages does nothing.
static int anon_set_page_dirty(struct page *) { return 0; }
static constinit const struct address_space_operations anon_aops = {.set_page_dirty = anon_set_page_dirty};

struct inode *alloc_anon_inode(struct super_block *s) {
  struct inode *inode = new_inode_pseudo(s);
  if (!inode) return ERR_PTR(-ENOMEM);
  inode->i_ino = get_next_ino();
  inode->i_mapping->a_ops = &anon_aops;
  // Dirty from the start: marking it dirty again returns at once, so it is never queued for
  // writeback.
  inode->i_state = IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES;
  inode->i_mode = 0600;
  const struct cred *cred = current_cred();
  inode->i_uid = cred->fsuid;
  inode->i_gid = cred->fsgid;
  inode->i_flags |= S_PRIVATE;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
  return inode;
}

// ---- Regular files kept only in the page cache ----

int simple_readpage(struct file *, struct page *page) {
  memset(page_address(page), 0, PAGE_SIZE);
  __flush_dcache_page(page);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **) {
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  struct page *page = grab_cache_page_write_begin(mapping, index, flags);
  if (!page) return -ENOMEM;
  *pagep = page;
  if (!PageUptodate(page) && len != PAGE_SIZE) {
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    char *kaddr = static_cast<char *>(page_address(page));
    memset(kaddr, 0, from);
    memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
    __flush_dcache_page(page);
  }
  return 0;
}

int simple_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *) {
  struct inode *inode = mapping->host;
  loff_t last_pos = pos + copied;
  // A short copy leaves the rest of the range zeroed rather than stale.
  if (copied < len) {
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    memset(static_cast<char *>(page_address(page)) + from + copied, 0, len - copied);
    __flush_dcache_page(page);
  }
  SetPageUptodate(page);
  // The caller holds the inode's lock, so the size cannot move under us.
  if (last_pos > inode->i_size) {
    write_seqcount_begin(&inode->i_size_seqcount);
    inode->i_size = last_pos;
    write_seqcount_end(&inode->i_size_seqcount);
  }
  set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

// ---- Fsync ----

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct inode *inode = file->f_inode;
  int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
  if (err) return err;
  inode_lock(inode);
  int ret = sync_mapping_buffers(inode->i_mapping);
  if ((inode->i_state & IST_DIRTY_ALL) && (!datasync || (inode->i_state & IST_DIRTY_DATASYNC))) {
    err = sync_inode_metadata(inode, 1);
    if (ret == 0) ret = err;
  }
  inode_unlock(inode);
  return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  int err = __generic_file_fsync(file, start, end, datasync);
  if (err) return err;
  return blkdev_issue_flush(file->f_inode->i_sb->s_bdev, GFP_KERNEL, nullptr);
}
