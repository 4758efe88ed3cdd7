// tmpfs names: inode creation, the directory operations, symbolic links, attributes, extended
// attributes and the operation tables that tie them together.
//
// The dentry cache is the only index of a tmpfs tree, so every name pins its dentry with an extra
// reference until the name is removed. Directories report a fixed size per entry so that tools
// that look at directory sizes see something that grows and shrinks with the names in it.
#include <vorex/shmem_fs.h>

#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/posix_acl.h>
#include <vorex/random.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/xattr.h>

namespace {

constexpr int BOGO_DIRENT_SIZE = 20;
constexpr int BOGO_DIR_SIZE = 40;
// A link target of at most this many bytes with its NUL is kept in the inode's own allocation.
constexpr size_t SHORT_SYMLINK_LEN = 128;

extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;

// Takes one inode of the mount's limit: 0 or -ENOSPC.
int shmem_reserve_inode(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  if (!sbinfo->max_inodes) return 0;
  spin_guard guard(&sbinfo->stat_lock);
  if (!sbinfo->free_inodes) return -ENOSPC;
  sbinfo->free_inodes--;
  return 0;
}

void touch_dir(struct inode *dir) { dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb); }

}  // namespace

void shmem_free_inode(struct super_block *sb) {
  struct shmem_sb *sbinfo = SHMEM_SB(sb);
  if (!sbinfo->max_inodes) return;
  spin_guard guard(&sbinfo->stat_lock);
  sbinfo->free_inodes++;
}

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags) {
  if (shmem_reserve_inode(sb)) return nullptr;
  struct inode *inode = new_inode(sb);
  if (!inode) {
    shmem_free_inode(sb);
    return nullptr;
  }
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, dir, mode);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
  // Random rather than the time of creation: a file handle must not be guessable from when the
  // file was made.
  inode->i_generation = get_random_int();

  struct shmem_inode *info = SHMEM_I(inode);
  memset(info, 0, offsetof(struct shmem_inode, vfs_inode));
  spin_lock_init(&info->lock);
  // Only memfd_create asking for sealing takes this seal away.
  info->seals = F_SEAL_SEAL;
  info->flags = flags & SHMEM_NORESERVE;
  INIT_LIST_HEAD(&info->swaplist);
  simple_xattrs_init(&info->xattrs);
  // ACLs live only in the inode's cache: none yet, and nothing to read them from.
  inode->i_acl = inode->i_default_acl = nullptr;
  // Every tmpfs mapping carries the tmpfs address-space operations, which is how it is recognised.
  inode->i_mapping->a_ops = &shmem_aops;

  switch (mode & S_IFMT) {
    case S_IFREG:
      inode->i_op = &shmem_inode_operations;
      inode->i_fop = &shmem_file_operations;
      break;
    case S_IFDIR:
      inc_nlink(inode);  // "." as well as the name
      inode->i_size = BOGO_DIR_SIZE;
      inode->i_op = &shmem_dir_inode_operations;
      inode->i_fop = &simple_dir_operations;
      break;
    case S_IFLNK:
      break;  // shmem_symlink chooses where the target goes
    default:
      inode->i_op = &shmem_special_inode_operations;
      init_special_inode(inode, mode, dev);
      break;
  }
  return inode;
}

namespace {

int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) {
  struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_NORESERVE);
  if (!inode) return -ENOSPC;
  int error = simple_acl_create(dir, inode);
  if (error) {
    iput(inode);
    return error;
  }
  dir->i_size += BOGO_DIRENT_SIZE;
  touch_dir(dir);
  d_instantiate(dentry, inode);
  dget(dentry);  // pinned until unlinked
  return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool) {
  return shmem_mknod(dir, dentry, (umode_t)(mode | S_IFREG), 0);
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) {
  int error = shmem_mknod(dir, dentry, (umode_t)(mode | S_IFDIR), 0);
  if (error) return error;
  inc_nlink(dir);  // the new directory's ".."
  return 0;
}

int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode) {
  struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_NORESERVE);
  if (!inode) return -ENOSPC;
  int error = simple_acl_create(dir, inode);
  if (error) {
    iput(inode);
    return error;
  }
  d_tmpfile(dentry, inode);
  return 0;
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = old_dentry->d_inode;
  // Every extra name is counted as an inode, so a limit on inodes also limits names, whose
  // dentries are pinned memory.
  int error = shmem_reserve_inode(inode->i_sb);
  if (error) return error;
  dir->i_size += BOGO_DIRENT_SIZE;
  touch_dir(dir);
  inode->i_ctime = dir->i_ctime;
  inc_nlink(inode);
  ihold(inode);  // the new dentry's
  dget(dentry);  // pinned until unlinked
  d_instantiate(dentry, inode);
  return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  // The last name's inode goes back with the inode itself, at eviction.
  if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode)) shmem_free_inode(inode->i_sb);
  dir->i_size -= BOGO_DIRENT_SIZE;
  touch_dir(dir);
  inode->i_ctime = dir->i_ctime;
  drop_nlink(inode);
  dput(dentry);  // the pin
  return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry) {
  if (!simple_empty(dentry)) return -ENOTEMPTY;
  drop_nlink(dentry->d_inode);
  drop_nlink(dir);
  return shmem_unlink(dir, dentry);
}

int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                   struct dentry *new_dentry) {
  bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
  bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
  // A directory's ".." counts in its parent: it moves with the directory.
  if (old_dir != new_dir && old_is_dir != new_is_dir) {
    if (old_is_dir) {
      drop_nlink(old_dir);
      inc_nlink(new_dir);
    } else {
      drop_nlink(new_dir);
      inc_nlink(old_dir);
    }
  }
  struct timespec now = current_fs_time(old_dir->i_sb);
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = now;
  old_dentry->d_inode->i_ctime = new_dentry->d_inode->i_ctime = now;
  return 0;
}

// Leaves a 0:0 character device under the old name, as union mounts expect of a rename that
// hides a lower file.
int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry) {
  struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
  if (!whiteout) return -ENOMEM;
  int error = shmem_mknod(old_dir, whiteout, S_IFCHR, 0);
  dput(whiteout);  // the pin of shmem_mknod keeps it
  if (error) return error;
  // The old dentry is still hashed under this name until the rename moves it; both may be
  // hashed for that moment.
  d_rehash(whiteout);
  return 0;
}

int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                  unsigned int flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (flags & RENAME_EXCHANGE) return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);

  struct inode *inode = old_dentry->d_inode;
  bool they_are_dirs = S_ISDIR(inode->i_mode);
  if (new_dentry->d_inode && !simple_empty(new_dentry)) return -ENOTEMPTY;
  if (flags & RENAME_WHITEOUT) {
    int error = shmem_whiteout(old_dir, old_dentry);
    if (error) return error;
  }
  if (new_dentry->d_inode) {
    struct inode *target = new_dentry->d_inode;
    shmem_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      drop_nlink(target);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_size -= BOGO_DIRENT_SIZE;
  new_dir->i_size += BOGO_DIRENT_SIZE;
  struct timespec now = current_fs_time(old_dir->i_sb);
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now;
  return 0;
}

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname) {
  size_t len = strlen(symname) + 1;
  if (len > PAGE_SIZE) return -ENAMETOOLONG;
  struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, SHMEM_NORESERVE);
  if (!inode) return -ENOSPC;
  inode->i_size = (loff_t)(len - 1);
  if (len <= SHORT_SYMLINK_LEN) {
    inode->i_link = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
    if (!inode->i_link) {
      iput(inode);
      return -ENOMEM;
    }
    inode->i_op = &shmem_short_symlink_operations;
  } else {
    // The target is read through page_address: keep page 0 in low memory.
    inode_nohighmem(inode);
    struct page *page;
    int error = shmem_getpage(inode, 0, &page, SGP_WRITE);
    if (error) {
      iput(inode);
      return error;
    }
    inode->i_op = &shmem_symlink_inode_operations;
    memcpy(page_address(page), symname, len);
    SetPageUptodate(page);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
  }
  dir->i_size += BOGO_DIRENT_SIZE;
  touch_dir(dir);
  d_instantiate(dentry, inode);
  dget(dentry);
  return 0;
}

void shmem_put_link(void *arg) {
  auto *page = static_cast<struct page *>(arg);
  mark_page_accessed(page);
  put_page(page);
}

const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done) {
  struct page *page = nullptr;
  if (!dentry) {
    // A walk under RCU may not sleep: only a cached, up-to-date page will do, else the walk
    // retries with references.
    page = find_get_page(inode->i_mapping, 0);
    if (!page) return static_cast<const char *>(ERR_PTR(-ECHILD));
    if (!PageUptodate(page)) {
      put_page(page);
      return static_cast<const char *>(ERR_PTR(-ECHILD));
    }
  } else {
    int error = shmem_getpage(inode, 0, &page, SGP_READ);
    if (error) return static_cast<const char *>(ERR_PTR(error));
    // A link always has its page 0; a hole there means the file is damaged.
    if (!page) return static_cast<const char *>(ERR_PTR(-EIO));
    unlock_page(page);
  }
  set_delayed_call(done, shmem_put_link, page);
  return static_cast<const char *>(page_address(page));
}

int shmem_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  {
    spin_guard_irq guard(&SHMEM_I(inode)->lock);
    // Pages freed behind tmpfs's back (reclaim of clean pages) are noticed here.
    if (SHMEM_I(inode)->allocated - SHMEM_I(inode)->swapped != inode->i_mapping->nrpages) shmem_recalc_inode(inode);
  }
  generic_fillattr(inode, stat);
  return 0;
}

int shmem_setattr(struct dentry *dentry, struct iattr *attr) {
  struct inode *inode = dentry->d_inode;
  int error = inode_change_ok(inode, attr);
  if (error) return error;
  if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
    error = shmem_setsize(inode, attr->ia_size);
    if (error) return error;
  }
  setattr_copy(inode, attr);
  if (attr->ia_valid & ATTR_MODE) error = posix_acl_chmod(inode, inode->i_mode);
  return error;
}

// "security." and "trusted." attributes are stored under their full names. Who may set them is
// decided before the handler is reached (the capability checks of the xattr calls).
int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
                            const char *name, void *buffer, size_t size) {
  return simple_xattr_get(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), buffer, size);
}

int shmem_xattr_handler_set(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
                            const char *name, const void *value, size_t size, int flags) {
  return simple_xattr_set(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), value, size, flags);
}

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size) {
  struct inode *inode = dentry->d_inode;
  return simple_xattr_list(inode, &SHMEM_I(inode)->xattrs, buffer, size);
}

constinit const struct xattr_handler shmem_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

constinit const struct xattr_handler shmem_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

constinit const struct inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = generic_removexattr,
    .set_acl = simple_set_acl,
};

constinit const struct inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename2 = shmem_rename2,
    .setattr = shmem_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = generic_removexattr,
    .tmpfile = shmem_tmpfile,
    .set_acl = simple_set_acl,
};

constinit const struct inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = generic_removexattr,
    .set_acl = simple_set_acl,
};

constinit const struct inode_operations shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .readlink = generic_readlink,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = generic_removexattr,
};

constinit const struct inode_operations shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .readlink = generic_readlink,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = generic_removexattr,
};

}  // namespace

constinit const struct xattr_handler *shmem_xattr_handlers[] = {
    &posix_acl_access_xattr_handler,
    &posix_acl_default_xattr_handler,
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    nullptr,
};
