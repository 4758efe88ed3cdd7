// ramfs: files that live only in the page cache. Pages are never written back and never evicted
// (the mapping is unevictable); the dentry cache is the only index of the tree, so every name
// keeps an extra reference on its dentry until it is removed.
#include <vorex/ramfs.h>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "internal.h"

namespace {

struct ramfs_fs_info {
  struct ramfs_mount_opts mount_opts;
};

extern const struct inode_operations ramfs_dir_inode_operations;

constinit const struct address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Link bodies sit in page 0 of the link's page cache.
constinit const struct inode_operations ramfs_symlink_inode_operations = {
    .get_link = page_get_link,
    .readlink = generic_readlink,
};

// Binds a new inode to the negative `dentry` and pins the dentry: the tree has no other index.
int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) {
  struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!inode) return -ENOSPC;
  d_instantiate(dentry, inode);
  dget(dentry);
  dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
  return 0;
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) {
  int err = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
  if (!err) inc_nlink(dir);  // the new directory's ".."
  return err;
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool) {
  return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname) {
  struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!inode) return -ENOSPC;
  int error = page_symlink(inode, symname, (int)strlen(symname) + 1);
  if (error) {
    iput(inode);
    return error;
  }
  d_instantiate(dentry, inode);
  dget(dentry);
  dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
  return 0;
}

constinit const struct inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

constinit const struct super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

void ramfs_kill_sb(struct super_block *sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
  kill_litter_super(sb);
}

struct file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

}  // namespace

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, dir, mode);
  inode->i_mapping->a_ops = &ramfs_aops;
  mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
  mapping_set_unevictable(inode->i_mapping);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
  switch (mode & S_IFMT) {
    case S_IFREG:
      inode->i_op = &ramfs_file_inode_operations;
      inode->i_fop = &ramfs_file_operations;
      break;
    case S_IFDIR:
      inode->i_op = &ramfs_dir_inode_operations;
      inode->i_fop = &simple_dir_operations;
      inc_nlink(inode);  // "." as well as the name
      break;
    case S_IFLNK:
      inode->i_op = &ramfs_symlink_inode_operations;
      inode_nohighmem(inode);
      break;
    default:
      init_special_inode(inode, mode, dev);
      break;
  }
  return inode;
}

int ramfs_fill_super(struct super_block *sb, void *data, int) {
  // Kept for the mount tables before parsing cuts the string up.
  save_mount_options(sb, static_cast<char *>(data));

  auto *fsi = static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL));
  sb->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  int err = ramfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
  if (err) return err;

  sb->s_maxbytes = RAMFS_MAX_FILE_SIZE;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_ops;
  sb->s_time_gran = 1;

  struct inode *inode = ramfs_get_inode(sb, nullptr, (umode_t)(S_IFDIR | fsi->mount_opts.mode), 0);
  sb->s_root = d_make_root(inode);
  if (!sb->s_root) return -ENOMEM;
  return 0;
}

struct dentry *ramfs_mount(struct file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

int init_ramfs_fs() {
  static int once;
  // Start-up registers it from two places (the type's own step and the initial root).
  if (__atomic_exchange_n(&once, 1, __ATOMIC_SEQ_CST)) return 0;
  return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);
