// A testfs tree that carries extended attributes and POSIX ACLs, for the attribute and ACL
// suites: its super block is marked MS_POSIXACL and gets a handler table of the two ACL handlers
// and "user.", "trusted." and "security." handlers over the in-memory store; every inode
// attached to it (`with_xattrs`) gets the generic xattr slots, simple_set_acl and a store of its
// own. Two test namespaces reach failures no store gives: "erange." answers -ERANGE and "stale."
// answers -ESTALE the first time.
//
//   xattr_fixture::xtree t;                // also the task's root and working directory
//   struct dentry *f = t.file(nullptr, "f");
//   KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "v", 1, 0));
//
// Inodes whose ACL comes "from disk" use `disk_acl_ops` (t.from_disk(d)): their get_acl slot
// takes a new reference to `disk_acl`, runs `during_get_acl` if set, and answers it.
#pragma once

#include <vorex/atomic.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/posix_acl.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/xattr.h>

#include "fs/tests/namei_fixture.h"

namespace xattr_fixture {

inline struct simple_xattrs *store_of(struct inode *inode) {
  return static_cast<struct simple_xattrs *>(inode->i_private);
}

inline int store_get(const struct xattr_handler *h, struct dentry *, struct inode *inode, const char *name,
                     void *buffer, size_t size) {
  return simple_xattr_get(store_of(inode), xattr_full_name(h, name), buffer, size);
}
inline int store_set(const struct xattr_handler *h, struct dentry *, struct inode *inode, const char *name,
                     const void *value, size_t size, int flags) {
  return simple_xattr_set(store_of(inode), xattr_full_name(h, name), value, size, flags);
}
inline int answer_erange(const struct xattr_handler *, struct dentry *, struct inode *, const char *, void *,
                         size_t) {
  return -ERANGE;
}
inline atomic_t stale_calls;
inline int answer_stale_once(const struct xattr_handler *, struct dentry *, struct inode *, const char *,
                             const void *, size_t, int) {
  return atomic_inc_return(&stale_calls) == 1 ? -ESTALE : 0;
}

inline constinit const struct xattr_handler user_handler = {
    .prefix = XATTR_USER_PREFIX, .get = store_get, .set = store_set};
inline constinit const struct xattr_handler trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX, .get = store_get, .set = store_set};
inline constinit const struct xattr_handler security_handler = {
    .prefix = XATTR_SECURITY_PREFIX, .get = store_get, .set = store_set};
inline constinit const struct xattr_handler erange_handler = {.prefix = "erange.", .get = answer_erange};
inline constinit const struct xattr_handler stale_handler = {.prefix = "stale.", .set = answer_stale_once};
inline const struct xattr_handler *handlers[] = {
    &posix_acl_access_xattr_handler, &posix_acl_default_xattr_handler, &user_handler, &trusted_handler,
    &security_handler, &erange_handler, &stale_handler, nullptr};

inline ssize_t store_list(struct dentry *dentry, char *buffer, size_t size) {
  return simple_xattr_list(dentry->d_inode, store_of(dentry->d_inode), buffer, size);
}

// The ACL a "disk" holds for inodes with disk_acl_ops, and a hook that runs inside their read.
inline struct posix_acl *disk_acl;
inline void (*during_get_acl)(struct inode *inode);
inline atomic_t disk_reads;
inline long disk_error;  // when set, the read fails with it
inline struct posix_acl *disk_get_acl(struct inode *inode, int) {
  atomic_inc(&disk_reads);
  // The hook runs between reading the disk and answering: what it changes, the answer misses.
  struct posix_acl *acl = posix_acl_dup(READ_ONCE(disk_acl));
  if (during_get_acl) during_get_acl(inode);
  if (!disk_error) return acl;
  posix_acl_release(acl);
  return ERR_PTR(disk_error);
}

// A copy of `base` with the attribute slots.
inline struct inode_operations with_slots(const struct inode_operations *base) {
  struct inode_operations ops = *base;
  ops.setxattr = generic_setxattr;
  ops.getxattr = generic_getxattr;
  ops.listxattr = store_list;
  ops.removexattr = generic_removexattr;
  ops.set_acl = simple_set_acl;
  return ops;
}

// Operation tables by base: they outlive every inode of a tree that uses them.
inline struct inode_operations dir_ops, file_ops, link_ops, disk_acl_ops;

// An ACL from entries written as {tag, perm, id}.
struct acl_entry {
  int tag, perm;
  u32 id = ACL_UNDEFINED_ID;
};
template <size_t N> struct posix_acl *make_acl(const acl_entry (&entries)[N]) {
  struct posix_acl *acl = posix_acl_alloc(N, GFP_KERNEL);
  if (!acl) return nullptr;
  for (size_t i = 0; i < N; i++) acl->a_entries[i] = {(s16)entries[i].tag, (u16)entries[i].perm, entries[i].id};
  return acl;
}
// Its attribute value (at most 16 entries).
struct acl_value {
  u8 bytes[4 + 8 * 16];
  size_t size;
};
template <size_t N> acl_value value_of(const acl_entry (&entries)[N], u32 version = 2) {
  static_assert(N <= 16);
  acl_value v = {};
  auto put = [&](size_t at, u32 x, int n) {
    for (int i = 0; i < n; i++) v.bytes[at + i] = (u8)(x >> (8 * i));
  };
  put(0, version, 4);
  for (size_t i = 0; i < N; i++) {
    put(4 + 8 * i, (u32)entries[i].tag, 2);
    put(6 + 8 * i, (u32)entries[i].perm, 2);
    put(8 + 8 * i, entries[i].id, 4);
  }
  v.size = 4 + 8 * N;
  return v;
}

struct xtree {
  namei_fixture::tree t;
  struct inode *attached[32];
  int nattached = 0;
  bool ok = false;

  xtree() {
    if (!t.ok) return;
    dir_ops = with_slots(t.mnt->mnt_root->d_inode->i_op);
    file_ops = with_slots(&empty_iops);
    link_ops = with_slots(&simple_symlink_inode_operations);
    disk_acl_ops = file_ops;
    disk_acl_ops.get_acl = disk_get_acl;
    disk_acl = nullptr;
    during_get_acl = nullptr;
    disk_error = 0;
    struct super_block *sb = t.mnt->mnt_sb;
    sb->s_flags |= MS_POSIXACL;
    sb->s_xattr = handlers;
    ok = with_xattrs(t.mnt->mnt_root);
  }
  ~xtree() {
    // The stores go before the inodes; the cached lists go with the inodes.
    for (int i = 0; i < nattached; i++) {
      struct inode *inode = attached[i];
      simple_xattrs_free(store_of(inode));
      kfree(inode->i_private);
      inode->i_private = nullptr;
      forget_all_cached_acls(inode);
    }
    posix_acl_release(disk_acl);
    disk_acl = nullptr;
  }
  xtree(const xtree &) = delete;

  // Gives `d`'s inode the attribute slots and a store; false when out of room.
  bool with_xattrs(struct dentry *d) {
    if (!d || nattached == 32) return false;
    struct inode *inode = d->d_inode;
    auto *xattrs = static_cast<struct simple_xattrs *>(kmalloc(sizeof(struct simple_xattrs), GFP_KERNEL));
    if (!xattrs) return false;
    simple_xattrs_init(xattrs);
    inode->i_private = xattrs;
    if (S_ISDIR(inode->i_mode))
      inode->i_op = &dir_ops;
    else if (S_ISLNK(inode->i_mode))
      inode->i_op = &link_ops;
    else
      inode->i_op = &file_ops;
    // As a memory-backed file system's new inodes: known to have no lists.
    set_cached_acl(inode, ACL_TYPE_ACCESS, nullptr);
    set_cached_acl(inode, ACL_TYPE_DEFAULT, nullptr);
    attached[nattached++] = inode;
    return true;
  }
  struct dentry *attach(struct dentry *d) { return with_xattrs(d) ? d : nullptr; }
  struct dentry *file(struct dentry *parent, const char *name, umode_t mode = 0644) {
    return attach(t.file(parent, name, mode));
  }
  struct dentry *dir(struct dentry *parent, const char *name, umode_t mode = 0755) {
    return attach(t.dir(parent, name, mode));
  }
  struct dentry *link(struct dentry *parent, const char *name, const char *target) {
    return attach(t.link(parent, name, target));
  }
  struct dentry *fifo(struct dentry *parent, const char *name) {
    return attach(namei_fixture::tree::keep(testfs_mknod(parent ? parent : t.mnt->mnt_root, name, S_IFIFO | 0666, 0)));
  }
  // A regular file whose ACL is read from the "disk".
  struct dentry *from_disk(struct dentry *parent, const char *name, umode_t mode = 0644) {
    struct dentry *d = file(parent, name, mode);
    if (!d) return nullptr;
    d->d_inode->i_op = &disk_acl_ops;
    forget_all_cached_acls(d->d_inode);
    return d;
  }
};

// Sets owner, group and permission bits directly, as a file system would have them from disk.
inline void own(struct dentry *d, u32 uid, u32 gid, umode_t perm) {
  struct inode *inode = d->d_inode;
  inode->i_uid.val = uid;
  inode->i_gid.val = gid;
  inode->i_mode = (umode_t)((inode->i_mode & S_IFMT) | perm);
}

}  // namespace xattr_fixture
