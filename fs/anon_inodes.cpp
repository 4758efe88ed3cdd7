// anon_inodefs: one internal pseudo file system with one shared inode, under which event
// descriptors and other nameless objects get an open file.
#include <vorex/anon_inodes.h>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/libfs.h>
#include <vorex/module.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/printk.h>
#include <vorex/string.h>

// Set once by anon_inode_init; every file made here hangs its entry on this mount.
static struct vfsmount *anon_inode_mnt;
// The one inode every file here shares. It is null until anon_inode_init runs, and
// anon_inode_getfile returns -ENODEV for as long as it is.
struct inode *anon_inode_inode;

namespace {

// What /proc/PID/fd shows: "anon_inode:" and the name the owner gave, e.g. "[eventpoll]".
char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen) {
  return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

constinit const struct dentry_operations anon_inodefs_dentry_operations = {
    .d_dname = anon_inodefs_dname,
};

struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int, const char *, void *) {
  // Entries get their names from anon_inodefs_dname rather than from a stored path.
  return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

struct file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags) {
  if (IS_ERR_OR_NULL(anon_inode_inode)) return (struct file *)ERR_PTR(-ENODEV);
  // A module reference is taken first; each later failure gives it back along with whatever else
  // was taken by then.
  if (fops->owner && !try_module_get(fops->owner)) return (struct file *)ERR_PTR(-ENOENT);

  struct qstr this_name = QSTR_INIT(name, (unsigned int)strlen(name));
  struct path path;
  path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
  if (!path.dentry) {
    module_put(fops->owner);
    return (struct file *)ERR_PTR(-ENOMEM);
  }
  path.mnt = mntget(anon_inode_mnt);
  // Every file holds its own reference on the shared inode, dropped with its entry.
  ihold(anon_inode_inode);
  d_instantiate(path.dentry, anon_inode_inode);

  // Access mode 0, 1, 2 gives read, write, read+write.
  unsigned int mode = (((unsigned int)flags + 1) & O_ACCMODE) | ((unsigned int)flags & FM_NONOTIFY);
  struct file *file = alloc_file(&path, mode, fops);
  if (IS_ERR(file)) {
    // path_put releases the entry, the mount reference and, through the entry, the inode reference
    // taken above.
    path_put(&path);
    module_put(fops->owner);
    return file;
  }
  file->f_mapping = anon_inode_inode->i_mapping;
  // Of the caller's flags, only the access mode and O_NONBLOCK are kept on the file.
  file->f_flags = (unsigned int)flags & (O_ACCMODE | O_NONBLOCK);
  file->private_data = priv;
  return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags) {
  // The number is reserved first and given back if the file cannot be made.
  int fd = get_unused_fd_flags((unsigned int)flags);
  if (fd < 0) return fd;
  struct file *file = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(file);
  }
  // The file becomes visible through the descriptor only here, once it is complete.
  fd_install((unsigned int)fd, file);
  return fd;
}

static int __init anon_inode_init() {
  anon_inode_mnt = kern_mount(&anon_inode_fs_type);
  // Failure stops the boot, so once this init has run the shared inode is never left as an error
  // pointer.
  if (IS_ERR(anon_inode_mnt)) panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
  anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
  if (IS_ERR(anon_inode_inode)) panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
  return 0;
}
fs_initcall(anon_inode_init);
