// Extended attributes on a testfs tree with a store and handlers for every namespace: the
// permission rule of each namespace, the store's create/replace/remove semantics through the
// calls, the limits and error mapping of the calls, and what setting an attribute tells the rest
// of the kernel.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/ktest.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/xattr.h>

#include "fs/notify/standin_events.h"
#include "fs/tests/fd_fixture.h"
#include "fs/tests/xattr_fixture.h"

using fd_fixture::close_fd;
using fd_fixture::open_fd;
using namei_fixture::as_user;
using xattr_fixture::own;
using xattr_fixture::xtree;

namespace {

constexpr unsigned CAP_SYS_ADMIN_BIT = 1u << CAP_SYS_ADMIN;

// The names a listing returned, as one string with '|' for each 0 byte.
const char *names(char *buf, long len) {
  for (long i = 0; i < len; i++)
    if (!buf[i]) buf[i] = '|';
  buf[len > 0 ? len : 0] = 0;
  return buf;
}

}  // namespace

KTEST_LATE(xattr, namespace_rules) {
  xtree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0666);
  struct dentry *l = t.link(nullptr, "l", "f");
  struct dentry *p = t.fifo(nullptr, "p");
  struct dentry *sticky = t.dir(nullptr, "tmp", 01777);
  struct dentry *ro = t.file(nullptr, "ro", 0644);
  KASSERT_TRUE(f && l && p && sticky && ro);
  own(f, 1000, 1000, 0666);
  own(ro, 0, 0, 0644);
  char buf[64];

  struct row {
    const char *what;
    const char *path;
    const char *name;
    long get, set;  // as uid 1000 without capabilities
  } rows[] = {
      {"user. on a symlink", "l", "user.x", -ENODATA, -EPERM},
      {"user. on a FIFO", "p", "user.x", -ENODATA, -EPERM},
      {"user. in a sticky directory of another", "tmp", "user.x", -ENODATA, -EPERM},
      {"user. on a file he may only read", "ro", "user.x", -ENODATA, -EACCES},
      {"trusted. without CAP_SYS_ADMIN", "f", "trusted.x", -ENODATA, -EPERM},
      {"security. without CAP_SYS_ADMIN", "f", "security.x", -ENODATA, -EPERM},
      {"unknown namespace", "f", "foo.x", -EOPNOTSUPP, -EOPNOTSUPP},
      {"user. on his own file", "f", "user.x", -ENODATA, 0},
  };
  {
    as_user u(1000, 1000);
    for (const row &r : rows) {
      KEXPECT_EQ(r.get, sys_lgetxattr(r.path, r.name, buf, sizeof(buf)));
      KEXPECT_EQ(r.set, sys_lsetxattr(r.path, r.name, "v", 1, 0));
    }
    // Through the link the target is named, and the owner may label it.
    KEXPECT_EQ(0l, sys_setxattr("l", "user.y", "w", 1, 0));
    KEXPECT_EQ(1l, sys_getxattr("f", "user.y", buf, sizeof(buf)));
  }
  // The sticky directory's owner may label it.
  own(sticky, 1000, 1000, 01777);
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(0l, sys_setxattr("tmp", "user.x", "v", 1, 0));
  }

  // "trusted." names: the administrator's, and hidden from other users' listings.
  KEXPECT_EQ(0l, sys_setxattr("f", "trusted.t", "1", 1, 0));
  KEXPECT_EQ(0l, sys_setxattr("f", "security.s", "2", 1, 0));
  long len = sys_listxattr("f", buf, sizeof(buf) - 1);
  KEXPECT_EQ(0, strcmp("security.s|trusted.t|user.y|user.x|", names(buf, len)));
  {
    as_user u(1000, 1000);
    len = sys_listxattr("f", buf, sizeof(buf) - 1);
    KEXPECT_EQ(0, strcmp("security.s|user.y|user.x|", names(buf, len)));
    KEXPECT_EQ(1l, sys_getxattr("f", "security.s", buf, sizeof(buf)));
    KEXPECT_EQ(-ENODATA, sys_getxattr("f", "trusted.t", buf, sizeof(buf)));
  }
  {
    as_user u(1000, 1000, CAP_SYS_ADMIN_BIT);
    KEXPECT_EQ(1l, sys_getxattr("f", "trusted.t", buf, sizeof(buf)));
    KEXPECT_EQ(0l, sys_setxattr("f", "security.s", "3", 1, 0));
  }

  // Immutable, append-only, or an owner that maps to nobody: nobody writes, root neither.
  static const unsigned int flags[] = {S_IMMUTABLE, S_APPEND};
  for (unsigned int flag : flags) {
    inode_set_flags(f->d_inode, flag, flag);
    KEXPECT_EQ(-EPERM, sys_setxattr("f", "user.z", "v", 1, 0));
    KEXPECT_EQ(-EPERM, sys_removexattr("f", "user.x"));
    KEXPECT_EQ(1l, sys_getxattr("f", "user.x", buf, sizeof(buf)));
    inode_set_flags(f->d_inode, 0, flag);
  }
  own(f, (u32)-1, 1000, 0666);
  KEXPECT_EQ(-EPERM, sys_setxattr("f", "user.z", "v", 1, 0));
  own(f, 1000, 1000, 0666);
  KEXPECT_EQ(0l, sys_setxattr("f", "user.z", "v", 1, 0));
}

KTEST_LATE(xattr, store_semantics) {
  xtree t;
  KASSERT_TRUE(t.ok);
  KASSERT_TRUE(t.file(nullptr, "f"));
  char buf[32];

  KEXPECT_EQ(-ENODATA, sys_setxattr("f", "user.a", "one", 3, XATTR_REPLACE));
  KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "one", 3, XATTR_CREATE));
  KEXPECT_EQ(-EEXIST, sys_setxattr("f", "user.a", "two", 3, XATTR_CREATE));
  KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "three", 5, XATTR_REPLACE));
  KEXPECT_EQ(5l, sys_getxattr("f", "user.a", nullptr, 0));  // size 0 asks for the length
  KEXPECT_EQ(-ERANGE, sys_getxattr("f", "user.a", buf, 4));
  memset(buf, 0, sizeof(buf));
  KEXPECT_EQ(5l, sys_getxattr("f", "user.a", buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, "three", 6));

  // An empty value is a value: listed, length 0, and removable.
  KEXPECT_EQ(0l, sys_setxattr("f", "user.empty", nullptr, 0, 0));
  KEXPECT_EQ(0l, sys_getxattr("f", "user.empty", buf, sizeof(buf)));
  long len = sys_listxattr("f", buf, sizeof(buf) - 1);
  KEXPECT_EQ(0, strcmp("user.empty|user.a|", names(buf, len)));
  KEXPECT_EQ(18l, sys_listxattr("f", nullptr, 0));
  KEXPECT_EQ(-ERANGE, sys_listxattr("f", buf, 17));

  // Lists not read yet may exist and are named; without ACLs on the super block they cannot.
  forget_all_cached_acls(t.t.mnt->mnt_root->d_inode);
  KEXPECT_EQ(49l, sys_listxattr("/", nullptr, 0));
  t.t.mnt->mnt_sb->s_flags &= ~MS_POSIXACL;
  KEXPECT_EQ(0l, sys_listxattr("/", nullptr, 0));
  t.t.mnt->mnt_sb->s_flags |= MS_POSIXACL;

  KEXPECT_EQ(0l, sys_removexattr("f", "user.empty"));
  KEXPECT_EQ(-ENODATA, sys_removexattr("f", "user.empty"));
  KEXPECT_EQ(-ENODATA, sys_getxattr("f", "user.empty", buf, sizeof(buf)));
  KEXPECT_EQ(7l, sys_listxattr("f", nullptr, 0));
}

KTEST_LATE(xattr, call_limits) {
  xtree t;
  struct dentry *f = t.file(nullptr, "f");
  KASSERT_TRUE(t.ok && f);
  char name[300];
  memcpy(name, "user.", 5);
  memset(name + 5, 'n', sizeof(name) - 5);

  name[255] = 0;  // 255 bytes
  KEXPECT_EQ(0l, sys_setxattr("f", name, "v", 1, 0));
  KEXPECT_EQ(1l, sys_getxattr("f", name, nullptr, 0));
  name[255] = 'n';
  name[256] = 0;
  KEXPECT_EQ(-ERANGE, sys_setxattr("f", name, "v", 1, 0));
  KEXPECT_EQ(-ERANGE, sys_getxattr("f", name, nullptr, 0));
  KEXPECT_EQ(-ERANGE, sys_removexattr("f", name));
  KEXPECT_EQ(-ERANGE, sys_setxattr("f", "", "v", 1, 0));
  KEXPECT_EQ(-EINVAL, sys_setxattr("f", "user.a", "v", 1, 4));
  KEXPECT_EQ(-EINVAL, sys_setxattr("f", "user.a", "v", 1, XATTR_CREATE | XATTR_REPLACE | 8));

  // Values up to 65536 bytes; a request larger than that reads as 65536.
  char *big = static_cast<char *>(vmalloc(XATTR_SIZE_MAX + 1));
  KASSERT_TRUE(big);
  memset(big, 'b', XATTR_SIZE_MAX + 1);
  KEXPECT_EQ(-E2BIG, sys_setxattr("f", "user.big", big, XATTR_SIZE_MAX + 1, 0));
  KEXPECT_EQ(0l, sys_setxattr("f", "user.big", big, XATTR_SIZE_MAX, 0));
  KEXPECT_EQ((long)XATTR_SIZE_MAX, sys_getxattr("f", "user.big", nullptr, 0));
  big[0] = 0;
  KEXPECT_EQ((long)XATTR_SIZE_MAX, sys_getxattr("f", "user.big", big, 100000));
  KEXPECT_EQ('b', big[0]);
  KEXPECT_EQ(-ERANGE, sys_getxattr("f", "user.big", big, 100));
  // A value the most there is cannot hold can never be read.
  KEXPECT_EQ(-E2BIG, sys_getxattr("f", "erange.x", big, 100000));
  KEXPECT_EQ(-ERANGE, sys_getxattr("f", "erange.x", big, 100));
  vfree(big);

  // Descriptors: the same calls, and a closed one.
  int fd = open_fd(t.t.mnt, f, FM_READ);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(0l, sys_fsetxattr(fd, "user.fd", "xy", 2, 0));
  KEXPECT_EQ(2l, sys_fgetxattr(fd, "user.fd", nullptr, 0));
  KEXPECT_EQ(-ERANGE, sys_fsetxattr(fd, "", "v", 1, 0));
  KEXPECT_EQ(0l, sys_fremovexattr(fd, "user.fd"));
  KEXPECT_TRUE(sys_flistxattr(fd, nullptr, 0) > 0);
  close_fd(fd);
  KEXPECT_EQ(-EBADF, sys_fgetxattr(fd, "user.fd", nullptr, 0));
  KEXPECT_EQ(-EBADF, sys_fsetxattr(fd, "user.fd", "v", 1, 0));
  KEXPECT_EQ(-EBADF, sys_flistxattr(fd, nullptr, 0));
  KEXPECT_EQ(-EBADF, sys_fremovexattr(fd, "user.fd"));

  // A user buffer that faults: nothing is stored.
  KEXPECT_EQ(-EFAULT, sys_setxattr("f", "user.fault", (const void *)16, 4, 0));
  KEXPECT_EQ(-ENODATA, sys_getxattr("f", "user.fault", nullptr, 0));
  KEXPECT_EQ(-EFAULT, sys_setxattr("f", (const char *)16, "v", 1, 0));

  // A stale answer is retried once, revalidating, by the path forms only.
  atomic_set(&xattr_fixture::stale_calls, 0);
  KEXPECT_EQ(0l, sys_setxattr("f", "stale.x", "v", 1, 0));
  KEXPECT_EQ(2, atomic_read(&xattr_fixture::stale_calls));
  atomic_set(&xattr_fixture::stale_calls, 0);
  fd = open_fd(t.t.mnt, f, FM_READ);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(-ESTALE, sys_fsetxattr(fd, "stale.x", "v", 1, 0));
  close_fd(fd);
}

KTEST_LATE(xattr, inodes_without_slots) {
  // testfs's own files have no attribute slots: removal is refused before permission is asked.
  namei_fixture::tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *f = t.file(nullptr, "f", 0600);
  KASSERT_TRUE(f);
  char buf[8];
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EOPNOTSUPP, sys_removexattr("f", "user.x"));
    KEXPECT_EQ(-EACCES, sys_getxattr("f", "user.x", buf, sizeof(buf)));
    KEXPECT_EQ(-EACCES, sys_setxattr("f", "user.x", "v", 1, 0));
  }
  KEXPECT_EQ(-EOPNOTSUPP, sys_getxattr("f", "user.x", buf, sizeof(buf)));
  KEXPECT_EQ(-EOPNOTSUPP, sys_setxattr("f", "user.x", "v", 1, 0));
  KEXPECT_EQ(0l, sys_listxattr("f", buf, sizeof(buf)));
  KEXPECT_EQ(-EOPNOTSUPP, xattr_getsecurity(f->d_inode, "capability", nullptr, false));
}

KTEST_LATE(xattr, security_names_and_events) {
  xtree t;
  struct dentry *f = t.file(nullptr, "f");
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(t.ok && f && d);
  struct inode *inode = f->d_inode;

  // Setting a "security." name makes writes look for them again, and tells the watchers.
  inode->i_flags |= S_NOSEC;
  unsigned long before = fsnotify_standin_count();
  KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "v", 1, 0));
  KEXPECT_TRUE(inode->i_flags & S_NOSEC);
  KEXPECT_EQ(0l, sys_setxattr("f", "security.a", "v", 1, 0));
  KEXPECT_TRUE(!(inode->i_flags & S_NOSEC));
  struct fsnotify_standin_event e = fsnotify_standin_event(0);
  KEXPECT_TRUE(e.inode == inode);
  KEXPECT_EQ((u32)FS_ATTRIB, e.mask);
  KEXPECT_TRUE(fsnotify_standin_count() >= before + 4);  // two sets, each to the parent and the inode

  KEXPECT_EQ(0l, sys_setxattr("d", "user.a", "v", 1, 0));
  e = fsnotify_standin_event(0);
  KEXPECT_TRUE(e.inode == d->d_inode);
  KEXPECT_EQ((u32)(FS_ATTRIB | FS_ISDIR), e.mask);
  KEXPECT_EQ(0l, sys_removexattr("d", "user.a"));
  KEXPECT_EQ((u32)(FS_ATTRIB | FS_ISDIR), fsnotify_standin_event(0).mask);
  // A failed change is not an event.
  before = fsnotify_standin_count();
  KEXPECT_EQ(-ENODATA, sys_removexattr("d", "user.a"));
  KEXPECT_EQ(before, fsnotify_standin_count());

  // File capabilities take CAP_SETFCAP, not CAP_SYS_ADMIN.
  {
    as_user u(0, 0, CAP_SYS_ADMIN_BIT);
    KEXPECT_EQ(-EPERM, sys_setxattr("f", XATTR_NAME_CAPS, "c", 1, 0));
    KEXPECT_EQ(0l, sys_setxattr("f", "security.b", "v", 1, 0));
  }
  {
    as_user u(0, 0, 1u << CAP_SETFCAP);
    KEXPECT_EQ(0l, sys_setxattr("f", XATTR_NAME_CAPS, "c", 1, 0));
    KEXPECT_EQ(-EPERM, sys_removexattr("f", "security.b"));
    KEXPECT_EQ(0l, sys_removexattr("f", XATTR_NAME_CAPS));
  }
}

KTEST_LATE(xattr, getxattr_alloc_and_generic_list) {
  xtree t;
  struct dentry *f = t.file(nullptr, "f");
  KASSERT_TRUE(t.ok && f);
  KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "hello", 5, 0));

  // No buffer: one of the value's size + 1, zeroed past the value.
  char *value = nullptr;
  KEXPECT_EQ(5l, vfs_getxattr_alloc(f, "user.a", &value, 0, GFP_KERNEL));
  KASSERT_TRUE(value);
  KEXPECT_EQ(0, memcmp(value, "hello", 6));
  // Large enough: reused; too small: replaced.
  char *same = value;
  KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "hi", 2, 0));
  KEXPECT_EQ(2l, vfs_getxattr_alloc(f, "user.a", &value, 6, GFP_KERNEL));
  KEXPECT_TRUE(value == same);
  KEXPECT_EQ(0l, sys_setxattr("f", "user.a", "a longer value", 14, 0));
  KEXPECT_EQ(14l, vfs_getxattr_alloc(f, "user.a", &value, 6, GFP_KERNEL));
  KEXPECT_EQ(0, memcmp(value, "a longer value", 15));
  KEXPECT_EQ(-ENODATA, vfs_getxattr_alloc(f, "user.none", &value, 15, GFP_KERNEL));
  kfree(value);

  // The generic listing names the single-attribute handlers that say so: the ACL ones, while
  // the super block keeps ACLs.
  char buf[64];
  long len = generic_listxattr(f, buf, sizeof(buf) - 1);
  KEXPECT_EQ(0, strcmp("system.posix_acl_access|system.posix_acl_default|", names(buf, len)));
  KEXPECT_EQ(49l, generic_listxattr(f, nullptr, 0));
  KEXPECT_EQ(-ERANGE, generic_listxattr(f, buf, 30));
  t.t.mnt->mnt_sb->s_flags &= ~MS_POSIXACL;
  KEXPECT_EQ(0l, generic_listxattr(f, buf, sizeof(buf)));
  t.t.mnt->mnt_sb->s_flags |= MS_POSIXACL;
}
