// POSIX ACLs natively: values made byte by byte, the order rules, the conversions to and from
// mode bits, the permission check over fake credentials and groups, and the resolution of
// attribute names over a handler table.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/namei.h>
#include <vorex/posix_acl.h>
#include <vorex/slab.h>
#include <vorex/xattr.h>

#include "kernel_fixture.h"

// ---- The caller as the checks see it ----
static struct cred g_cred;
// Group ids that in_group_p reports as held; as() refills it for each permission case.
static std::vector<u32> g_groups;  // the caller's groups
const struct cred *current_cred() { return &g_cred; }
// Linear scan returning 1 when grp's value is in g_groups and 0 otherwise, including for an empty
// list.
int in_group_p(kgid_t grp) {
  for (u32 g : g_groups)
    if (g == grp.val) return 1;
  return 0;
}
// Lists freed by their last reference wait here for the grace period.
static std::vector<std::pair<rcu_head *, unsigned long>> g_deferred;
// Records instead of freeing: the head and the callback value, taken here as the byte offset of
// the rcu_head inside the freed object, so a test can see a free deferred past a grace period.
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t offset) {
  g_deferred.emplace_back(head, (unsigned long)offset);
}
// Frees each queued object by stepping back offset bytes from its head to the start of the
// allocation, then empties the queue.
static void grace_period() {
  for (auto &[head, offset] : g_deferred) kfree(reinterpret_cast<char *>(head) - offset);
  g_deferred.clear();
}

namespace {

// There is one user namespace: the conversions ignore it.
struct user_namespace *const kNoNs = nullptr;

// One entry as the tests write it; tag and perm are narrowed to s16 and u16 when stored, and
// entries naming no one default to ACL_UNDEFINED_ID.
struct Entry {
  int tag;
  int perm;
  u32 id = ACL_UNDEFINED_ID;
};

// Allocates exactly entries.size() slots and copies entries in order without checking them, so bad
// orders can reach posix_acl_valid; the caller owns the reference and must release it.
struct posix_acl *make_acl(std::initializer_list<Entry> entries) {
  struct posix_acl *acl = posix_acl_alloc((unsigned)entries.size(), GFP_KERNEL);
  unsigned i = 0;
  for (const Entry &e : entries) acl->a_entries[i++] = {(s16)e.tag, (u16)e.perm, e.id};
  return acl;
}

// An attribute value written out byte by byte, little-endian.
std::vector<u8> value(std::initializer_list<Entry> entries, u32 version = 2) {
  std::vector<u8> v;
  // Appends the low n bytes of x, least significant first; with n = 2 only the low 16 bits of tag
  // or perm are kept.
  auto put = [&](u32 x, int n) {
    for (int i = 0; i < n; i++) v.push_back((u8)(x >> (8 * i)));
  };
  // A 4-byte version, then 8 bytes per entry (tag 2, perm 2, id 4): three entries make 4 + 3 * 8 =
  // 28 bytes.
  put(version, 4);
  for (const Entry &e : entries) {
    put((u32)e.tag, 2);
    put((u32)e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

// Takes a copy and cuts it to n bytes, giving a value that ends part-way through a header or
// entry.
std::vector<u8> first_bytes(std::vector<u8> v, size_t n) {
  v.resize(n);
  return v;
}

// Owner rw, owning group r, other nothing: the minimal list matching mode 0640.
const std::initializer_list<Entry> k0640 = {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}};

class AclTest : public ::testing::Test {
 protected:
  // Each test starts with no credentials and no groups, against a regular file owned by uid 100
  // and gid 200 with mode 0640.
  void SetUp() override {
    fixture::reset();
    g_cred = {};
    g_groups.clear();
    inode = {};
    inode.i_uid.val = 100;
    inode.i_gid.val = 200;
    inode.i_mode = S_IFREG | 0640;
  }
  // Deferred frees run first, because lists released to zero wait in g_deferred and would
  // otherwise count as live.
  void TearDown() override {
    grace_period();
    EXPECT_EQ(0, fixture::live_allocations());
  }
  // Sets the caller's fsuid and group list for the next permission check.
  void as(u32 uid, std::initializer_list<u32> groups) {
    g_cred.fsuid.val = uid;
    g_groups = groups;
  }
  struct inode inode;
};

TEST_F(AclTest, ValueDecodesAndRoundTrips) {
  std::vector<u8> v = value(k0640);
  ASSERT_EQ(28u, v.size());
  struct posix_acl *acl = posix_acl_from_xattr(kNoNs, v.data(), v.size());
  ASSERT_FALSE(IS_ERR_OR_NULL(acl));
  EXPECT_EQ(0, posix_acl_valid(kNoNs, acl));
  umode_t mode = S_IFREG | 04777;
  // Returns 0 since three unnamed entries map exactly onto mode bits; only the nine permission
  // bits are replaced, so 04777 becomes 04640.
  EXPECT_EQ(0, posix_acl_equiv_mode(acl, &mode));
  EXPECT_EQ(S_IFREG | 04640, mode) << "type and set-id bits kept, permission bits from the list";

  // Writing it back gives the same bytes; ids of unnamed entries go out as the undefined id even
  // when the record holds something else.
  acl->a_entries[0].e_id = 7;
  std::vector<u8> out(28);
  EXPECT_EQ(28, posix_acl_to_xattr(kNoNs, acl, nullptr, 0)) << "size only";
  EXPECT_EQ(28, posix_acl_to_xattr(kNoNs, acl, out.data(), out.size()));
  EXPECT_EQ(v, out);
  // 20 bytes is short of the 28 needed, so the write fails with -ERANGE.
  EXPECT_EQ(-ERANGE, posix_acl_to_xattr(kNoNs, acl, out.data(), 20));
  posix_acl_release(acl);

  // A named user keeps its id through the trip.
  std::vector<u8> named = value({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}});
  acl = posix_acl_from_xattr(kNoNs, named.data(), named.size());
  ASSERT_FALSE(IS_ERR_OR_NULL(acl));
  EXPECT_EQ(1000u, acl->a_entries[1].e_id);
  out.assign(named.size(), 0);
  EXPECT_EQ((int)named.size(), posix_acl_to_xattr(kNoNs, acl, out.data(), out.size()));
  EXPECT_EQ(named, out);
  posix_acl_release(acl);
}

TEST_F(AclTest, MalformedValuesAreRefused) {
  struct Case {
    const char *what;
    std::vector<u8> bytes;
    long result;  // 0: no list
  } cases[] = {
      {"10 bytes", first_bytes(value(k0640), 10), -EINVAL},
      {"3 bytes", {2, 0, 0}, -EINVAL},
      {"version 1", value(k0640, 1), -EOPNOTSUPP},
      {"header only: no list", value({}), 0},
      {"named user with the undefined id", value({{ACL_USER_OBJ, 6}, {ACL_USER, 4}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}}), -EINVAL},
      {"named group with the undefined id", value({{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}}), -EINVAL},
      {"unknown tag", value({{ACL_USER_OBJ, 6}, {0x40, 4}, {ACL_OTHER, 0}}), -EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct posix_acl *acl = posix_acl_from_xattr(kNoNs, c.bytes.data(), c.bytes.size());
    // PTR_ERR of a null list is 0, which is how the header-only case expects no list.
    EXPECT_EQ(c.result, PTR_ERR(acl));
  }
  EXPECT_EQ(nullptr, posix_acl_from_xattr(kNoNs, nullptr, 0)) << "no value: removal";
  // A failure after the allocation leaves nothing behind.
  std::vector<u8> bad = value({{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}, {0x7, 0}});
  // TearDown's zero live-allocation check is what shows the allocated list was freed on this
  // failure.
  EXPECT_EQ(-EINVAL, PTR_ERR(posix_acl_from_xattr(kNoNs, bad.data(), bad.size())));
  // With allocations failing from here, even a valid 28-byte value yields -ENOMEM instead of a
  // list.
  fixture::fail_allocs_after(0);
  std::vector<u8> good = value(k0640);
  EXPECT_EQ(-ENOMEM, PTR_ERR(posix_acl_from_xattr(kNoNs, good.data(), good.size())));
}

// Order the cases accept: owner, named users, owning group, named groups, mask, other, each owner
// and owning group once, other last, a mask whenever a named entry exists, and perms within rwx.
TEST_F(AclTest, OrderRules) {
  struct Case {
    const char *what;
    std::initializer_list<Entry> entries;
    int result;
  } cases[] = {
      {"minimal", k0640, 0},
      {"minimal with a mask", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}}, 0},
      {"named entries and a mask",
       {{ACL_USER_OBJ, 7}, {ACL_USER, 4, 1}, {ACL_USER, 2, 2}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP, 1, 5}, {ACL_MASK, 7}, {ACL_OTHER, 0}},
       0},
      {"named user without a mask", {{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}}, -EINVAL},
      {"named group without a mask", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP, 4, 9}, {ACL_OTHER, 0}}, -EINVAL},
      {"group before owner", {{ACL_GROUP_OBJ, 4}, {ACL_USER_OBJ, 6}, {ACL_OTHER, 0}}, -EINVAL},
      {"two owners", {{ACL_USER_OBJ, 6}, {ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}}, -EINVAL},
      {"two owning groups", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}}, -EINVAL},
      {"named user after the group", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_USER, 4, 1}, {ACL_MASK, 4}, {ACL_OTHER, 0}}, -EINVAL},
      {"no other", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}}, -EINVAL},
      {"entry after other", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}, {ACL_MASK, 4}}, -EINVAL},
      {"permission bit 8", {{ACL_USER_OBJ, 8}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}}, -EINVAL},
      {"named user with the undefined id", {{ACL_USER_OBJ, 6}, {ACL_USER, 4}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}}, -EINVAL},
      {"empty", {}, -EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct posix_acl *acl = make_acl(c.entries);
    EXPECT_EQ(c.result, posix_acl_valid(kNoNs, acl));
    posix_acl_release(acl);
  }
}

TEST_F(AclTest, ModeConversions) {
  // A mask shows as the group bits and makes the list more than a mode.
  struct posix_acl *acl = make_acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 5}, {ACL_MASK, 4}, {ACL_OTHER, 1}});
  umode_t mode = S_IFREG;
  // Returns 1 since a named user cannot be put in mode bits; the group bits come from the mask 4,
  // not the owning group's 5, giving 0741.
  EXPECT_EQ(1, posix_acl_equiv_mode(acl, &mode));
  EXPECT_EQ(S_IFREG | 0741, mode);
  EXPECT_EQ(1, posix_acl_equiv_mode(acl, nullptr));
  EXPECT_EQ(0, posix_acl_equiv_mode(nullptr, &mode)) << "no list is the mode";

  // chmod sets the mask, not the owning group's entry, and hands back a new list.
  struct posix_acl *old = acl;
  // The extra reference makes the list shared, which forces chmod to copy it rather than edit it
  // in place.
  posix_acl_dup(old);
  // 0640 splits into owner 6, mask 4, other 0; the named user's 7 and the owning group's 5 stay.
  ASSERT_EQ(0, __posix_acl_chmod(&acl, GFP_KERNEL, 0640));
  ASSERT_NE(old, acl);
  const s16 tags[] = {ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER};
  const u16 after[] = {6, 7, 5, 4, 0};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(tags[i], acl->a_entries[i].e_tag);
    EXPECT_EQ(after[i], acl->a_entries[i].e_perm) << "entry " << i;
  }
  EXPECT_EQ(4, old->a_entries[3].e_perm) << "the shared list is never changed";
  posix_acl_release(old);
  posix_acl_release(acl);

  // Without a mask chmod sets the owning group's entry; without either it fails.
  acl = make_acl(k0640);
  // With no mask, 0751 lands on owner 7, owning group 5, other 1.
  ASSERT_EQ(0, __posix_acl_chmod(&acl, GFP_KERNEL, 0751));
  EXPECT_EQ(7, acl->a_entries[0].e_perm);
  EXPECT_EQ(5, acl->a_entries[1].e_perm);
  EXPECT_EQ(1, acl->a_entries[2].e_perm);
  posix_acl_release(acl);
  acl = make_acl({{ACL_USER_OBJ, 6}, {ACL_OTHER, 0}});
  // No group or mask entry to take the group bits: -EIO, and the list comes back null; TearDown's
  // leak check shows it was also released.
  EXPECT_EQ(-EIO, __posix_acl_chmod(&acl, GFP_KERNEL, 0640));
  EXPECT_EQ(nullptr, acl);

  acl = posix_acl_from_mode(S_IFDIR | 0751, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR(acl));
  ASSERT_EQ(3u, acl->a_count);
  EXPECT_EQ(0, posix_acl_valid(kNoNs, acl));
  mode = S_IFDIR;
  EXPECT_EQ(0, posix_acl_equiv_mode(acl, &mode));
  EXPECT_EQ(S_IFDIR | 0751, mode);
  posix_acl_release(acl);
}

TEST_F(AclTest, CreationNarrowsListAndModeTogether) {
  // A default list rwx for everyone and a named user, created with mode 0640: the mask takes the
  // group bits, the entries the owner and other bits, and the mode keeps what the list allows.
  struct posix_acl *acl = make_acl({{ACL_USER_OBJ, 7}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 7}, {ACL_MASK, 7}, {ACL_OTHER, 5}});
  umode_t mode = S_IFREG | 0664;
  // Returns 1 as named entries remain; 0664 ANDs into owner 7&6=6, mask 7&6=6, other 5&4=4, while
  // the list lets the mode keep 6, 6 and 4.
  ASSERT_EQ(1, __posix_acl_create(&acl, GFP_KERNEL, &mode));
  EXPECT_EQ(S_IFREG | 0664, mode);
  const u16 perms[] = {6, 7, 7, 6, 4};
  for (int i = 0; i < 5; i++) EXPECT_EQ(perms[i], acl->a_entries[i].e_perm) << "entry " << i;
  posix_acl_release(acl);

  // A list narrower than the mode narrows the mode; without named entries it is equivalent.
  acl = make_acl({{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 0}});
  mode = S_IFREG | 0777;
  // No mask, so the owning group's 0 narrows the group bits: 0777 becomes 6&7, 7&0, 7&0, which is
  // 0600; the result is equivalent to a mode, hence 0.
  EXPECT_EQ(0, __posix_acl_create(&acl, GFP_KERNEL, &mode));
  EXPECT_EQ(S_IFREG | 0600, mode);
  posix_acl_release(acl);

  acl = make_acl({{ACL_USER_OBJ, 6}, {ACL_OTHER, 0}});
  mode = S_IFREG | 0777;
  EXPECT_EQ(-EIO, __posix_acl_create(&acl, GFP_KERNEL, &mode));
  EXPECT_EQ(nullptr, acl);
  EXPECT_EQ(S_IFREG | 0777, mode) << "a failed creation leaves the mode";
}

TEST_F(AclTest, PermissionCheck) {
  // Owner 100, group 200.
  struct Case {
    const char *what;
    std::initializer_list<Entry> acl;
    u32 uid;
    std::initializer_list<u32> groups;
    int want;
    int result;
  } cases[] = {
      {"named user masked to nothing", {{ACL_USER_OBJ, 4}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 0}, {ACL_OTHER, 4}},
       1000, {}, MAY_READ, -EACCES},
      {"the owner is not masked", {{ACL_USER_OBJ, 4}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 0}, {ACL_OTHER, 4}},
       100, {}, MAY_READ, 0},
      {"owner entry refuses the owner", {{ACL_USER_OBJ, 0}, {ACL_GROUP_OBJ, 7}, {ACL_OTHER, 7}}, 100, {200}, MAY_READ, -EACCES},
      {"named user within the mask", {{ACL_USER_OBJ, 6}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 4}, {ACL_OTHER, 0}},
       1000, {}, MAY_READ, 0},
      {"named user beyond the mask", {{ACL_USER_OBJ, 6}, {ACL_USER, 6, 1000}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 4}, {ACL_OTHER, 0}},
       1000, {}, MAY_WRITE, -EACCES},
      {"second of two groups grants write",
       {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP, 6, 300}, {ACL_MASK, 6}, {ACL_OTHER, 0}}, 1000, {200, 300},
       MAY_WRITE, 0},
      {"a group grants write the mask does not",
       {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_GROUP, 6, 300}, {ACL_MASK, 4}, {ACL_OTHER, 6}}, 1000, {200, 300},
       MAY_WRITE, -EACCES},
      {"matching group grants nothing, other would", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 4}}, 1000, {200},
       MAY_READ, -EACCES},
      {"no entry matches: other decides", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 4}}, 1000, {}, MAY_READ, 0},
      {"other refuses", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 4}}, 1000, {}, MAY_READ | MAY_EXEC, -EACCES},
      {"flags beyond rwx are ignored", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 0}, {ACL_OTHER, 4}}, 1000, {}, MAY_READ | MAY_OPEN, 0},
      {"no other entry", {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 0}}, 1000, {}, MAY_READ, -EIO},
      {"unknown tag", {{ACL_USER_OBJ, 6}, {0x40, 7}, {ACL_OTHER, 4}}, 1000, {}, MAY_READ, -EIO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    as(c.uid, c.groups);
    struct posix_acl *acl = make_acl(c.acl);
    // As the cases show: only the owner entry applies to uid 100 and it is unmasked; named users
    // and matching groups are cut by the mask; a matching group that grants nothing refuses
    // instead of falling to other; want bits beyond rwx are dropped; a list with no other entry or
    // an unknown tag gives -EIO.
    EXPECT_EQ(c.result, posix_acl_permission(&inode, acl, c.want));
    posix_acl_release(acl);
  }
}

TEST_F(AclTest, LastReferenceFreesAfterGracePeriod) {
  struct posix_acl *acl = make_acl(k0640);
  posix_acl_dup(acl);
  // Two references held, so this release only drops the count and queues nothing.
  posix_acl_release(acl);
  EXPECT_TRUE(g_deferred.empty());
  long live = fixture::live_allocations();
  // The last release hands the list to kfree_call_rcu, so the allocation stays live until
  // grace_period frees it.
  posix_acl_release(acl);
  ASSERT_EQ(1u, g_deferred.size());
  EXPECT_EQ(live, fixture::live_allocations()) << "readers may still hold it";
  grace_period();
  EXPECT_EQ(live - 1, fixture::live_allocations());
  // Releasing null is accepted and queues nothing.
  posix_acl_release(nullptr);
}

// ---- Attribute names over a handler table ----
int fake_get(const struct xattr_handler *, struct dentry *, struct inode *, const char *, void *, size_t) { return 0; }
// Matched by the exact access ACL name rather than by a prefix.
const struct xattr_handler access_handler = {XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0, nullptr, fake_get, nullptr};
const struct xattr_handler trusted_handler = {nullptr, XATTR_TRUSTED_PREFIX, 0, nullptr, fake_get, nullptr};
const struct xattr_handler system_handler = {nullptr, XATTR_SYSTEM_PREFIX, 0, nullptr, fake_get, nullptr};
// Both tables end with null; the access handler is tried first.
const struct xattr_handler *handlers[] = {&access_handler, &trusted_handler, nullptr};
const struct xattr_handler *with_system[] = {&access_handler, &system_handler, nullptr};

TEST(XattrNames, Resolve) {
  struct Case {
    const struct xattr_handler **table;
    const char *name;
    const struct xattr_handler *handler;  // null: the error
    long error;
    const char *rest;
  } cases[] = {
      {handlers, "system.posix_acl_access", &access_handler, 0, ""},
      {handlers, "trusted.x", &trusted_handler, 0, "x"},
      {handlers, "trusted.", nullptr, -EINVAL, nullptr},
      {handlers, "system.posix_acl_accessX", nullptr, -EOPNOTSUPP, nullptr},
      {with_system, "system.posix_acl_accessX", &system_handler, 0, "posix_acl_accessX"},
      {handlers, "foo.x", nullptr, -EOPNOTSUPP, nullptr},
      {handlers, "trusted", nullptr, -EOPNOTSUPP, nullptr},
      {nullptr, "trusted.x", nullptr, -EOPNOTSUPP, nullptr},
      {handlers, nullptr, nullptr, -EINVAL, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    const char *name = c.name;
    // On success name is moved past the matched prefix, or to the empty rest for an exact-name
    // handler.
    const struct xattr_handler *h = xattr_resolve_name(c.table, &name);
    if (!c.handler) {
      EXPECT_EQ(c.error, PTR_ERR(h));
      // On failure the caller's pointer is untouched, so EXPECT_EQ compares the pointers
      // themselves.
      EXPECT_EQ(c.name, name) << "the name is left alone";
      continue;
    }
    ASSERT_EQ(c.handler, h);
    EXPECT_STREQ(c.rest, name);
    // xattr_full_name steps back from the rest to the same pointer the caller passed in, which is
    // why the pointers compare equal.
    EXPECT_EQ(c.name, xattr_full_name(h, name));
  }
}

}  // namespace
