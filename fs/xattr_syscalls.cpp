// The extended-attribute calls: names and values copied from user space within their limits,
// then the VFS entry points on a path (following a final link or not) or on a descriptor.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/posix_acl.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/xattr.h>

#include "namei_ops.h"

namespace {

// A copied attribute name: 1 to XATTR_NAME_MAX bytes.
struct xattr_name {
  // The extra byte holds the terminating 0; a name that fills the whole array had no room for it
  // and is too long.
  char name[XATTR_NAME_MAX + 1];
};

// strncpy_from_user returns the length without the 0 byte, or the array's size when it was cut
// short. An empty name and a cut-short name both give -ERANGE, and a fault passes its negative
// errno through.
int copy_name(struct xattr_name *kname, const char *uname) {
  long len = strncpy_from_user(kname->name, uname, sizeof(kname->name));
  if (len < 0) return (int)len;
  if (len == 0 || len == (long)sizeof(kname->name)) return -ERANGE;
  return 0;
}

bool is_acl_name(const char *name) {
  return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// A value buffer of up to XATTR_SIZE_MAX bytes: contiguous when memory allows, else virtual.
// Buffers that go back to user space start zeroed, so nothing of the kernel's leaks through a
// file system that reports more than it wrote.
void *alloc_value(size_t size, bool zero) {
  // __GFP_NOWARN keeps a failed contiguous attempt quiet, because the virtual fallback follows.
  // kvfree releases either kind, so callers need not know which one they got.
  void *buffer = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | (zero ? __GFP_ZERO : 0));
  if (buffer) return buffer;
  return zero ? vzalloc(size) : vmalloc(size);
}

// Only XATTR_CREATE and XATTR_REPLACE may be set in flags. A size of 0 reaches vfs_setxattr with a
// null value, which sets an empty value rather than removing one.
long setxattr(struct dentry *d, const char *uname, const void *uvalue, size_t size, int flags) {
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  struct xattr_name kname;
  int error = copy_name(&kname, uname);
  if (error) return error;
  void *kvalue = nullptr;
  if (size) {
    // The limit is checked before anything is allocated, so an oversized value fails with -E2BIG
    // and costs no memory.
    if (size > XATTR_SIZE_MAX) return -E2BIG;
    kvalue = alloc_value(size, false);
    if (!kvalue) return -ENOMEM;
    if (copy_from_user(kvalue, uvalue, size)) {
      kvfree(kvalue);
      return -EFAULT;
    }
    // ACL values are adjusted in the kernel copy after it is made, before vfs_setxattr and its
    // permission checks see them.
    if (is_acl_name(kname.name)) posix_acl_fix_xattr_from_user(kvalue, size);
  }
  error = vfs_setxattr(d, kname.name, kvalue, size, flags);
  kvfree(kvalue);
  return error;
}

long getxattr(struct dentry *d, const char *uname, void *uvalue, size_t size) {
  struct xattr_name kname;
  int error = copy_name(&kname, uname);
  if (error) return error;
  void *kvalue = nullptr;
  if (size) {
    // An oversized buffer is clamped rather than refused. A size of 0 leaves kvalue null, so the
    // file system only reports the value's length and nothing is copied back.
    if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
    kvalue = alloc_value(size, true);
    if (!kvalue) return -ENOMEM;
  }
  ssize_t ret = vfs_getxattr(d, kname.name, kvalue, size);
  // Only a positive length is copied out, and only ret bytes of it, which never exceeds the
  // clamped size given to vfs_getxattr.
  if (ret > 0) {
    if (size && is_acl_name(kname.name)) posix_acl_fix_xattr_to_user(kvalue, (size_t)ret);
    if (size && copy_to_user(uvalue, kvalue, (size_t)ret)) ret = -EFAULT;
  } else if (ret == -ERANGE && size >= XATTR_SIZE_MAX) {
    // The caller asked for the most there is: no buffer could ever hold the value.
    ret = -E2BIG;
  }
  kvfree(kvalue);
  return ret;
}

long listxattr(struct dentry *d, char *ulist, size_t size) {
  char *klist = nullptr;
  if (size) {
    // Clamped like getxattr's buffer. With size 0 the call returns the space the names would need,
    // counted without writing.
    if (size > XATTR_LIST_MAX) size = XATTR_LIST_MAX;
    klist = static_cast<char *>(alloc_value(size, true));
    if (!klist) return -ENOMEM;
  }
  ssize_t ret = vfs_listxattr(d, klist, size);
  // -ERANGE on a buffer already at XATTR_LIST_MAX becomes -E2BIG, because no larger buffer would
  // be accepted.
  if (ret > 0 && size && copy_to_user(ulist, klist, (size_t)ret)) ret = -EFAULT;
  else if (ret == -ERANGE && size >= XATTR_LIST_MAX) ret = -E2BIG;
  kvfree(klist);
  return ret;
}

long removexattr(struct dentry *d, const char *uname) {
  struct xattr_name kname;
  int error = copy_name(&kname, uname);
  if (error) return error;
  return vfs_removexattr(d, kname.name);
}

// The operations of the path and descriptor forms.
enum class op { set, get, list, remove };
// The sys_ wrappers fill the fields that an operation does not use with null or 0.
struct xattr_args {
  const char *name;
  const void *value;  // set
  void *buffer;       // get and list
  size_t size;
  int flags;
};

// Set and remove change the inode, so on_path and on_fd take write access to the mount around
// them.
bool writes(op o) { return o == op::set || o == op::remove; }

long run(op o, struct dentry *d, const struct xattr_args &a) {
  switch (o) {
    case op::set:
      return setxattr(d, a.name, a.value, a.size, a.flags);
    case op::get:
      return getxattr(d, a.name, a.buffer, a.size);
    case op::list:
      return listxattr(d, static_cast<char *>(a.buffer), a.size);
    case op::remove:
      return removexattr(d, a.name);
  }
  return -EINVAL;
}

// Write access is dropped before the path is put. When retry_estale allows another pass, the
// lookup is repeated with LK_REVAL added. Once that flag is set, a later failure is returned as it
// is.
long on_path(op o, const char *pathname, unsigned int lookup_flags, const struct xattr_args &a) {
  for (;;) {
    struct path path;
    long error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error) return error;
    if (writes(o)) {
      error = mnt_want_write(path.mnt);
      if (!error) {
        error = run(o, path.dentry, a);
        mnt_drop_write(path.mnt);
      }
    } else {
      error = run(o, path.dentry, a);
    }
    path_put(&path);
    if (!retry_estale(error, lookup_flags)) return error;
    lookup_flags |= LK_REVAL;
  }
}

// The descriptor's dentry is used as it is, with no lookup and no retry. fdput balances fdget on
// every path after the -EBADF check.
long on_fd(op o, int fd, const struct xattr_args &a) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  long error;
  if (writes(o)) {
    error = mnt_want_write_file(f.file);
    if (!error) {
      error = run(o, f.file->f_path.dentry, a);
      mnt_drop_write_file(f.file);
    }
  } else {
    error = run(o, f.file->f_path.dentry, a);
  }
  fdput(f);
  return error;
}

}  // namespace

// The plain forms pass LK_FOLLOW and act on a final symlink's target. The l forms pass 0 and act
// on the link itself.
extern "C" long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags) {
  return on_path(op::set, pathname, LK_FOLLOW, {name, value, nullptr, size, flags});
}
extern "C" long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags) {
  return on_path(op::set, pathname, 0, {name, value, nullptr, size, flags});
}
extern "C" long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  return on_fd(op::set, fd, {name, value, nullptr, size, flags});
}
extern "C" long sys_getxattr(const char *pathname, const char *name, void *value, size_t size) {
  return on_path(op::get, pathname, LK_FOLLOW, {name, nullptr, value, size, 0});
}
extern "C" long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size) {
  return on_path(op::get, pathname, 0, {name, nullptr, value, size, 0});
}
extern "C" long sys_fgetxattr(int fd, const char *name, void *value, size_t size) {
  return on_fd(op::get, fd, {name, nullptr, value, size, 0});
}
extern "C" long sys_listxattr(const char *pathname, char *list, size_t size) {
  return on_path(op::list, pathname, LK_FOLLOW, {nullptr, nullptr, list, size, 0});
}
extern "C" long sys_llistxattr(const char *pathname, char *list, size_t size) {
  return on_path(op::list, pathname, 0, {nullptr, nullptr, list, size, 0});
}
extern "C" long sys_flistxattr(int fd, char *list, size_t size) {
  return on_fd(op::list, fd, {nullptr, nullptr, list, size, 0});
}
extern "C" long sys_removexattr(const char *pathname, const char *name) {
  return on_path(op::remove, pathname, LK_FOLLOW, {name, nullptr, nullptr, 0, 0});
}
extern "C" long sys_lremovexattr(const char *pathname, const char *name) {
  return on_path(op::remove, pathname, 0, {name, nullptr, nullptr, 0, 0});
}
extern "C" long sys_fremovexattr(int fd, const char *name) {
  return on_fd(op::remove, fd, {name, nullptr, nullptr, 0, 0});
}
