// POSIX access-control lists: the shared record, the rules a list must follow, its conversions
// to and from mode bits and to and from the attribute value, and the permission check.
//
// A published list is never changed: everything that alters one works on a private copy and
// hands it back in place of the caller's reference.
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/namei.h>
#include <vorex/posix_acl.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

// The three rwx bits of one entry, laid out like one octal digit of a mode, so (mode >> 6) &
// PERM_BITS is the owner's digit: mode 0754 gives 7, (mode >> 3) gives 5, mode itself gives 4.
constexpr u16 PERM_BITS = ACL_READ | ACL_WRITE | ACL_EXECUTE;

// The value is little-endian whatever the CPU, and its records need not be aligned.
u16 get_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 get_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
void put_le16(u8 *p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
// Byte i takes bits 8i to 8i+7, lowest byte first, the inverse of get_le32.
void put_le32(u8 *p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

// A private copy with one reference, or null (also for no list).
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags) {
  if (!acl) return nullptr;
  // The copy starts with one reference of its own, not sharing the source's count; a failed
  // allocation comes back as null.
  struct posix_acl *clone = posix_acl_alloc(acl->a_count, flags);
  if (clone) memcpy(clone->a_entries, acl->a_entries, acl->a_count * sizeof(struct posix_acl_entry));
  return clone;
}

// Sets a copy's owner, group-class and other entries from `mode`.
int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode) {
  struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
  // An empty list has no owner or group-class entry to set, so it is reported as an I/O error.
  if (!acl->a_count) return -EIO;
  for (unsigned int i = 0; i < acl->a_count; i++) {
    struct posix_acl_entry *pa = &acl->a_entries[i];
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        pa->e_perm = (u16)((mode >> 6) & PERM_BITS);
        break;
      case ACL_USER:
      case ACL_GROUP:
        break;
      case ACL_GROUP_OBJ:
        group_obj = pa;
        break;
      case ACL_MASK:
        mask_obj = pa;
        break;
      case ACL_OTHER:
        pa->e_perm = (u16)(mode & PERM_BITS);
        break;
      // An unknown tag stops the loop with -EIO, possibly after owner or other entries were
      // already rewritten; __posix_acl_chmod then drops the whole copy.
      default:
        return -EIO;
    }
  }
  // With a mask, the group bits are the mask: the owning group's own entry stays as it was.
  struct posix_acl_entry *group_class = mask_obj ? mask_obj : group_obj;
  if (!group_class) return -EIO;
  // Mode 0750 sets the group class to 5, whether that is the mask or, without one, the owning
  // group's entry.
  group_class->e_perm = (u16)((mode >> 3) & PERM_BITS);
  return 0;
}

// Whether the entry grants all of `want`, narrowed by the first mask after it, if any.
bool granted_through_mask(const struct posix_acl *acl, const struct posix_acl_entry *pa, int want) {
  // The search starts after the entry itself. With entry rwx, mask r-x and want write: 7 & 5 & 2
  // is 0, not 2, so the entry does not grant.
  for (const struct posix_acl_entry *m = pa + 1; m < acl->a_entries + acl->a_count; m++) {
    if (m->e_tag == ACL_MASK) return (pa->e_perm & m->e_perm & want) == want;
  }
  return (pa->e_perm & want) == want;
}

}  // namespace

// Only the count and a single reference are set; the entries are left for the caller to fill.
void posix_acl_init(struct posix_acl *acl, unsigned int count) {
  atomic_set(&acl->a_refcount, 1);
  acl->a_count = count;
}

struct posix_acl *posix_acl_alloc(unsigned int count, gfp_t flags) {
  // A count whose total size would wrap size_t is refused as if the allocation had failed.
  if (count > ((size_t)-1 - sizeof(struct posix_acl)) / sizeof(struct posix_acl_entry)) return nullptr;
  auto *acl = static_cast<struct posix_acl *>(
      kmalloc(sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry), flags));
  if (acl) posix_acl_init(acl, count);
  return acl;
}

// A null list may be passed and does nothing.
void posix_acl_release(struct posix_acl *acl) {
  // Lock-free permission checks may still be reading it: free after a grace period.
  if (acl && atomic_dec_and_test(&acl->a_refcount)) kfree_rcu(acl, a_rcu);
}

// Entries must come in the order owner, named users, owning group, named groups, mask, other; the
// owner, owning group, mask and other may each appear once.
int posix_acl_valid(struct user_namespace *, const struct posix_acl *acl) {
  // The tag the list may hold next; 0 once "other" has been seen.
  int state = ACL_USER_OBJ;
  bool needs_mask = false;
  if (!acl->a_count) return -EINVAL;
  for (unsigned int i = 0; i < acl->a_count; i++) {
    const struct posix_acl_entry *pa = &acl->a_entries[i];
    // Any permission bit beyond rwx makes the list invalid.
    if (pa->e_perm & ~PERM_BITS) return -EINVAL;
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        if (state != ACL_USER_OBJ) return -EINVAL;
        state = ACL_USER;
        break;
      case ACL_USER:
        if (state != ACL_USER || pa->e_id == ACL_UNDEFINED_ID) return -EINVAL;
        needs_mask = true;
        break;
      case ACL_GROUP_OBJ:
        if (state != ACL_USER) return -EINVAL;
        state = ACL_GROUP;
        break;
      case ACL_GROUP:
        if (state != ACL_GROUP || pa->e_id == ACL_UNDEFINED_ID) return -EINVAL;
        needs_mask = true;
        break;
      case ACL_MASK:
        if (state != ACL_GROUP) return -EINVAL;
        state = ACL_OTHER;
        break;
      case ACL_OTHER:
        // Other may follow the group section directly only when no named entry was seen: a list of
        // owner, a named user, owning group, other is rejected for lacking a mask.
        if (state != ACL_OTHER && !(state == ACL_GROUP && !needs_mask)) return -EINVAL;
        state = 0;
        break;
      default:
        return -EINVAL;
    }
  }
  // A list that stops before its other entry is invalid.
  return state == 0 ? 0 : -EINVAL;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p) {
  // No list means nothing to compare: 0, and *mode_p is not touched.
  if (!acl) return 0;
  unsigned int mode = 0;
  int not_equiv = 0;
  for (unsigned int i = 0; i < acl->a_count; i++) {
    const struct posix_acl_entry *pa = &acl->a_entries[i];
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        mode |= (pa->e_perm & PERM_BITS) << 6;
        break;
      case ACL_GROUP_OBJ:
        mode |= (pa->e_perm & PERM_BITS) << 3;
        break;
      case ACL_OTHER:
        mode |= pa->e_perm & PERM_BITS;
        break;
      case ACL_MASK:
        // The mask is what mode bits show as the group's.
        mode = (mode & ~0070u) | (pa->e_perm & PERM_BITS) << 3;
        not_equiv = 1;
        break;
      case ACL_USER:
      case ACL_GROUP:
        not_equiv = 1;
        break;
      default:
        return -EINVAL;
    }
  }
  // Only the nine permission bits are replaced; file type and setuid, setgid and sticky bits of
  // *mode_p are kept.
  if (mode_p) *mode_p = (umode_t)((*mode_p & ~0777u) | mode);
  return not_equiv;
}

// Entries and mode narrow each other: each keeps only the bits both grant. An owner entry rwx with
// mode 0644 becomes rw-, and the owner digit stays 6.
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p) {
  unsigned int mode = *mode_p;
  struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
  int not_equiv = 0;
  if (!acl->a_count) return -EIO;
  for (unsigned int i = 0; i < acl->a_count; i++) {
    struct posix_acl_entry *pa = &acl->a_entries[i];
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        pa->e_perm &= (mode >> 6) & PERM_BITS;
        // The | ~0700u keeps the group and other digits out of this AND.
        mode &= (pa->e_perm << 6) | ~0700u;
        break;
      case ACL_USER:
      case ACL_GROUP:
        not_equiv = 1;
        break;
      case ACL_GROUP_OBJ:
        group_obj = pa;
        break;
      case ACL_OTHER:
        pa->e_perm &= mode & PERM_BITS;
        mode &= pa->e_perm | ~0007u;
        break;
      case ACL_MASK:
        mask_obj = pa;
        not_equiv = 1;
        break;
      default:
        return -EIO;
    }
  }
  struct posix_acl_entry *group_class = mask_obj ? mask_obj : group_obj;
  if (!group_class) return -EIO;
  // With a mask present only the mask is narrowed; the owning group's own entry keeps its bits.
  group_class->e_perm &= (mode >> 3) & PERM_BITS;
  mode &= (group_class->e_perm << 3) | ~0070u;
  *mode_p = (umode_t)((*mode_p & ~0777u) | (mode & 0777u));
  return not_equiv;
}

// The caller's reference is always consumed: *acl ends as the narrowed copy, or null on any
// failure, with the error or the 0/1 result of posix_acl_create_masq.
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p) {
  struct posix_acl *clone = posix_acl_clone(*acl, gfp);
  int error = -ENOMEM;
  if (clone) {
    error = posix_acl_create_masq(clone, mode_p);
    if (error < 0) {
      posix_acl_release(clone);
      clone = nullptr;
    }
  }
  // The original goes only after the copy exists, so its entries are never read after release.
  posix_acl_release(*acl);
  *acl = clone;
  return error;
}

// Like __posix_acl_create: *acl is swapped for the changed copy, or null on error.
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode) {
  struct posix_acl *clone = posix_acl_clone(*acl, gfp);
  int error = -ENOMEM;
  if (clone) {
    error = posix_acl_chmod_masq(clone, mode);
    if (error) {
      posix_acl_release(clone);
      clone = nullptr;
    }
  }
  posix_acl_release(*acl);
  *acl = clone;
  return error;
}

struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags) {
  struct posix_acl *acl = posix_acl_alloc(3, flags);
  if (!acl) return ERR_PTR(-ENOMEM);
  // Mode 0640 gives owner rw-, owning group r-- and other ---, with no mask, as posix_acl_valid
  // requires for a list without named entries.
  acl->a_entries[0] = {ACL_USER_OBJ, (u16)((mode >> 6) & PERM_BITS), ACL_UNDEFINED_ID};
  acl->a_entries[1] = {ACL_GROUP_OBJ, (u16)((mode >> 3) & PERM_BITS), ACL_UNDEFINED_ID};
  acl->a_entries[2] = {ACL_OTHER, (u16)(mode & PERM_BITS), ACL_UNDEFINED_ID};
  return acl;
}

struct posix_acl *posix_acl_from_xattr(struct user_namespace *, const void *value, size_t size) {
  // No value means no list, returned as null rather than an error.
  if (!value) return nullptr;
  if (size < sizeof(struct posix_acl_xattr_header)) return ERR_PTR(-EINVAL);
  const u8 *p = static_cast<const u8 *>(value);
  if (get_le32(p) != POSIX_ACL_XATTR_VERSION) return ERR_PTR(-EOPNOTSUPP);
  size -= sizeof(struct posix_acl_xattr_header);
  if (size % sizeof(struct posix_acl_xattr_entry)) return ERR_PTR(-EINVAL);
  unsigned int count = (unsigned int)(size / sizeof(struct posix_acl_xattr_entry));
  // A header with no entries also yields null, not an empty list.
  if (!count) return nullptr;

  // A file system may be asking on behalf of its own writeback: do not recurse into it.
  struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
  if (!acl) return ERR_PTR(-ENOMEM);
  p += sizeof(struct posix_acl_xattr_header);
  for (unsigned int i = 0; i < count; i++, p += sizeof(struct posix_acl_xattr_entry)) {
    struct posix_acl_entry *pa = &acl->a_entries[i];
    u16 tag = get_le16(p);
    // The order of entries is not checked here; only tags and ids are.
    pa->e_tag = (s16)tag;
    pa->e_perm = get_le16(p + 2);
    // Unnamed entries get the undefined id whatever the stored bytes say.
    pa->e_id = ACL_UNDEFINED_ID;
    switch (tag) {
      case ACL_USER_OBJ:
      case ACL_GROUP_OBJ:
      case ACL_MASK:
      case ACL_OTHER:
        break;
      case ACL_USER:
      case ACL_GROUP:
        pa->e_id = get_le32(p + 4);
        // A named entry with the undefined id falls through to the same rejection as an unknown
        // tag, and the partly filled list is released.
        if (pa->e_id != ACL_UNDEFINED_ID) break;
        [[fallthrough]];
      default:
        posix_acl_release(acl);
        return ERR_PTR(-EINVAL);
    }
  }
  return acl;
}

int posix_acl_to_xattr(struct user_namespace *, const struct posix_acl *acl, void *buffer, size_t size) {
  size_t real_size = posix_acl_xattr_size(acl->a_count);
  // With no buffer, only the size the value would need is returned.
  if (!buffer) return (int)real_size;
  if (real_size > size) return -ERANGE;
  u8 *p = static_cast<u8 *>(buffer);
  put_le32(p, POSIX_ACL_XATTR_VERSION);
  p += sizeof(struct posix_acl_xattr_header);
  for (unsigned int i = 0; i < acl->a_count; i++, p += sizeof(struct posix_acl_xattr_entry)) {
    const struct posix_acl_entry *pa = &acl->a_entries[i];
    put_le16(p, (u16)pa->e_tag);
    put_le16(p + 2, pa->e_perm);
    bool named = pa->e_tag == ACL_USER || pa->e_tag == ACL_GROUP;
    // Unnamed entries always carry the undefined id, whatever e_id holds, so a list from
    // posix_acl_from_xattr writes back the same bytes for them.
    put_le32(p + 4, named ? pa->e_id : ACL_UNDEFINED_ID);
  }
  return (int)real_size;
}

// Ids pass through unchanged in both directions; the value is not rewritten.
void posix_acl_fix_xattr_from_user(void *, size_t) {}
void posix_acl_fix_xattr_to_user(void *, size_t) {}

// The first entry that matches the caller decides, in list order: owner, named user, groups, then
// other. 0, -EACCES, or -EIO for an unknown tag or a list with no other entry.
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want) {
  const struct cred *cred = current_cred();
  bool group_matched = false;
  // Flags beyond read, write and execute are dropped, so they never cause a denial.
  want &= MAY_READ | MAY_WRITE | MAY_EXEC;
  for (unsigned int i = 0; i < acl->a_count; i++) {
    const struct posix_acl_entry *pa = &acl->a_entries[i];
    switch (pa->e_tag) {
      case ACL_USER_OBJ:
        // The owner's entry is never narrowed by the mask.
        if (uid_eq(inode->i_uid, cred->fsuid)) return (pa->e_perm & want) == want ? 0 : -EACCES;
        break;
      case ACL_USER:
        // A named user is matched by the raw fsuid value.
        if (pa->e_id == cred->fsuid.val) return granted_through_mask(acl, pa, want) ? 0 : -EACCES;
        break;
      case ACL_GROUP_OBJ:
      case ACL_GROUP: {
        kgid_t gid = pa->e_tag == ACL_GROUP_OBJ ? inode->i_gid : kgid_t{pa->e_id};
        if (!in_group_p(gid)) break;
        // Any group entry the caller is in may grant; one that does not leaves "other" out.
        group_matched = true;
        // A group entry granting all of want is still narrowed by the mask: group rw- with mask
        // r-- and want write gives -EACCES.
        if ((pa->e_perm & want) == want) return granted_through_mask(acl, pa, want) ? 0 : -EACCES;
        break;
      }
      case ACL_MASK:
        break;
      case ACL_OTHER:
        // A matching group that granted nothing denies outright, even when the other entry would
        // grant.
        if (group_matched) return -EACCES;
        return (pa->e_perm & want) == want ? 0 : -EACCES;
      default:
        return -EIO;
    }
  }
  // Reached only when no other entry ended the loop, which a valid list never allows.
  return -EIO;
}
