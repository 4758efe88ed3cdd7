// Creating names: the creation check, the vfs_ operations that make files, device nodes,
// directories, symbolic links and whiteouts, the creation walk (filename_create) and the mknod,
// mkdir and symlink calls.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/root_dev.h>
#include <vorex/syscalls.h>

#include "namei_internal.h"
#include "namei_ops.h"

#define CAP_MKNOD 27
static_assert(EEXIST == 17 && EOVERFLOW == 79 && EMLINK == 31 && EROFS == 30);

// Shared creation check for each vfs_ maker here. The order decides which error wins: an existing
// name gives -EEXIST even when the caller could not write the directory, and a removed directory
// gives -ENOENT before any id or permission test.
int may_create(struct inode *dir, struct dentry *child) {
  if (child->d_inode) return -EEXIST;
  if (dir->i_flags & S_DEAD) return -ENOENT;
  const struct cred *cred = current_cred();
  // An fsuid or fsgid that fails id_invalid stops creation with -EOVERFLOW before the directory's
  // permissions are consulted.
  if (id_invalid(cred->fsuid.val) || id_invalid(cred->fsgid.val)) return -EOVERFLOW;
  // Creating a name needs both write and search permission on the directory.
  return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl) {
  int error = may_create(dir, dentry);
  if (error) return error;
  if (!dir->i_op->create) return -EACCES;  // no regular files here
  // Only permission, setuid, setgid and sticky bits survive, and the type is forced to regular:
  // S_IFDIR|0755 becomes S_IFREG|0755.
  mode = (umode_t)((mode & 07777) | S_IFREG);
  error = dir->i_op->create(dir, dentry, mode, want_excl);
  // Watchers are told only about a creation that succeeded.
  if (!error) fsnotify_create(dir, dentry);
  return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) {
  int error = may_create(dir, dentry);
  if (error) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  // Setuid and setgid are cleared while the sticky bit stays: 06755 becomes 0755, 01777 stays
  // 01777.
  mode &= 01777;
  unsigned max_links = dir->i_sb->s_max_links;
  // Zero means no limit. Otherwise a directory at the limit gets no subdirectory, whose ".." would
  // add one more link: with a limit of 1000 and i_nlink 1000 this is -EMLINK.
  if (max_links && dir->i_nlink >= max_links) return -EMLINK;
  error = dir->i_op->mkdir(dir, dentry, mode);
  if (!error) fsnotify_create(dir, dentry, FS_ISDIR);
  return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) {
  int error = may_create(dir, dentry);
  if (error) return error;
  // Only character and block devices need CAP_MKNOD; FIFOs and sockets pass. The check precedes
  // the test for the file system's mknod.
  if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op->mknod) return -EPERM;
  error = dir->i_op->mknod(dir, dentry, mode, dev);
  if (!error) fsnotify_create(dir, dentry);
  return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname) {
  int error = may_create(dir, dentry);
  if (error) return error;
  if (!dir->i_op->symlink) return -EPERM;
  error = dir->i_op->symlink(dir, dentry, oldname);
  if (!error) fsnotify_create(dir, dentry);
  return error;
}

// A whiteout is a character device numbered 0 that hides a name of a lower layer.
int vfs_whiteout(struct inode *dir, struct dentry *dentry) {
  int error = may_create(dir, dentry);
  if (error) return error;
  if (!dir->i_op->mknod) return -EPERM;
  // Type S_IFCHR with no permission bits and device 0; unlike the other makers, no watcher is
  // notified.
  return dir->i_op->mknod(dir, dentry, S_IFCHR, 0);
}

// On success returns a negative dentry with the parent's inode locked, write access to the mount
// held and *path holding the parent; done_path_create releases all three. On failure none of them
// is held.
struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags) {
  // Only the revalidation flag reaches the walk; LK_DIRECTORY just allows a trailing slash.
  bool is_dir = lookup_flags & LK_DIRECTORY;
  lookup_flags &= LK_REVAL;
  struct qstr last;
  int type;
  name = filename_parentat(dfd, name, lookup_flags, path, &last, &type);
  if (IS_ERR(name)) return ERR_CAST<struct dentry>(name);
  struct dentry *dentry = ERR_PTR(-EEXIST);
  // A last component that is not an ordinary name, such as "..", gives -EEXIST without locking
  // anything.
  if (type != COMP_NORMAL) goto out;

  {
    // A read-only mount is reported only after the name is known to be free.
    int err2 = mnt_want_write(path->mnt);
    int error = 0;
    inode_lock(path->dentry->d_inode);
    dentry = __lookup_hash(&last, path->dentry, lookup_flags | LK_CREATE | LK_EXCL);
    if (IS_ERR(dentry)) goto unlock;
    error = -EEXIST;
    if (dentry->d_inode) goto fail;
    // "foo/" names a directory: only mkdir may create it.
    if (unlikely(!is_dir && last.name[last.len])) {
      // For example "newfile/" given to mknod or symlink: the name is free but ends in a slash.
      error = -ENOENT;
      goto fail;
    }
    if (unlikely(err2)) {
      error = err2;
      goto fail;
    }
    // The lock and write access stay held for the caller; only the name is released here.
    putname(name);
    return dentry;
  fail:
    dput(dentry);
    dentry = ERR_PTR(error);
  unlock:
    inode_unlock(path->dentry->d_inode);
    // Write access is dropped only if mnt_want_write granted it.
    if (!err2) mnt_drop_write(path->mnt);
  }
out:
  path_put(path);
  putname(name);
  return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags) {
  return filename_create(dfd, getname_kernel(pathname), path, lookup_flags);
}

struct dentry *user_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags) {
  return filename_create(dfd, getname(pathname), path, lookup_flags);
}

// Undoes a successful filename_create in reverse order: child, parent lock, mount write access,
// parent path.
void done_path_create(struct path *path, struct dentry *dentry) {
  dput(dentry);
  inode_unlock(path->dentry->d_inode);
  mnt_drop_write(path->mnt);
  path_put(path);
}

namespace {

// mknod's 32-bit device number: major in bits 8-19, minor in bits 0-7 and 20-31.
dev_t decode_user_dev(unsigned int dev) {
  // Example: dev 0x00100305 gives major 0x300 >> 8 = 3 and minor 0x05 | 0x100 = 0x105.
  unsigned major = (dev & 0xfff00) >> 8;
  unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return MKDEV(major, minor);
}
// The decoded minor spans 8 + 12 = 20 bits.
static_assert(MINORBITS == 20);

// Directories are refused with -EPERM, since mkdir makes them; any other unlisted type, such as a
// symbolic link, is -EINVAL.
int may_mknod(umode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:  // a plain file
      return 0;
    case S_IFDIR:
      return -EPERM;
    default:
      return -EINVAL;
  }
}

// File systems with POSIX ACLs apply the umask themselves, from the default ACL.
umode_t apply_umask(const struct path *parent, umode_t mode) {
  // Example: mode 0666 with umask 022 becomes 0644.
  if (!(parent->dentry->d_inode->i_sb->s_flags & MS_POSIXACL)) mode &= (umode_t)~current_umask();
  return mode;
}

}  // namespace

extern "C" long sys_mknodat(int dfd, const char *filename, unsigned int mode_arg, unsigned int dev) {
  umode_t mode = (umode_t)mode_arg;
  int error = may_mknod(mode);
  if (error) return error;
  unsigned int lookup_flags = 0;
  for (;;) {
    struct path path;
    struct dentry *dentry = user_path_create(dfd, filename, &path, lookup_flags);
    if (IS_ERR(dentry)) return PTR_ERR(dentry);
    mode = apply_umask(&path, mode);
    struct inode *dir = path.dentry->d_inode;
    // may_mknod has left only these types, so no default is needed.
    switch (mode & S_IFMT) {
      case 0:
      case S_IFREG:
        // Exclusive creation: mknod of a regular file must not reuse an existing name.
        error = vfs_create(dir, dentry, mode, true);
        break;
      case S_IFCHR:
      case S_IFBLK:
        error = vfs_mknod(dir, dentry, mode, decode_user_dev(dev));
        break;
      case S_IFIFO:
      case S_IFSOCK:
        // dev matters only for device nodes; FIFOs and sockets get 0.
        error = vfs_mknod(dir, dentry, mode, 0);
        break;
    }
    done_path_create(&path, dentry);
    // When retry_estale allows another pass, walk and creation repeat with LK_REVAL set.
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LK_REVAL;
  }
}

extern "C" long sys_mknod(const char *filename, unsigned int mode, unsigned int dev) {
  return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

extern "C" long sys_mkdirat(int dfd, const char *pathname, unsigned int mode_arg) {
  umode_t mode = (umode_t)mode_arg;
  // LK_DIRECTORY lets the name end in a slash, as in "dir/"; it stays set on retries.
  unsigned int lookup_flags = LK_DIRECTORY;
  for (;;) {
    struct path path;
    struct dentry *dentry = user_path_create(dfd, pathname, &path, lookup_flags);
    if (IS_ERR(dentry)) return PTR_ERR(dentry);
    int error = vfs_mkdir(path.dentry->d_inode, dentry, apply_umask(&path, mode));
    done_path_create(&path, dentry);
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LK_REVAL;
  }
}

extern "C" long sys_mkdir(const char *pathname, unsigned int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

extern "C" long sys_symlinkat(const char *oldname, int newdfd, const char *newname) {
  struct filename *from = getname(oldname);  // an empty target is -ENOENT
  if (IS_ERR(from)) return PTR_ERR(from);
  unsigned int lookup_flags = 0;
  int error;
  for (;;) {
    struct path path;
    struct dentry *dentry = user_path_create(newdfd, newname, &path, lookup_flags);
    if (IS_ERR(dentry)) {
      error = (int)PTR_ERR(dentry);
      break;
    }
    // The target text was copied once before the loop and is reused on every retry; it is freed
    // once after the loop.
    error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
    done_path_create(&path, dentry);
    if (!retry_estale(error, lookup_flags)) break;
    lookup_flags |= LK_REVAL;
  }
  putname(from);
  return error;
}

extern "C" long sys_symlink(const char *oldname, const char *newname) {
  return sys_symlinkat(oldname, AT_FDCWD, newname);
}
