// getcwd on a testfs tree with the test task's own root and working directory: the root itself,
// a path and the size limit, a working directory outside the root, and a removed one.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "fs/tests/d_path_fixture.h"
#include "fs/tests/testfs.h"

namespace {

// Root and working directory set for the case, given back at its end.
struct task_dirs {
  struct path old_root, old_pwd;
  task_dirs() {
    get_fs_root(current->fs, &old_root);
    get_fs_pwd(current->fs, &old_pwd);
  }
  ~task_dirs() {
    set_fs_root(current->fs, &old_root);
    set_fs_pwd(current->fs, &old_pwd);
    path_put(&old_root);
    path_put(&old_pwd);
  }
  void set(struct vfsmount *mnt, struct dentry *root, struct dentry *pwd) {
    struct path r = {mnt, root}, p = {mnt, pwd};
    set_fs_root(current->fs, &r);
    set_fs_pwd(current->fs, &p);
  }
};

}  // namespace

KTEST_LATE(getcwd, paths_and_errors) {
  private_fs_struct own_fs;
  KASSERT_EQ(0, own_fs.err);
  KASSERT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR_OR_NULL(mnt));
  struct dentry *top = mnt->mnt_root;
  struct dentry *a = testfs_mkdir(top, "a", 0755);
  KASSERT_TRUE(!IS_ERR(a));
  struct dentry *b = testfs_mkdir(a, "b", 0755);
  KASSERT_TRUE(!IS_ERR(b));
  struct dentry *r = testfs_mkdir(top, "r", 0755);
  KASSERT_TRUE(!IS_ERR(r));
  char buf[64];
  {
    task_dirs dirs;
    dirs.set(mnt, top, top);
    KEXPECT_EQ(2l, sys_getcwd(buf, sizeof(buf)));
    KEXPECT_EQ(0, strcmp(buf, "/"));

    static const struct { unsigned long size; long ret; } sizes[] = {{64, 5}, {5, 5}, {4, -ERANGE}, {0, -ERANGE}};
    dirs.set(mnt, top, b);
    for (const auto &s : sizes) {
      memset(buf, 'x', sizeof(buf));
      KEXPECT_EQ(s.ret, sys_getcwd(buf, s.size));
      if (s.ret > 0) KEXPECT_EQ(0, strcmp(buf, "/a/b"));
      else KEXPECT_EQ('x', buf[0]);
    }

    // Rooted below the working directory: marked, with the path from the top of the tree.
    dirs.set(mnt, b, a);
    KEXPECT_EQ(16l, sys_getcwd(buf, sizeof(buf)));
    KEXPECT_EQ(0, strcmp(buf, "(unreachable)/a"));
    KEXPECT_EQ(-ERANGE, sys_getcwd(buf, 15));

    // Inside a directory removed meanwhile.
    dirs.set(mnt, top, r);
    KEXPECT_EQ(0, testfs_remove(dget(r)));
    KEXPECT_EQ(-ENOENT, sys_getcwd(buf, sizeof(buf)));
  }
  dput(r);
  dput(b);
  dput(a);
  mntput(mnt);
}
