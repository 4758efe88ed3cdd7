// Handler tables: a file system's xattr slots pass each name to the handler of its namespace (or
// of that one attribute), found in the table hung off the super block.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/string.h>
#include <vorex/xattr.h>

namespace {

// The rest of `name` after `prefix`, or null when it does not start with it.
const char *strip_prefix(const char *name, const char *prefix) {
  while (*prefix && *name == *prefix) {
    name++;
    prefix++;
  }
  return *prefix ? nullptr : name;
}

const char *handler_prefix(const struct xattr_handler *handler) {
  return handler->prefix ? handler->prefix : handler->name;
}

// The handler of `name` and its shortened name, or an error pointer.
const struct xattr_handler *resolve(struct dentry *dentry, const char **name) {
  return xattr_resolve_name(dentry->d_sb->s_xattr, name);
}

}  // namespace

const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers, const char **name) {
  if (!*name) return ERR_PTR(-EINVAL);
  for (; handlers && *handlers; handlers++) {
    const struct xattr_handler *handler = *handlers;
    const char *rest = strip_prefix(*name, handler_prefix(handler));
    if (!rest) continue;
    if (handler->prefix && !*rest) return ERR_PTR(-EINVAL);
    // A handler of one attribute serves only that exact name; a longer one may be another's.
    if (!handler->prefix && *rest) continue;
    *name = rest;
    return handler;
  }
  return ERR_PTR(-EOPNOTSUPP);
}

const char *xattr_full_name(const struct xattr_handler *handler, const char *name) {
  return name - strlen(handler_prefix(handler));
}

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size) {
  const struct xattr_handler *handler = resolve(dentry, &name);
  if (IS_ERR(handler)) return PTR_ERR(handler);
  if (!handler->get) return -EOPNOTSUPP;
  return handler->get(handler, dentry, dentry->d_inode, name, buffer, size);
}

int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags) {
  // An empty value is a value: only removexattr removes.
  if (size == 0) value = "";
  const struct xattr_handler *handler = resolve(dentry, &name);
  if (IS_ERR(handler)) return (int)PTR_ERR(handler);
  if (!handler->set) return -EOPNOTSUPP;
  return handler->set(handler, dentry, dentry->d_inode, name, value, size, flags);
}

int generic_removexattr(struct dentry *dentry, const char *name) {
  const struct xattr_handler *handler = resolve(dentry, &name);
  if (IS_ERR(handler)) return (int)PTR_ERR(handler);
  if (!handler->set) return -EOPNOTSUPP;
  return handler->set(handler, dentry, dentry->d_inode, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size) {
  // Namespace handlers list nothing here: their names live in the file system's own store.
  size_t size = 0;
  for (const struct xattr_handler **h = dentry->d_sb->s_xattr; h && *h; h++) {
    const struct xattr_handler *handler = *h;
    if (!handler->name || (handler->list && !handler->list(dentry))) continue;
    size_t len = strlen(handler->name) + 1;
    if (buffer) {
      if (size + len > buffer_size) return -ERANGE;
      memcpy(buffer + size, handler->name, len);
    }
    size += len;
  }
  return (ssize_t)size;
}
