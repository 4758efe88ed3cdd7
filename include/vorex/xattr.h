// Extended attributes: named values on inodes in the "user.", "trusted.", "security." and
// "system." namespaces, the dispatch of a name to a super block's handler table, and a small
// in-memory store for file systems that keep everything in memory.
#pragma once

#include <vorex/compiler.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct dentry;
struct inode;

// Flags of the set calls.
#define XATTR_CREATE 0x1   // fail if the attribute exists
#define XATTR_REPLACE 0x2  // fail if it does not
// Limits: a name (without its terminating 0), a value, a whole list of names.
#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536
static_assert(XATTR_CREATE == 1 && XATTR_REPLACE == 2);
static_assert(XATTR_NAME_MAX == 255 && XATTR_SIZE_MAX == 65536 && XATTR_LIST_MAX == 65536);

// The namespaces and the attributes with names of their own.
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)
#define XATTR_NAME_CAPS "security.capability"
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

// One entry of a file system's handler table (a null-terminated array hung off the super block).
// A handler serves either one attribute (`name`) or a namespace (`prefix`); `get` and `set` see
// the name with that part removed.
struct xattr_handler {
  const char *name;
  const char *prefix;
  int flags;  // the handler's own
  bool (*list)(struct dentry *dentry);
  int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
             void *buffer, size_t size);
  int (*set)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
             const void *value, size_t size, int flags);
};
static_assert(__builtin_offsetof(struct xattr_handler, name) == 0 &&
              __builtin_offsetof(struct xattr_handler, prefix) == sizeof(void *) &&
              __builtin_offsetof(struct xattr_handler, flags) == 2 * sizeof(void *) &&
              __builtin_offsetof(struct xattr_handler, list) < __builtin_offsetof(struct xattr_handler, get) &&
              __builtin_offsetof(struct xattr_handler, get) < __builtin_offsetof(struct xattr_handler, set),
              "name, prefix, flags, list, get, set");

// The attributes of one inode of an in-memory file system.
struct simple_xattrs {
  struct list_head head VX_GUARDED_BY(lock);  // newest first
  spinlock_t lock;
};

// One stored attribute: the value's bytes follow the record.
struct simple_xattr {
  struct list_head list;
  char *name;  // the record's own copy, freed with it
  size_t size;
  char value[];
};
static_assert(__builtin_offsetof(struct simple_xattr, name) == sizeof(struct list_head) &&
              __builtin_offsetof(struct simple_xattr, size) == sizeof(struct list_head) + sizeof(char *) &&
              __builtin_offsetof(struct simple_xattr, value) == sizeof(struct simple_xattr),
              "list, name, size, then the value's bytes");

// ---- The VFS entry points ----------------------------------------------------------------------
// Whether the caller may read (MAY_READ) or write (MAY_WRITE) attribute `name` of `inode`: 0 or a
// negative errno.
int xattr_permission(struct inode *inode, const char *name, int mask);
// Sets without a permission check; the caller holds the inode's i_rwsem for writing.
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
// The value's length (what was copied when `size` is not 0), or a negative errno.
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
// Reads into *xattr_value (`size` bytes), replacing it with a zeroed allocation of the value's
// length + 1 (`flags`) when it is missing or too small; the caller frees it.
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t size, gfp_t flags);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int vfs_removexattr(struct dentry *dentry, const char *name);
// A security module's own value of an attribute: there is no security module.
int xattr_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);

// ---- Handler tables ----------------------------------------------------------------------------
// The handler of *name in `handlers`; *name is advanced past the handler's prefix or name.
// ERR_PTR(-EOPNOTSUPP) when none serves it, ERR_PTR(-EINVAL) for a null name or an empty rest.
const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers, const char **name);
// The full name of an attribute whose shortened name a handler was given.
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);
// Inode operations over the super block's handler table.
ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int generic_removexattr(struct dentry *dentry, const char *name);

// ---- The in-memory store -----------------------------------------------------------------------
void simple_xattrs_init(struct simple_xattrs *xattrs);
// Frees every record; the inode is going and nobody else looks.
void simple_xattrs_free(struct simple_xattrs *xattrs);
// A record holding a copy of `value` (name unset), or null.
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
// The value's length, copied when `buffer` is not null; -ENODATA, -ERANGE.
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
// Stores `value` under `name`; a null value removes. -EEXIST, -ENODATA, -ENOMEM.
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags);
// The names, each with its 0 byte: the two ACL names first when the inode has them cached or
// not yet read, then the stored ones ("trusted." only for CAP_SYS_ADMIN). The total length or
// -ERANGE.
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
