// Benchmark of extended attributes and ACL checks (part of "ktest=bench_vfs", make bench), in
// emulated instructions per operation: fgetxattr of a 64-byte attribute from the in-memory store,
// fsetxattr replacing it, and the lock-free walk's permission check of a non-owner with a cached
// "no list" and with a cached 6-entry list.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/syscalls.h>

#include "fs/tests/fd_fixture.h"
#include "fs/tests/xattr_fixture.h"

using namespace xattr_fixture;

namespace {
constexpr u32 kRuns = 200;
}  // namespace

KTEST_LATE(bench_vfs, xattr_and_acl_checks) {
  xtree t;
  struct dentry *f = t.file(nullptr, "f", 0640);
  KASSERT_TRUE(t.ok && f);
  char value[64], out[64];
  memset(value, 'v', sizeof(value));
  KASSERT_EQ(0l, sys_setxattr("f", "user.bench", value, sizeof(value), 0));
  int fd = fd_fixture::open_fd(t.t.mnt, f, FM_READ);
  KASSERT_TRUE(fd >= 0);

  KASSERT_EQ(64l, sys_fgetxattr(fd, "user.bench", out, sizeof(out)));  // warm
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) sys_fgetxattr(fd, "user.bench", out, sizeof(out));
  u32 get = (read_c0_count() - c0) * 2 / kRuns;
  c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) sys_fsetxattr(fd, "user.bench", value, sizeof(value), XATTR_REPLACE);
  u32 set = (read_c0_count() - c0) * 2 / kRuns;
  fd_fixture::close_fd(fd);

  struct inode *inode = f->d_inode;
  own(f, 0, 0, 0640);
  u32 no_list, with_list;
  {
    namei_fixture::as_user u(1001, 1001);
    KASSERT_TRUE(inode->i_acl == nullptr);
    c0 = read_c0_count();
    for (u32 i = 0; i < kRuns; i++) generic_permission(inode, MAY_READ | MAY_NOT_BLOCK);
    no_list = (read_c0_count() - c0) * 2 / kRuns;
  }
  constexpr acl_entry six[] = {{ACL_USER_OBJ, 6},  {ACL_USER, 4, 1000}, {ACL_USER, 4, 1001},
                               {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4},       {ACL_OTHER, 0}};
  struct posix_acl *acl = make_acl(six);
  KASSERT_TRUE(acl);
  KASSERT_EQ(0, set_posix_acl(inode, ACL_TYPE_ACCESS, acl));
  posix_acl_release(acl);
  {
    namei_fixture::as_user u(1001, 1001);
    KASSERT_EQ(0, generic_permission(inode, MAY_READ | MAY_NOT_BLOCK));
    c0 = read_c0_count();
    for (u32 i = 0; i < kRuns; i++) generic_permission(inode, MAY_READ | MAY_NOT_BLOCK);
    with_list = (read_c0_count() - c0) * 2 / kRuns;
  }
  printk("ktest: bench fgetxattr of a 64-byte attribute %u instructions per operation, fsetxattr replacing it %u, "
         "lock-free permission check with no list %u, with a 6-entry list %u\n",
         get, set, no_list, with_list);
}
