// The in-memory attribute store of file systems that keep everything in memory: a list of
// records per inode under a spin lock. Records are made and freed outside the lock.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/posix_acl.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/xattr.h>

namespace {

void free_record(struct simple_xattr *xattr) {
  if (!xattr) return;
  kfree(xattr->name);
  kfree(xattr);
}

// Appends `name` and its 0 byte (only counted without a buffer).
int list_one(char **buffer, size_t *used, size_t size, const char *name) {
  size_t len = strlen(name) + 1;
  if (*buffer) {
    if (*used + len > size) return -ERANGE;
    memcpy(*buffer + *used, name, len);
  }
  *used += len;
  return 0;
}

}  // namespace

void simple_xattrs_init(struct simple_xattrs *xattrs) {
  INIT_LIST_HEAD(&xattrs->head);
  spin_lock_init(&xattrs->lock);
}

void simple_xattrs_free(struct simple_xattrs *xattrs) {
  // The records leave under the lock and are freed outside it, as everywhere else.
  LIST_HEAD(gone);
  spin_lock(&xattrs->lock);
  list_splice_init(&xattrs->head, &gone);
  spin_unlock(&xattrs->lock);
  struct simple_xattr *xattr, *next;
  list_for_each_entry_safe(xattr, next, &gone, list) free_record(xattr);
}

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size) {
  if (size > (size_t)-1 - sizeof(struct simple_xattr)) return nullptr;
  auto *xattr = static_cast<struct simple_xattr *>(kmalloc(sizeof(struct simple_xattr) + size, GFP_KERNEL));
  if (!xattr) return nullptr;
  xattr->name = nullptr;
  xattr->size = size;
  memcpy(xattr->value, value, size);
  return xattr;
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size) {
  int ret = -ENODATA;
  spin_lock(&xattrs->lock);
  struct simple_xattr *xattr;
  list_for_each_entry(xattr, &xattrs->head, list) {
    if (strcmp(name, xattr->name)) continue;
    ret = (int)xattr->size;
    if (buffer) {
      if (size < xattr->size)
        ret = -ERANGE;
      else
        memcpy(buffer, xattr->value, xattr->size);
    }
    break;
  }
  spin_unlock(&xattrs->lock);
  return ret;
}

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags) {
  struct simple_xattr *new_xattr = nullptr;
  if (value) {
    new_xattr = simple_xattr_alloc(value, size);
    if (!new_xattr) return -ENOMEM;
    new_xattr->name = kstrdup(name, GFP_KERNEL);
    if (!new_xattr->name) {
      kfree(new_xattr);
      return -ENOMEM;
    }
  }

  // What leaves the list (or is not wanted after all) is freed once the lock is dropped.
  struct simple_xattr *victim = nullptr, *found = nullptr;
  int err = 0;
  spin_lock(&xattrs->lock);
  struct simple_xattr *xattr;
  list_for_each_entry(xattr, &xattrs->head, list) {
    if (!strcmp(name, xattr->name)) {
      found = xattr;
      break;
    }
  }
  if (found) {
    if (flags & XATTR_CREATE) {
      victim = new_xattr;
      err = -EEXIST;
    } else if (new_xattr) {
      list_replace(&found->list, &new_xattr->list);
      victim = found;
    } else {
      list_del(&found->list);
      victim = found;
    }
  } else if ((flags & XATTR_REPLACE) || !new_xattr) {
    victim = new_xattr;
    err = -ENODATA;
  } else {
    list_add(&new_xattr->list, &xattrs->head);
  }
  spin_unlock(&xattrs->lock);
  free_record(victim);
  return err;
}

ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size) {
  bool trusted = capable(CAP_SYS_ADMIN);
  size_t used = 0;
  int err = 0;
  // A list not read yet (a sentinel) may exist: name it, the handler finds out. Without ACLs on
  // the super block the fields are never filled, and names nobody could read are not listed.
  if (inode->i_sb->s_flags & MS_POSIXACL) {
    if (READ_ONCE(inode->i_acl)) err = list_one(&buffer, &used, size, XATTR_NAME_POSIX_ACL_ACCESS);
    if (!err && READ_ONCE(inode->i_default_acl))
      err = list_one(&buffer, &used, size, XATTR_NAME_POSIX_ACL_DEFAULT);
    if (err) return err;
  }

  spin_lock(&xattrs->lock);
  struct simple_xattr *xattr;
  list_for_each_entry(xattr, &xattrs->head, list) {
    // "trusted." names are the administrator's: others do not learn they exist.
    if (!trusted && !strncmp(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) continue;
    err = list_one(&buffer, &used, size, xattr->name);
    if (err) break;
  }
  spin_unlock(&xattrs->lock);
  return err ? err : (ssize_t)used;
}

void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr) {
  spin_lock(&xattrs->lock);
  list_add(&new_xattr->list, &xattrs->head);
  spin_unlock(&xattrs->lock);
}
