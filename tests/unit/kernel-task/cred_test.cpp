// Credentials: group lists and their calls, capget/capset, per-user records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "task_fixture.h"
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fs.h>

// Copies the ids in index order so a sorted list can be compared whole with the result of
// std::sort.
static std::vector<u32> ids_of(const struct group_info *gi) {
  std::vector<u32> v;
  for (int i = 0; i < gi->ngroups; i++) v.push_back(GROUP_AT(gi, i).val);
  return v;
}

TEST(Groups, SortMatchesStdSortAndSearchFindsExactlyTheMembers) {
  task_fixture::boot();
  std::mt19937 rng(12345);
  // Sizes run from empty, through the 32-id inline limit, up to 65536, the largest count setgroups
  // accepts.
  for (int n : {0, 1, 2, 3, 4, 5, 13, 14, 31, 32, 33, 40, 41, 1000, 1024, 1025, 4097, 65536}) {
    struct group_info *gi = groups_alloc(n);
    ASSERT_NE(nullptr, gi);
    std::vector<u32> want;
    for (int i = 0; i < n; i++) {
      // Ids with the top bit set check the unsigned order; a narrow range gives duplicates.
      u32 v = (i % 3 == 0) ? rng() : (rng() % 500) | ((i % 7 == 0) ? 0x80000000u : 0);
      GROUP_AT(gi, i).val = v;
      want.push_back(v);
    }
    groups_sort(gi);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(want, ids_of(gi)) << n;
    std::set<u32> members(want.begin(), want.end());
    for (u32 v : want) ASSERT_EQ(1, groups_search(gi, {v}));
    // Half the probes fall in 0..599, where members are dense, and half across the full range, so
    // both hits and misses are checked against the set.
    for (int k = 0; k < 2000; k++) {
      u32 v = (k & 1) ? rng() : rng() % 600;
      ASSERT_EQ(members.count(v) ? 1 : 0, groups_search(gi, {v})) << v;
    }
    put_group_info(gi);
  }
  EXPECT_EQ(0, groups_search(nullptr, {0}));
}

TEST(Groups, InlineBlockUpTo32ThenPages) {
  task_fixture::boot();
  struct group_info *small = groups_alloc(32), *big = groups_alloc(33);
  EXPECT_EQ(small->small_block, small->blocks[0]);
  EXPECT_NE(big->small_block, big->blocks[0]);
  EXPECT_EQ(1, big->nblocks);
  put_group_info(small);
  put_group_info(big);
  // A page that cannot be had frees what was taken.
  long pages = task_fixture::live_pages(), live = fixture::live_allocations();
  // The first page is granted and the next is refused, so the partly built list must give back its
  // page and its record.
  task_fixture::fail_pages_after(1);
  EXPECT_EQ(nullptr, groups_alloc(2048));
  EXPECT_EQ(pages, task_fixture::live_pages());
  EXPECT_EQ(live, fixture::live_allocations());
}

TEST(Groups, SetgroupsAndGetgroups) {
  task_fixture::boot();
  std::vector<u32> ids(65537);
  // ids[i] is (65537 - i) * 7, so the first 65536 entries run from 458759 down to 14. A list one
  // entry longer than 65536 is refused.
  for (size_t i = 0; i < ids.size(); i++) ids[i] = (u32)(ids.size() - i) * 7;
  EXPECT_EQ(-EINVAL, sys_setgroups(65537, ids.data()));
  ASSERT_EQ(0, sys_setgroups(65536, ids.data()));
  EXPECT_EQ(65536, sys_getgroups(0, nullptr));
  std::vector<u32> out(65536);
  // A buffer count below the number of groups, or a negative one, is refused rather than filled in
  // part.
  EXPECT_EQ(-EINVAL, sys_getgroups(65535, out.data()));
  EXPECT_EQ(-EINVAL, sys_getgroups(-1, out.data()));
  ASSERT_EQ(65536, sys_getgroups(65536, out.data()));
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(14u, out[0]);
  EXPECT_TRUE(in_group_p({14}));
  EXPECT_FALSE(in_group_p({15}));

  // The id (u32)-1 is refused even when it sits next to a valid one.
  u32 bad[2] = {1, (u32)-1};
  EXPECT_EQ(-EINVAL, sys_setgroups(2, bad));
  // The four bytes of the second id fault, so copying three ids fails with EFAULT.
  fixture::user_bad = &ids[1];
  fixture::user_bad_len = 4;
  EXPECT_EQ(-EFAULT, sys_setgroups(3, ids.data()));
  fixture::user_bad = nullptr;
  ASSERT_EQ(0, sys_setgroups(0, nullptr));
  EXPECT_EQ(0, sys_getgroups(0, nullptr));
  EXPECT_TRUE(in_group_p({0}));  // the fsgid, even with no groups
}

TEST(Capabilities, CapgetVersionsAndData) {
  task_fixture::boot();
  // An unknown version with no data buffer is not an error: the header comes back carrying version
  // 3.
  struct __user_cap_header_struct h = {0x12345678, 0};
  EXPECT_EQ(0, SyS_capget(&h, nullptr));
  EXPECT_EQ(CAPABILITY_VERSION_3, h.version);
  struct __user_cap_data_struct d[2] = {};
  h.version = 1;
  EXPECT_EQ(-EINVAL, SyS_capget(&h, d));

  h = {CAPABILITY_VERSION_3, 0};
  ASSERT_EQ(0, SyS_capget(&h, d));
  // The boot credentials hold every bit of word 0 and bits 0 to 5 of word 1, that is capabilities
  // 32 to 37.
  EXPECT_EQ(0xffffffffu, d[0].effective);
  EXPECT_EQ(0x3fu, d[1].permitted);
  EXPECT_EQ(0u, d[1].inheritable);

  // Version 1: the low words only, and one warning in the life of the system.
  struct __user_cap_data_struct v1[2] = {{1, 1, 1}, {7, 7, 7}};
  h = {CAPABILITY_VERSION_1, 0};
  ASSERT_EQ(0, SyS_capget(&h, v1));
  EXPECT_EQ(0xffffffffu, v1[0].permitted);
  EXPECT_EQ(7u, v1[1].effective);
  ASSERT_EQ(0, SyS_capget(&h, v1));
  const std::string line = "capability: warning: `swapper' uses 32-bit capabilities (legacy support in use)\n";
  size_t at = fixture::log().find(line);
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ(std::string::npos, fixture::log().find(line, at + 1));

  // A negative pid is invalid, while a pid that has no task gives ESRCH.
  h = {CAPABILITY_VERSION_3, -1};
  EXPECT_EQ(-EINVAL, SyS_capget(&h, d));
  h = {CAPABILITY_VERSION_3, 4242};
  EXPECT_EQ(-ESRCH, SyS_capget(&h, d));
}

TEST(Capabilities, CapsetOwnOnlyAndChecksFollowTheEffectiveSet) {
  task_fixture::boot();
  // Only the caller's own credentials may be set: pid 77 is refused, and pid 0 means the caller.
  struct __user_cap_header_struct h = {CAPABILITY_VERSION_3, 77};
  struct __user_cap_data_struct d[2] = {};
  EXPECT_EQ(-EPERM, sys_capset(&h, d));
  h.pid = 0;
  EXPECT_TRUE(capable(CAP_SETGID));
  // Drop everything but the permitted set.
  d[0] = {0, 0xffffffffu, 0};
  d[1] = {0, 0xffffffffu, 0};  // upper bits beyond capability 37 are masked
  const struct cred *before = current_cred();
  ASSERT_EQ(0, sys_capset(&h, d));
  EXPECT_NE(before, current_cred());
  EXPECT_EQ(0x3fu, current_cred()->cap_permitted.cap[1]);
  // Clearing the flag first shows that a refused check leaves it clear and a granted one sets it.
  init_task.flags &= ~TF_USED_SUPERPRIV;
  EXPECT_FALSE(capable(CAP_SETGID));
  EXPECT_EQ(0u, init_task.flags & TF_USED_SUPERPRIV);
  u32 g = 5;
  // setgroups needs CAP_SETGID in the effective set, which is now empty.
  EXPECT_EQ(-EPERM, sys_setgroups(1, &g));
  // Raising a capability that is still in the permitted set back into the effective set is
  // allowed.
  d[0].effective = 1u << CAP_SETGID;
  ASSERT_EQ(0, sys_capset(&h, d));
  EXPECT_TRUE(capable(CAP_SETGID));
  EXPECT_NE(0u, init_task.flags & TF_USED_SUPERPRIV);
  // Restore the boot credentials for later tests in this process.
  init_task.cred = init_task.real_cred = &init_cred;
}

TEST(Users, LookupSharesAndTheLastReferenceUnhashes) {
  task_fixture::boot();
  struct user_struct *a = alloc_uid({1000});
  ASSERT_NE(nullptr, a);
  // The repeated lookup for uid 1000 returns the same record, now holding a second reference.
  EXPECT_EQ(a, alloc_uid({1000}));
  EXPECT_EQ(2, atomic_read(&a->__count));
  EXPECT_EQ(&root_user, find_user({0}));
  free_uid(&root_user);
  // Count trace for uid 1000: 2 after the two allocations, 3 after find_user, then 2 and 1 after
  // the next frees. The last free_uid reaches 0, frees the record and unhashes it.
  struct user_struct *f = find_user({1000});
  EXPECT_EQ(a, f);
  free_uid(f);
  free_uid(a);
  long live = fixture::live_allocations();
  free_uid(a);
  EXPECT_EQ(live - 1, fixture::live_allocations());
  EXPECT_EQ(nullptr, find_user({1000}));
  struct user_struct *b = alloc_uid({0xffffffffu});
  EXPECT_EQ(b, find_user({0xffffffffu}));
}

// Checks against a file and an inode: the opener's credentials decide for a file (and mark
// nothing on the task); an inode's unmapped owner or group refuses.
TEST(Capabilities, FileAndInodeChecks) {
  task_fixture::boot();
  struct cred opener = init_cred;
  // The opener holds only CAP_SETGID, while the task keeps the boot capabilities.
  opener.cap_effective.cap[0] = 1u << CAP_SETGID;
  opener.cap_effective.cap[1] = 0;
  struct file f = {};
  f.f_cred = &opener;
  init_task.flags &= ~TF_USED_SUPERPRIV;
  EXPECT_TRUE(file_ns_capable(&f, &init_user_ns, CAP_SETGID));
  EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, 7 /* CAP_SETUID */));
  EXPECT_EQ(0u, init_task.flags & TF_USED_SUPERPRIV);
  int warnings = fixture::warnings();
  // Capability 38 is out of range: it is refused each time, with a single warning across the two
  // calls.
  EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, 38));
  EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, 38));
  EXPECT_EQ(warnings + 1, fixture::warnings());

  struct inode ino = {};
  ino.i_uid.val = 1000;
  ino.i_gid.val = 100;
  EXPECT_TRUE(capable_wrt_inode_uidgid(&ino, CAP_SETGID));
  // An unmapped group id (all ones) refuses even though the task holds the capability.
  ino.i_gid.val = 0xffffffffu;
  EXPECT_FALSE(capable_wrt_inode_uidgid(&ino, CAP_SETGID));
  ino.i_gid.val = 100;
  ino.i_uid.val = 0xffffffffu;
  EXPECT_FALSE(capable_wrt_inode_uidgid(&ino, CAP_SETGID));

  struct cred created = init_cred;
  // With the inode's uid unmapped, set_create_files_as refuses and the credentials keep their
  // fsuid.
  EXPECT_EQ(-EINVAL, set_create_files_as(&created, &ino));
  EXPECT_EQ(init_cred.fsuid.val, created.fsuid.val);
  ino.i_uid.val = 1000;
  // A mapped owner copies the inode's uid and gid into fsuid and fsgid only, and euid is left
  // untouched.
  EXPECT_EQ(0, set_create_files_as(&created, &ino));
  EXPECT_EQ(1000u, created.fsuid.val);
  EXPECT_EQ(100u, created.fsgid.val);
  EXPECT_EQ(init_cred.euid.val, created.euid.val);
}
