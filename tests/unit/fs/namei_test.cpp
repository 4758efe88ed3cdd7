// Copied file names and the permission checks natively: the name limits over the fixture's user
// memory, and the mode-bit, capability, immutable, read-only and sticky rules over fake inodes
// and credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/namei.h>
#include <vorex/posix_acl.h>
#include <vorex/slab.h>

#include "kernel_fixture.h"

struct kmem_cache *names_cachep;

// ---- Credentials and ACLs as the checks see them ----
static struct cred g_cred;
static unsigned g_caps;  // bit n: capability n
static int g_acl_reads;
const struct cred *current_cred() { return &g_cred; }
int in_group_p(kgid_t grp) { return gid_eq(grp, g_cred.fsgid); }
bool capable_wrt_inode_uidgid(const struct inode *, int cap) { return g_caps & (1u << cap); }
struct posix_acl *get_acl(struct inode *, int) {
  g_acl_reads++;
  return nullptr;
}
int posix_acl_permission(struct inode *, const struct posix_acl *, int) { return -EACCES; }
void posix_acl_release(struct posix_acl *) {}

namespace {

class NameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, 0, nullptr);
  }
  void TearDown() override {
    kmem_cache_destroy(names_cachep);
    EXPECT_EQ(0, fixture::live_allocations());
  }
};

// A name of n 'a's in "user memory", terminated.
std::string name_of(size_t n) { return std::string(n, 'a'); }

TEST_F(NameTest, LengthLimits) {
  struct Case {
    size_t len;
    long err;      // 0: accepted
    bool inline_;  // kept in the record's own buffer
  } cases[] = {
      // On the kernel the inline part holds 4079 characters (a static_assert pins it); natively
      // the header is larger, so the edge is taken from the build's own constant.
      {1, 0, true},           {EMBEDDED_NAME_MAX - 1, 0, true},         {EMBEDDED_NAME_MAX, 0, false},
      {4095, 0, false},       {4096, -ENAMETOOLONG, false},             {5000, -ENAMETOOLONG, false},
  };
  for (const Case &c : cases) {
    std::string s = name_of(c.len);
    for (int kernel = 0; kernel < 2; kernel++) {
      SCOPED_TRACE(std::to_string(c.len) + (kernel ? " getname_kernel" : " getname_flags"));
      struct filename *f = kernel ? getname_kernel(s.c_str()) : getname_flags(s.c_str(), 0, nullptr);
      if (c.err) {
        ASSERT_TRUE(IS_ERR(f));
        EXPECT_EQ(c.err, PTR_ERR(f));
        continue;
      }
      ASSERT_FALSE(IS_ERR(f));
      EXPECT_EQ(s, f->name);
      EXPECT_EQ(c.inline_, f->name == f->iname);
      EXPECT_EQ(kernel ? nullptr : s.c_str(), f->uptr);
      EXPECT_EQ(1, f->refcnt);
      putname(f);
    }
  }
}

TEST_F(NameTest, EmptyAndUnreadableNames) {
  int empty = 0;
  EXPECT_EQ(-ENOENT, PTR_ERR(getname_flags("", 0, &empty)));
  EXPECT_EQ(1, empty);
  empty = 0;
  struct filename *f = getname_flags("", LK_EMPTY, &empty);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(1, empty);
  EXPECT_STREQ("", f->name);
  putname(f);
  f = getname_kernel("");
  ASSERT_FALSE(IS_ERR(f));
  putname(f);

  // A fault in the first copy, and one past the inline part (the second copy).
  std::string s = name_of(4090);
  for (size_t bad : {size_t(3), size_t(4085)}) {
    fixture::user_bad = s.c_str() + bad;
    fixture::user_bad_len = 1;
    EXPECT_EQ(-EFAULT, PTR_ERR(getname(s.c_str()))) << bad;
  }
  fixture::user_bad = nullptr;
}

TEST_F(NameTest, OutOfMemoryLosesNothing) {
  std::string s = name_of(4085);
  for (long n : {0L, 1L}) {  // the buffer, then the separate header
    fixture::fail_allocs_after(n);
    EXPECT_EQ(-ENOMEM, PTR_ERR(getname(s.c_str())));
    EXPECT_EQ(-ENOMEM, PTR_ERR(getname_kernel(s.c_str())));
    fixture::fail_allocs_after(-1);
  }
}

TEST_F(NameTest, ReferencesKeepTheName) {
  struct filename *f = getname_kernel(name_of(4085).c_str());
  ASSERT_FALSE(IS_ERR(f));
  f->refcnt++;
  putname(f);
  EXPECT_EQ(std::string(4085, 'a'), f->name);
  putname(f);
}

// ---- Permissions ----

constexpr u32 OWNER = 100, GROUP = 200, OTHER = 300;

const struct inode_operations no_iops {};

struct fake {
  struct super_block sb {};
  struct inode inode {};
  fake(umode_t mode, unsigned sb_flags = 0) {
    inode.i_mode = mode;
    inode.i_uid.val = OWNER;
    inode.i_gid.val = GROUP;
    inode.i_sb = &sb;
    inode.i_op = &no_iops;
    inode.i_acl = ACL_NOT_CACHED;
    sb.s_flags = sb_flags;
  }
};

void as(u32 uid, u32 gid, unsigned caps) {
  g_cred.fsuid.val = uid;
  g_cred.fsgid.val = gid;
  g_caps = caps;
}

constexpr unsigned DAC = 1u << CAP_DAC_OVERRIDE, SEARCH = 1u << CAP_DAC_READ_SEARCH, FOWNER = 1u << CAP_FOWNER;

TEST(NameiPermission, Table) {
  struct Case {
    const char *what;
    umode_t mode;
    u32 uid, gid;
    unsigned caps;
    int mask;
    int want;
  } cases[] = {
      {"owner bits grant", S_IFREG | 0600, OWNER, 1, 0, MAY_READ | MAY_WRITE, 0},
      {"owner bits refuse, group bits not used", S_IFREG | 0070, OWNER, GROUP, 0, MAY_READ, -EACCES},
      {"group bits grant", S_IFREG | 0040, OTHER, GROUP, 0, MAY_READ, 0},
      {"group bits refuse", S_IFREG | 0040, OTHER, GROUP, 0, MAY_WRITE, -EACCES},
      {"other bits grant", S_IFREG | 0004, OTHER, 1, 0, MAY_READ, 0},
      {"other bits refuse exec", S_IFREG | 0006, OTHER, 1, 0, MAY_EXEC, -EACCES},
      {"non-rwx bits are not checked", S_IFREG | 0004, OTHER, 1, 0, MAY_READ | MAY_OPEN | MAY_ACCESS, 0},
      {"directory: override grants all", S_IFDIR | 0000, OTHER, 1, DAC, MAY_READ | MAY_WRITE | MAY_EXEC, 0},
      {"directory: read-search grants search", S_IFDIR | 0000, OTHER, 1, SEARCH, MAY_EXEC | MAY_READ, 0},
      {"directory: read-search refuses write", S_IFDIR | 0000, OTHER, 1, SEARCH, MAY_WRITE | MAY_EXEC, -EACCES},
      {"file: override grants read/write", S_IFREG | 0000, OTHER, 1, DAC, MAY_READ | MAY_WRITE, 0},
      {"file: override, no exec bit at all", S_IFREG | 0666, OTHER, 1, DAC, MAY_EXEC, -EACCES},
      {"file: override, someone's exec bit", S_IFREG | 0010, OTHER, 1, DAC, MAY_EXEC, 0},
      {"file: read-search grants pure read", S_IFREG | 0000, OTHER, 1, SEARCH, MAY_READ, 0},
      {"file: read-search refuses write", S_IFREG | 0000, OTHER, 1, SEARCH, MAY_WRITE, -EACCES},
      {"file: read-search refuses read+exec", S_IFREG | 0111, OTHER, 1, SEARCH, MAY_READ | MAY_EXEC, -EACCES},
      {"file: no capability", S_IFREG | 0000, OTHER, 1, FOWNER, MAY_READ, -EACCES},
  };
  for (const Case &c : cases) {
    fake f(c.mode);
    as(c.uid, c.gid, c.caps);
    EXPECT_EQ(c.want, inode_permission(&f.inode, c.mask)) << c.what;
  }
}

TEST(NameiPermission, WriteGuards) {
  as(OWNER, GROUP, DAC);
  {
    fake f(S_IFREG | 0666);
    f.inode.i_flags = S_IMMUTABLE;
    EXPECT_EQ(-EPERM, inode_permission(&f.inode, MAY_WRITE));
    EXPECT_EQ(0, inode_permission(&f.inode, MAY_READ));
  }
  for (bool uid : {true, false}) {
    fake f(S_IFREG | 0666);
    (uid ? f.inode.i_uid.val : f.inode.i_gid.val) = (u32)-1;
    EXPECT_EQ(-EACCES, inode_permission(&f.inode, MAY_WRITE)) << uid;
    EXPECT_EQ(0, inode_permission(&f.inode, MAY_READ)) << uid;
  }
  struct {
    umode_t type;
    int want;
  } ro[] = {{S_IFREG, -EROFS}, {S_IFDIR, -EROFS}, {S_IFLNK, -EROFS}, {S_IFCHR, 0}, {S_IFBLK, 0}, {S_IFIFO, 0}};
  for (const auto &c : ro) {
    fake f(c.type | 0666, MS_RDONLY);
    EXPECT_EQ(c.want, inode_permission(&f.inode, MAY_WRITE)) << std::hex << c.type;
    EXPECT_EQ(0, inode_permission(&f.inode, MAY_READ));
    // __inode_permission leaves the super block to its caller.
    EXPECT_EQ(0, __inode_permission(&f.inode, MAY_WRITE));
  }
}

// The permission operation decides when there is one; otherwise the inode is flagged once and
// generic_permission decides from then on.
int g_op_calls;
int deny_all(struct inode *, int) {
  g_op_calls++;
  return -EIO;
}
struct inode_operations deny_ops() {
  struct inode_operations ops {};
  ops.permission = deny_all;
  return ops;
}
const struct inode_operations deny_iops = deny_ops();

TEST(NameiPermission, PermissionOperationAndFastFlag) {
  as(OWNER, GROUP, 0);
  fake f(S_IFREG | 0600);
  f.inode.i_op = &deny_iops;
  EXPECT_EQ(-EIO, inode_permission(&f.inode, MAY_READ));
  EXPECT_EQ(1, g_op_calls);
  EXPECT_EQ(0, f.inode.i_opflags & IOP_FASTPERM);

  fake g(S_IFREG | 0600);
  EXPECT_EQ(0, inode_permission(&g.inode, MAY_READ));
  EXPECT_EQ(IOP_FASTPERM, g.inode.i_opflags & IOP_FASTPERM);
  // Once flagged, the slot is not looked at again.
  g.inode.i_op = &deny_iops;
  EXPECT_EQ(0, inode_permission(&g.inode, MAY_READ));
  EXPECT_EQ(1, g_op_calls);
}

// With ACLs on the super block and group bits set, the list is consulted for non-owners: the
// lock-free caller gets -ECHILD for a list not read yet; with no list the group bits decide.
TEST(NameiPermission, AclConsultation) {
  as(OTHER, GROUP, 0);
  fake f(S_IFREG | 0040, MS_POSIXACL);
  EXPECT_EQ(-ECHILD, inode_permission(&f.inode, MAY_READ | MAY_NOT_BLOCK));
  g_acl_reads = 0;
  EXPECT_EQ(0, inode_permission(&f.inode, MAY_READ));
  EXPECT_EQ(1, g_acl_reads);
  f.inode.i_acl = nullptr;  // cached: none
  EXPECT_EQ(0, inode_permission(&f.inode, MAY_READ | MAY_NOT_BLOCK));
  // No group bits: the list is not looked at.
  as(OTHER, 1, 0);
  fake g(S_IFREG | 0004, MS_POSIXACL);
  g_acl_reads = 0;
  EXPECT_EQ(0, inode_permission(&g.inode, MAY_READ));
  EXPECT_EQ(0, g_acl_reads);
}

TEST(NameiPermission, Sticky) {
  fake dir(S_IFDIR | 01777), file(S_IFREG | 0644);
  dir.inode.i_uid.val = 500;
  struct {
    const char *who;
    u32 uid;
    unsigned caps;
    bool forbidden;
  } cases[] = {
      {"owner of the file", OWNER, 0, false},
      {"owner of the directory", 500, 0, false},
      {"file-owner capability", OTHER, FOWNER, false},
      {"a stranger", OTHER, DAC, true},
  };
  for (const auto &c : cases) {
    as(c.uid, 1, c.caps);
    EXPECT_EQ(c.forbidden, __check_sticky(&dir.inode, &file.inode)) << c.who;
  }
}

}  // namespace
