// testfs: the test image's in-memory file system (see testfs.h).
#include "testfs.h"

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// Shared by every testfs instance; the lookup, open, release and write_inode slots bump these with
// atomic increments, so calls from concurrent callers each count once.
struct testfs_counters testfs_counts;

namespace {

struct dentry *testfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  atomic_inc(&testfs_counts.lookups);
  return simple_lookup(dir, dentry, flags);
}

// Directory opens and releases feed the same opens and releases counters as regular files, so the
// counts do not tell the two apart.
int testfs_dir_open(struct inode *inode, struct file *file) {
  atomic_inc(&testfs_counts.opens);
  return dcache_dir_open(inode, file);
}
int testfs_dir_release(struct inode *inode, struct file *file) {
  atomic_inc(&testfs_counts.releases);
  return dcache_dir_close(inode, file);
}
int testfs_file_open(struct inode *inode, struct file *file) {
  atomic_inc(&testfs_counts.opens);
  return simple_open(inode, file);
}
// Regular files have no library release to pass on to, so this only counts and answers 0.
int testfs_file_release(struct inode *, struct file *) {
  atomic_inc(&testfs_counts.releases);
  return 0;
}

// noop_fsync lets fsync succeed on both files and directories without writing anything.
constinit const struct file_operations testfs_file_operations = {
    .open = testfs_file_open,
    .release = testfs_file_release,
    .fsync = noop_fsync,
};
constinit const struct file_operations testfs_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = testfs_dir_open,
    .release = testfs_dir_release,
    .fsync = noop_fsync,
};
extern const struct inode_operations testfs_dir_inode_operations;

// Regular files keep their data in the page cache only, as an in-memory file system's do.
constinit const struct address_space_operations testfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Returns nullptr when new_inode fails, which the callers report as -ENOSPC. All three times start
// equal. Symlinks get only their inode operations here; their i_link is set by the caller.
// Devices, fifos and sockets take `dev` through init_special_inode.
struct inode *testfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, dir, mode);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
  switch (mode & S_IFMT) {
    case S_IFREG:
      inode->i_mapping->a_ops = &testfs_aops;
      inode->i_fop = &testfs_file_operations;
      break;
    case S_IFDIR:
      inode->i_op = &testfs_dir_inode_operations;
      inode->i_fop = &testfs_dir_operations;
      inc_nlink(inode);  // "." as well as the name
      break;
    case S_IFLNK:
      inode->i_op = &simple_symlink_inode_operations;
      break;
    default:
      init_special_inode(inode, mode, dev);
      break;
  }
  return inode;
}

// Binds a new inode to the negative `dentry`; the tree keeps a reference to it.
int testfs_mknod_op(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) {
  struct inode *inode = testfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!inode) return -ENOSPC;
  d_instantiate(dentry, inode);
  // The extra reference pins the dentry in the cache with no file holding it; kill_litter_super
  // drops such references when the instance goes.
  dget(dentry);
  dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
  return 0;
}
int testfs_mkdir_op(struct inode *dir, struct dentry *dentry, umode_t mode) {
  int err = testfs_mknod_op(dir, dentry, mode | S_IFDIR, 0);
  // Only on success: the new directory's ".." is one more link to the parent.
  if (!err) inc_nlink(dir);
  return err;
}
int testfs_create_op(struct inode *dir, struct dentry *dentry, umode_t mode, bool) {
  return testfs_mknod_op(dir, dentry, mode | S_IFREG, 0);
}
int testfs_symlink_op(struct inode *dir, struct dentry *dentry, const char *target) {
  struct inode *inode = testfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!inode) return -ENOSPC;
  inode->i_link = kstrdup(target, GFP_KERNEL);
  // The inode is not yet bound to a dentry, so iput drops its only reference.
  if (!inode->i_link) {
    iput(inode);
    return -ENOMEM;
  }
  // A symlink's size is its target's length: a target "a/b" gives 3.
  inode->i_size = (loff_t)strlen(target);
  d_instantiate(dentry, inode);
  dget(dentry);
  dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
  return 0;
}

// rename2: the library's rename, plus the exchange of two names and a whiteout left at the old
// name (a character device numbered 0, hashed beside the old dentry until that one moves).
int testfs_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                   unsigned int flags) {
  // Unknown flag bits are refused before anything changes.
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (flags & RENAME_EXCHANGE) {
    bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode), new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
    // A directory's ".." counts in its parent: it moves with the directory.
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
      // For example, swapping directory A/d with file B/f: A loses the link from d's "..", and B
      // gains it.
      struct inode *loses = old_is_dir ? old_dir : new_dir, *gains = old_is_dir ? new_dir : old_dir;
      drop_nlink(loses);
      inc_nlink(gains);
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = current_fs_time(old_dir->i_sb);
    return 0;
  }
  // Checked before any whiteout is made, so a refusal leaves the old directory untouched.
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (flags & RENAME_WHITEOUT) {
    // The whiteout takes the old name under the same parent. If mknod fails, the dentry is dropped
    // and the error returned before simple_rename runs, so the old name stays as it was; on
    // success mknod's dget keeps the whiteout after this dput.
    struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout) return -ENOMEM;
    int err = testfs_mknod_op(old_dir, whiteout, S_IFCHR, 0);
    if (!err) d_rehash(whiteout);
    dput(whiteout);
    if (err) return err;
  }
  return simple_rename(old_dir, old_dentry, new_dir, new_dentry);
}
// An unnamed regular file for O_TMPFILE.
int testfs_tmpfile_op(struct inode *dir, struct dentry *dentry, umode_t mode) {
  struct inode *inode = testfs_get_inode(dir->i_sb, dir, mode, 0);
  if (!inode) return -ENOSPC;
  // Unlike mknod there is no extra dget here, so the tree holds no reference to the unnamed file.
  d_tmpfile(dentry, inode);
  return 0;
}

constinit const struct inode_operations testfs_dir_inode_operations = {
    .lookup = testfs_lookup,
    .create = testfs_create_op,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = testfs_symlink_op,
    .mkdir = testfs_mkdir_op,
    .rmdir = simple_rmdir,
    .mknod = testfs_mknod_op,
    .rename2 = testfs_rename2,
    .tmpfile = testfs_tmpfile_op,
};

// Only counts; nothing is stored, since data lives in the page cache.
int testfs_write_inode(struct inode *, struct writeback_control *) {
  atomic_inc(&testfs_counts.write_inodes);
  return 0;
}
void testfs_evict_inode(struct inode *inode) {
  // The page cache is emptied before clear_inode; a symlink's copied target is freed last.
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  if (S_ISLNK(inode->i_mode)) kfree(inode->i_link);
}
constinit const struct super_operations testfs_sops = {
    .write_inode = testfs_write_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = testfs_evict_inode,
    .statfs = simple_statfs,
};

// Used when a mount passes no tree; the entry with an empty name ends the list.
constinit const struct tree_descr testfs_default_files[] = {
    {},  // index 0 and 1 are skipped: 1 is the root's inode number
    {},
    {"hello", &testfs_file_operations, 0644},
    {""},
};

int testfs_fill_super(struct super_block *sb, void *data, int) {
  // testfs_mount passes its `files` through as `data`; null picks the default tree.
  auto *files = data ? static_cast<const struct tree_descr *>(data) : testfs_default_files;
  int err = simple_fill_super(sb, TESTFS_MAGIC, files);
  if (err) return err;
  sb->s_op = &testfs_sops;
  // Files as large as the page cache can index on this CPU (4096-byte pages, 31-bit indices).
  sb->s_maxbytes = ((loff_t)PAGE_SIZE << 31) - 1;
  struct inode *root = sb->s_root->d_inode;
  // simple_fill_super gives the root the library's directory operations; these replacements route
  // names made under the root through testfs and its counters.
  root->i_op = &testfs_dir_inode_operations;
  root->i_fop = &testfs_dir_operations;
  return 0;
}

struct dentry *testfs_mount_op(struct file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, testfs_fill_super);
}

// The negative, hashed dentry for `name` under `dir`, through the lookup operation as a path
// walk's miss does (the caller holds dir's inode lock); -EEXIST for a taken name.
struct dentry *testfs_new_name(struct dentry *dir, const char *name) {
  struct inode *inode = dir->d_inode;
  struct qstr q = {{{.hash = 0, .len = 0}}, (const unsigned char *)name};
  // The hash is salted by the parent, so the same name hashes differently under different
  // directories.
  q.hash_len = hashlen_string(dir, name);
  struct dentry *dentry = d_lookup(dir, &q);
  // A positive cached dentry means the name is taken; a negative one is returned with the
  // reference d_lookup took.
  if (dentry && dentry->d_inode) {
    dput(dentry);
    return ERR_PTR(-EEXIST);
  }
  if (dentry) return dentry;
  dentry = d_alloc_name(dir, name);
  if (!dentry) return ERR_PTR(-ENOMEM);
  // Only on a cache miss does the lookup slot run, so the lookups counter rises once per new name;
  // a non-error result is not used and the allocated dentry is returned.
  struct dentry *res = inode->i_op->lookup(inode, dentry, 0);
  if (IS_ERR(res)) {
    dput(dentry);
    return res;
  }
  return dentry;
}

// A name operation as the VFS runs it: under the directory's inode lock, on the looked-up name.
template <typename Op>
struct dentry *testfs_make(struct dentry *dir, const char *name, Op op) {
  // The inode lock covers both the lookup and the operation, so no other name change in `dir`
  // comes between them. On success the caller owns one reference and the tree, through the
  // operation's dget, another.
  struct inode *inode = dir->d_inode;
  inode_lock(inode);
  struct dentry *dentry = testfs_new_name(dir, name);
  if (!IS_ERR(dentry)) {
    int err = op(inode, dentry);
    if (err) {
      dput(dentry);
      dentry = ERR_PTR(err);
    }
  }
  inode_unlock(inode);
  return dentry;
}

}  // namespace

struct file_system_type testfs_type = {
    .name = "testfs",
    .mount = testfs_mount_op,
    .kill_sb = kill_litter_super,
};

// A failed registration leaves the flag unset, so the next call tries again.
int testfs_register() {
  static bool registered;
  if (registered) return 0;
  int err = register_filesystem(&testfs_type);
  if (!err) registered = true;
  return err;
}

// Registered at start-up, and mounted once there: the first instance's set-up and teardown start
// what they need (workers and the like) outside any case's accounting.
static int __init testfs_init() {
  // A failed registration is not reported as an init failure; the mount is dropped at once, its
  // purpose being only the first set-up.
  if (testfs_register()) return 0;
  struct vfsmount *mnt = testfs_mount(nullptr);
  if (!IS_ERR(mnt)) mntput(mnt);
  return 0;
}
late_initcall(testfs_init);

struct vfsmount *testfs_mount(const struct tree_descr *files) {
  // The tree goes to testfs_fill_super as untyped mount data, hence the const_cast.
  return vfs_kern_mount(&testfs_type, MS_KERNMOUNT, "testfs", const_cast<struct tree_descr *>(files));
}

struct dentry *testfs_create(struct dentry *dir, const char *name, umode_t mode) {
  // testfs_create_op ignores the final flag and adds S_IFREG to the mode itself.
  return testfs_make(dir, name, [mode](struct inode *d, struct dentry *n) { return d->i_op->create(d, n, mode, true); });
}

struct dentry *testfs_mkdir(struct dentry *dir, const char *name, umode_t mode) {
  return testfs_make(dir, name, [mode](struct inode *d, struct dentry *n) { return d->i_op->mkdir(d, n, mode); });
}

struct dentry *testfs_mknod(struct dentry *dir, const char *name, umode_t mode, dev_t dev) {
  return testfs_make(dir, name,
                     [mode, dev](struct inode *d, struct dentry *n) { return d->i_op->mknod(d, n, mode, dev); });
}

struct dentry *testfs_symlink(struct dentry *dir, const char *name, const char *target) {
  return testfs_make(dir, name,
                     [target](struct inode *d, struct dentry *n) { return d->i_op->symlink(d, n, target); });
}

int testfs_remove(struct dentry *dentry) {
  // The parent is pinned so its inode stays valid for the lock. The caller's reference to `dentry`
  // is consumed on every path, failures included; a negative dentry gives -ENOENT.
  struct dentry *parent = dget_parent(dentry);
  struct inode *dir = parent->d_inode;
  inode_lock(dir);
  int err = dentry->d_inode ? 0 : -ENOENT;
  if (!err) {
    if (S_ISDIR(dentry->d_inode->i_mode))
      err = dir->i_op->rmdir(dir, dentry);
    else
      err = dir->i_op->unlink(dir, dentry);
  }
  if (!err) d_delete(dentry);
  inode_unlock(dir);
  dput(dentry);
  dput(parent);
  return err;
}

int testfs_open(struct vfsmount *mnt, struct dentry *dentry, struct file *file, unsigned int mode) {
  struct inode *inode = dentry->d_inode;
  file->f_path.mnt = mntget(mnt);
  file->f_path.dentry = dget(dentry);
  file->f_inode = inode;
  file->f_op = inode->i_fop;
  // The file is filled in by hand with one reference held on both the mount and the dentry. If the
  // open slot fails both are dropped and the path cleared, so testfs_close must not follow.
  file->f_mode = mode | FM_LSEEK | FM_PREAD | FM_PWRITE;
  file->f_pos = 0;
  atomic_long_set(&file->f_count, 1);
  int err = file->f_op && file->f_op->open ? file->f_op->open(inode, file) : 0;
  if (err) {
    dput(file->f_path.dentry);
    mntput(file->f_path.mnt);
    file->f_path = {};
  }
  return err;
}

void testfs_close(struct file *file) {
  // Releases first, then drops the mount and dentry references testfs_open took.
  if (file->f_op && file->f_op->release) file->f_op->release(file->f_inode, file);
  dput(file->f_path.dentry);
  mntput(file->f_path.mnt);
  file->f_path = {};
}

struct vfsmount *testfs_mount_dirs(int flags, const char *const *names, int count) {
  // Directories are made in the root with mode 0755. On the first failure, for example a repeated
  // name giving -EEXIST, the mount is dropped and that error returned.
  if (testfs_register()) return ERR_PTR(-ENODEV);
  struct vfsmount *m = vfs_kern_mount(&testfs_type, flags, "testfs", nullptr);
  if (IS_ERR(m)) return m;
  for (int i = 0; i < count; i++) {
    struct dentry *d = testfs_mkdir(m->mnt_root, names[i], 0755);
    if (IS_ERR(d)) {
      mntput(m);
      return ERR_CAST<struct vfsmount>(d);
    }
    dput(d);  // the tree keeps its own reference while the instance lives
  }
  return m;
}

int testfs_live() {
  int n = 0;
  struct super_block *sb;
  spin_lock(&sb_lock);
  // Counts the instances on this type's list under sb_lock, which guards that list.
  hlist_for_each_entry(sb, &testfs_type.fs_supers, s_instances) n++;
  spin_unlock(&sb_lock);
  return n;
}
