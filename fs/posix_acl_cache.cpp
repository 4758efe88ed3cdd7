// The inode's ACL cache, and what file systems build on it: reading a list through the cache,
// setting one, following a mode change, the lists of a new inode, the helpers of file systems
// that keep their lists in memory only, and the two attribute handlers.
//
// Each of an inode's two fields holds a referenced list, null for "none", or an odd sentinel:
// ACL_NOT_CACHED, or a reading task's address + 1 while that task asks the file system. A set or
// forget that lands meanwhile replaces the sentinel, and the reader then keeps its (possibly
// older) result to itself instead of caching it.
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/posix_acl.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/xattr.h>

namespace {

struct posix_acl **acl_by_type(struct inode *inode, int type) {
  switch (type) {
    case ACL_TYPE_ACCESS:
      return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
      return &inode->i_default_acl;
    default:
      BUG();
  }
}

bool is_posixacl(const struct inode *inode) { return inode->i_sb->s_flags & MS_POSIXACL; }

// This task's mark in a field while it reads the list from the file system.
struct posix_acl *reader_sentinel() { return (struct posix_acl *)((unsigned long)current + 1); }

// Drops a field's old value: only a real list holds a reference.
void release_cached(struct posix_acl *old) {
  if (old && !is_uncached_acl(old)) posix_acl_release(old);
}

}  // namespace

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type) {
  return rcu_dereference(*acl_by_type(inode, type));
}

struct posix_acl *get_cached_acl(struct inode *inode, int type) {
  struct posix_acl **p = acl_by_type(inode, type);
  for (;;) {
    rcu_read_lock();
    struct posix_acl *acl = rcu_dereference(*p);
    // A count of zero is a list on its way out: the field will have changed, read it again.
    if (!acl || is_uncached_acl(acl) || atomic_inc_not_zero(&acl->a_refcount)) {
      rcu_read_unlock();
      return acl;
    }
    rcu_read_unlock();
  }
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl) {
  struct posix_acl *old = xchg(acl_by_type(inode, type), posix_acl_dup(acl));
  release_cached(old);
}

void __forget_cached_acl(struct posix_acl **p) { release_cached(xchg(p, ACL_NOT_CACHED)); }

void forget_cached_acl(struct inode *inode, int type) { __forget_cached_acl(acl_by_type(inode, type)); }

void forget_all_cached_acls(struct inode *inode) {
  __forget_cached_acl(&inode->i_acl);
  __forget_cached_acl(&inode->i_default_acl);
}

struct posix_acl *get_acl(struct inode *inode, int type) {
  struct posix_acl **p = acl_by_type(inode, type);
  struct posix_acl *acl = get_cached_acl(inode, type);
  if (!is_uncached_acl(acl)) return acl;
  if (!is_posixacl(inode)) return nullptr;

  // Claim the field. If another task's read is under way its sentinel stays: both ask the file
  // system, and only that task's result is cached.
  struct posix_acl *sentinel = reader_sentinel();
  cmpxchg(p, ACL_NOT_CACHED, sentinel);

  if (!inode->i_op->get_acl) {
    set_cached_acl(inode, type, nullptr);
    return nullptr;
  }
  acl = inode->i_op->get_acl(inode, type);
  if (IS_ERR(acl)) {
    // Leave the field as we found it so that the next reader asks again.
    cmpxchg(p, sentinel, ACL_NOT_CACHED);
    return acl;
  }
  // One reference for the cache, one for the caller; a set or forget that replaced our sentinel
  // meanwhile wins, and ours is not cached.
  posix_acl_dup(acl);
  if (cmpxchg(p, sentinel, acl) != sentinel) posix_acl_release(acl);
  return acl;
}

int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl) {
  if (!is_posixacl(inode) || !inode->i_op->set_acl) return -EOPNOTSUPP;
  // Only a directory passes a default list on; removing one from anything else is a no-op.
  if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode)) return acl ? -EACCES : 0;
  if (!inode_owner_or_capable(inode)) return -EPERM;
  if (acl) {
    int error = posix_acl_valid(inode->i_sb->s_user_ns, acl);
    if (error) return error;
  }
  return inode->i_op->set_acl(inode, acl, type);
}

int posix_acl_chmod(struct inode *inode, umode_t mode) {
  if (!is_posixacl(inode)) return 0;
  if (!inode->i_op->set_acl) return -EOPNOTSUPP;
  struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
  if (!acl || PTR_ERR(acl) == -EOPNOTSUPP) return 0;
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  int error = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
  if (error) return error;
  error = inode->i_op->set_acl(inode, acl, ACL_TYPE_ACCESS);
  posix_acl_release(acl);
  return error;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl) {
  *acl = nullptr;
  *default_acl = nullptr;
  if (S_ISLNK(*mode) || !is_posixacl(dir)) return 0;

  struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
  if (!p || PTR_ERR(p) == -EOPNOTSUPP) {
    // Without a default list the umask narrows the mode, as it does on other file systems.
    *mode = (umode_t)(*mode & ~current_umask());
    return 0;
  }
  if (IS_ERR(p)) return (int)PTR_ERR(p);

  // The default list, narrowed by the requested mode, becomes the access list; the umask does
  // not apply.
  struct posix_acl *clone = posix_acl_dup(p);
  int ret = __posix_acl_create(&clone, GFP_NOFS, mode);
  if (ret < 0) {
    posix_acl_release(p);
    return -ENOMEM;
  }
  if (ret == 0)
    posix_acl_release(clone);  // the mode says it all
  else
    *acl = clone;
  if (S_ISDIR(*mode))
    *default_acl = p;
  else
    posix_acl_release(p);
  return 0;
}

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type) {
  if (type == ACL_TYPE_ACCESS) {
    // What mode bits can say goes into the mode; only the rest is kept as a list.
    int error = posix_acl_equiv_mode(acl, &inode->i_mode);
    if (error < 0) return 0;
    if (error == 0) acl = nullptr;
  }
  inode->i_ctime = current_fs_time(inode->i_sb);
  set_cached_acl(inode, type, acl);
  return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode) {
  struct posix_acl *default_acl, *acl;
  int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
  if (error) return error;
  set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
  set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
  posix_acl_release(default_acl);
  posix_acl_release(acl);
  return 0;
}

// ---- The attribute handlers --------------------------------------------------------------------

static bool posix_acl_xattr_list(struct dentry *dentry) { return is_posixacl(dentry->d_inode); }

static int posix_acl_xattr_get(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
                               const char *, void *value, size_t size) {
  if (!is_posixacl(inode) || S_ISLNK(inode->i_mode)) return -EOPNOTSUPP;
  struct posix_acl *acl = get_acl(inode, handler->flags);
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  if (!acl) return -ENODATA;
  int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
  posix_acl_release(acl);
  return error;
}

static int posix_acl_xattr_set(const struct xattr_handler *handler, struct dentry *, struct inode *inode,
                               const char *, const void *value, size_t size, int) {
  struct posix_acl *acl = nullptr;
  if (value) {
    acl = posix_acl_from_xattr(&init_user_ns, value, size);
    if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  }
  int error = set_posix_acl(inode, handler->flags, acl);
  posix_acl_release(acl);
  return error;
}

constinit const struct xattr_handler posix_acl_access_xattr_handler = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS,
    .flags = ACL_TYPE_ACCESS,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};
constinit const struct xattr_handler posix_acl_default_xattr_handler = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT,
    .flags = ACL_TYPE_DEFAULT,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};
