// POSIX access-control lists: the shared list record, its attribute value format, the conversions
// to and from mode bits, the permission check, and the per-inode cache.
#pragma once

#include <vorex/atomic.h>
#include <vorex/gfp.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>

struct dentry;
struct inode;
struct user_namespace;
struct xattr_handler;

// The two lists an inode may carry.
#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000
static_assert(ACL_TYPE_ACCESS == 0x8000 && ACL_TYPE_DEFAULT == 0x4000);

// Entry tags, in the order a valid list holds them.
#define ACL_USER_OBJ 0x01   // the owner
#define ACL_USER 0x02       // a named user
#define ACL_GROUP_OBJ 0x04  // the owning group
#define ACL_GROUP 0x08      // a named group
#define ACL_MASK 0x10       // the most a named entry or the owning group grants
#define ACL_OTHER 0x20
static_assert(ACL_USER_OBJ == 0x01 && ACL_USER == 0x02 && ACL_GROUP_OBJ == 0x04 && ACL_GROUP == 0x08 &&
              ACL_MASK == 0x10 && ACL_OTHER == 0x20);

// Permission bits of an entry.
#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

// The id of an entry that names nobody.
#define ACL_UNDEFINED_ID ((u32)-1)

struct posix_acl_entry {
  s16 e_tag;
  u16 e_perm;
  u32 e_id;  // user or group id of a named entry
};
static_assert(sizeof(struct posix_acl_entry) == 8 && __builtin_offsetof(struct posix_acl_entry, e_perm) == 2 &&
              __builtin_offsetof(struct posix_acl_entry, e_id) == 4);

// A list, shared by reference and never changed once published: a change makes a copy. The last
// reference frees it after a grace period, so lock-free readers of an inode's cache are safe.
struct posix_acl {
  atomic_t a_refcount;
  struct rcu_head a_rcu;
  unsigned int a_count;
  struct posix_acl_entry a_entries[];
};
static_assert(__builtin_offsetof(struct posix_acl, a_rcu) > 0 &&
              __builtin_offsetof(struct posix_acl, a_count) > __builtin_offsetof(struct posix_acl, a_rcu) &&
              __builtin_offsetof(struct posix_acl, a_entries) > __builtin_offsetof(struct posix_acl, a_count),
              "refcount, rcu, count, entries");
#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct posix_acl, a_rcu) == 4 && __builtin_offsetof(struct posix_acl, a_count) == 12 &&
              sizeof(struct posix_acl) == 16);
#endif

// The attribute value: a header, then one record per entry, little-endian.
#define POSIX_ACL_XATTR_VERSION 0x0002
struct posix_acl_xattr_entry {
  __le16 e_tag;
  __le16 e_perm;
  __le32 e_id;
};
struct posix_acl_xattr_header {
  __le32 a_version;
};
static_assert(POSIX_ACL_XATTR_VERSION == 2);
static_assert(sizeof(struct posix_acl_xattr_header) == 4 && sizeof(struct posix_acl_xattr_entry) == 8);
// The size of a value of `count` entries.
static inline size_t posix_acl_xattr_size(unsigned int count) {
  return sizeof(struct posix_acl_xattr_header) + count * sizeof(struct posix_acl_xattr_entry);
}

// ---- The record --------------------------------------------------------------------------------
void posix_acl_init(struct posix_acl *acl, unsigned int count);
// A list of `count` entries with one reference, or null.
struct posix_acl *posix_acl_alloc(unsigned int count, gfp_t flags);
static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl) {
  if (acl) atomic_inc(&acl->a_refcount);
  return acl;
}
// Drops a reference (null is allowed); the last one frees the list after a grace period.
void posix_acl_release(struct posix_acl *acl);

// ---- Rules and conversions ---------------------------------------------------------------------
// 0 when the entries are in the order and shape a list must have, else -EINVAL.
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
// 0 when `acl` says no more than mode bits can, 1 when it does, -EINVAL for an unknown tag. With
// `mode_p`, its permission bits are replaced by those the list gives.
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
// Narrows `acl` (in place) and *mode_p to each other for a new inode: 0 or 1 as above, -EIO.
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
// Replaces *acl by a copy narrowed with *mode_p (see posix_acl_create_masq): 0/1 or an error.
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
// Replaces *acl by a copy whose owner, group-class and other entries are set from `mode`.
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
// The three-entry list of `mode`, or ERR_PTR(-ENOMEM).
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
// A list from an attribute value: the list, null for none (no value, or no entries), or an error
// pointer. The order of the entries is not checked here.
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
// Writes the value of `acl`; without a buffer, only its size. The size or -ERANGE.
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);
// Ids inside a raw value as seen from the caller's namespace: there is one user namespace, so both
// leave the value as it is.
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);

// Decides `want` (MAY_READ, MAY_WRITE, MAY_EXEC) against `acl` for the current task: 0 granted,
// -EACCES refused, -EIO for a list without an "other" entry.
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);

// ---- The per-inode cache -----------------------------------------------------------------------
// Each of an inode's two fields holds a referenced list, null (no list) or an odd sentinel:
// ACL_NOT_CACHED, or a reading task's address + 1 while it asks the file system.
//
// The raw field: no reference taken; only for RCU readers.
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
// The field with a new reference on a list; null and sentinels as they are.
struct posix_acl *get_cached_acl(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void __forget_cached_acl(struct posix_acl **p);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
// The list of `type` read through the file system and cached: a referenced list, null for none,
// or an error pointer.
struct posix_acl *get_acl(struct inode *inode, int type);

// ---- Changes and new inodes --------------------------------------------------------------------
// Sets (or with null removes) a list through the inode's set_acl slot, after the owner and
// validity checks.
int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl);
// Brings the access list into line with a new mode; a file system's setattr calls it.
int posix_acl_chmod(struct inode *inode, umode_t mode);
// The lists a new inode of *mode in `dir` starts with (references for the caller; either may be
// null), and *mode narrowed by them or, without a default list, by the umask.
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
// set_acl and creation for file systems that keep their lists only in the cache.
int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);

// The handlers of "system.posix_acl_access" and "system.posix_acl_default".
extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;
