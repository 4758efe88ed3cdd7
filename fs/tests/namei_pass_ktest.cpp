// The walk's passes (lock-free, reference, revalidating) and the chdir, fchdir and chroot calls.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/tests/namei_fixture.h"
#include "user_mode.h"

using namespace namei_fixture;

namespace {

constinit const struct file_operations plain_fops = {};

struct dentry *walk_dentry(const char *name, unsigned flags, int *err) {
  struct path p;
  *err = walk(name, flags, &p);
  if (*err) return nullptr;
  path_put(&p);
  return p.dentry;
}

struct path current_pwd() {
  struct path p;
  get_fs_pwd(current->fs, &p);
  path_put(&p);
  return p;
}
struct path current_root() {
  struct path p;
  get_fs_root(current->fs, &p);
  path_put(&p);
  return p;
}

}  // namespace

// A cached five-component walk finishes lock-free: no fall-back, and the components' counts are
// what they were.
KTEST_LATE(namei, lock_free_walk) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d[5];
  struct dentry *parent = nullptr;
  const char *names[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; i++) {
    d[i] = t.dir(parent, names[i]);
    KASSERT_TRUE(d[i] != nullptr);
    parent = d[i];
  }
  int err;
  KEXPECT_TRUE(walk_dentry("/a/b/c/d/e", 0, &err) == d[4]);
  int counts[5];
  for (int i = 0; i < 5; i++) counts[i] = (int)d_count(d[i]);
  int mcount = mnt_get_count(real_mount(t.mnt));
  unsigned long fallbacks = namei_stats.rcu_fallbacks;
  struct path p;
  KEXPECT_EQ(0, walk("/a/b/c/d/e", 0, &p));
  KEXPECT_EQ(fallbacks, namei_stats.rcu_fallbacks);
  for (int i = 0; i < 4; i++) KEXPECT_EQ(counts[i], (int)d_count(d[i]));
  KEXPECT_EQ(counts[4] + 1, (int)d_count(d[4]));  // the result's own reference
  KEXPECT_EQ(mcount + 1, mnt_get_count(real_mount(t.mnt)));
  path_put(&p);
}

// A revalidation that needs the reference walk moves the walk there once, with the same result;
// a stale answer after a jump gets exactly one more, revalidating pass.
KTEST_LATE(namei, fallbacks_and_stale_passes) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *r = t.dir(nullptr, "r");
  struct dentry *rf = r ? t.file(r, "f") : nullptr;
  struct dentry *w = t.dir(nullptr, "w");
  struct dentry *wx = w ? t.dir(w, "x") : nullptr;
  KASSERT_TRUE(rf && wx);
  int err;

  reval rv;
  rv.rcu_answer = -ECHILD;
  watch(r, &rv);
  unsigned long fallbacks = namei_stats.rcu_fallbacks, stale = namei_stats.reval_passes;
  KEXPECT_TRUE(walk_dentry("r/f", 0, &err) == rf);
  KEXPECT_EQ(0, err);
  KEXPECT_EQ(fallbacks + 1, namei_stats.rcu_fallbacks);
  KEXPECT_EQ(1, rv.calls);
  KEXPECT_EQ(stale, namei_stats.reval_passes);

  reval wv;
  wv.weak_answers[0] = 0;  // stale once
  watch(w, &wv);
  struct dentry *got = walk_dentry("w/x/..", 0, &err);
  KEXPECT_EQ(0, err);
  KEXPECT_TRUE(got == w);
  KEXPECT_EQ(stale + 1, namei_stats.reval_passes);
  KEXPECT_EQ(2, wv.weak_calls);
  KEXPECT_TRUE(wv.weak_flags & LK_REVAL);
  // Stale every time: the caller hears it after the one extra pass.
  wv = reval();
  for (int &a : wv.weak_answers) a = 0;
  watch(w, &wv);
  (void)walk_dentry("w/x/..", 0, &err);
  KEXPECT_EQ(-ESTALE, err);
  KEXPECT_EQ(2, wv.weak_calls);
  // Without a jump the weak revalidation is not asked.
  wv = reval();
  watch(w, &wv);
  (void)walk_dentry("w", 0, &err);
  KEXPECT_EQ(0, wv.weak_calls);
  // ECHILD never reaches a caller, even when every lock-free answer is ECHILD.
  KEXPECT_EQ(0, err);
}

// A directory without search permission stops the walk with EACCES, decided without leaving the
// lock-free walk.
KTEST_LATE(namei, search_permission) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *priv = t.dir(nullptr, "priv", 0700);
  KASSERT_TRUE(priv && t.file(priv, "f"));
  int err;
  as_user u(100, 100);
  unsigned long fallbacks = namei_stats.rcu_fallbacks;
  (void)walk_dentry("priv/f", 0, &err);
  KEXPECT_EQ(-EACCES, err);
  KEXPECT_EQ(fallbacks, namei_stats.rcu_fallbacks);
  (void)walk_dentry("priv", 0, &err);  // the last component needs no search permission
  KEXPECT_EQ(0, err);
}

KTEST_LATE(namei, chdir_fchdir_chroot) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *dd = d ? t.dir(d, "dd") : nullptr;
  struct dentry *f = t.file(nullptr, "f");
  struct dentry *priv = t.dir(nullptr, "priv", 0700);
  struct dentry *open_dir = t.dir(nullptr, "open", 0777);
  KASSERT_TRUE(dd && f && priv && open_dir);
  struct dentry *root = t.mnt->mnt_root;

  {
    as_user u(100, 100);
    KEXPECT_EQ(-EACCES, sys_chdir("priv"));
    KEXPECT_EQ(-EACCES, sys_chroot("priv"));  // searchability first
    KEXPECT_EQ(-EPERM, sys_chroot("open"));
    KEXPECT_TRUE(current_root().dentry == root);
  }
  KEXPECT_EQ(-ENOTDIR, sys_chdir("f"));
  KEXPECT_EQ(-ENOENT, sys_chdir("none"));
  KEXPECT_EQ(0, sys_chdir("d"));
  KEXPECT_TRUE(current_pwd().dentry == d);
  KEXPECT_EQ(0, sys_chdir("dd/.."));
  KEXPECT_TRUE(current_pwd().dentry == d);

  // fchdir: a regular file is refused, a closed descriptor is EBADF, a directory is entered.
  struct path fp = {mntget(t.mnt), dget(f)};
  struct file *file = alloc_file(&fp, FM_READ, &plain_fops);
  KASSERT_TRUE(!IS_ERR(file));
  int fd = get_unused_fd_flags(0);
  KASSERT_TRUE(fd >= 0);
  fd_install(fd, file);
  KEXPECT_EQ(-ENOTDIR, sys_fchdir(fd));
  KEXPECT_EQ(0, __close_fd(current->files, fd));
  KEXPECT_EQ(-EBADF, sys_fchdir(fd));
  struct path dp = {mntget(t.mnt), dget(dd)};
  file = alloc_file(&dp, FM_PATH, &plain_fops);
  KASSERT_TRUE(!IS_ERR(file));
  fd = get_unused_fd_flags(0);
  KASSERT_TRUE(fd >= 0);
  fd_install(fd, file);
  KEXPECT_EQ(0, sys_fchdir(fd));
  KEXPECT_TRUE(current_pwd().dentry == dd);
  KEXPECT_EQ(0, __close_fd(current->files, fd));

  // chroot leaves the working directory alone; "/.." stays inside the new root.
  KEXPECT_EQ(0, sys_chdir("/"));
  KEXPECT_EQ(0, sys_chroot("/d"));
  KEXPECT_TRUE(current_root().dentry == d);
  KEXPECT_TRUE(current_pwd().dentry == root);
  int err;
  KEXPECT_TRUE(walk_dentry("/..", 0, &err) == d);
  KEXPECT_TRUE(walk_dentry("/../dd", 0, &err) == dd);
  KEXPECT_EQ(-ENOENT, (walk_dentry("/f", 0, &err), err));
  // The tree's destructor gives the old root back.
}

// A stale answer from the file system: chdir's walk succeeds on the revalidating pass; a name that
// stays stale fails after it, without looping.
KTEST_LATE(namei, chdir_stale_retry) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *st = t.dir(nullptr, "st");
  KASSERT_TRUE(st != nullptr);
  reval rv;
  rv.rcu_answer = -ECHILD;
  rv.answers[0] = -ESTALE;
  watch(st, &rv);
  KEXPECT_EQ(0, sys_chdir("st"));
  KEXPECT_TRUE(current_pwd().dentry == st);
  KEXPECT_EQ(2, rv.calls);
  KEXPECT_EQ(0, sys_chdir("/"));

  rv = reval();
  rv.rcu_answer = -ECHILD;
  for (int &a : rv.answers) a = -ESTALE;
  watch(st, &rv);
  KEXPECT_EQ(-ESTALE, sys_chdir("st"));
  KEXPECT_EQ(-ESTALE, sys_chroot("st"));
  KEXPECT_TRUE(rv.calls <= 8);
}

// The three calls through the o32 table from user mode: the name is built in the data page from
// a0 and a1 (eight bytes at most), or a0 is the descriptor; v0 goes to t1 and a3 (the error flag)
// to t2.
#define SNIPPET(name, body) USER_SNIPPET(nameisnip, name, body)
#define NAME_IN_DATA "\tlui $8, 0x40\n\tori $8, $8, 0x1000\n\tsw $4, 0($8)\n\tsw $5, 4($8)\n\tsw $0, 8($8)\n\tmove $4, $8\n"
#define CALL_AND_EXIT "\tsyscall\n\tmove $9, $2\n\tmove $10, $7\n\tli $2, 0x7E57\n\tsyscall"
SNIPPET(chdir_call, NAME_IN_DATA "\tli $2, 4012\n" CALL_AND_EXIT)
SNIPPET(chroot_call, NAME_IN_DATA "\tli $2, 4061\n" CALL_AND_EXIT)
SNIPPET(fchdir_call, "\tli $2, 4133\n" CALL_AND_EXIT)

namespace {

// The call's result as the kernel's handlers return it: 0 or a negative errno.
long user_call(const ktest_user::snippet &s, const char *name, u32 fd) {
  ktest_user::user_program p = s.program();
  p.real_syscalls = true;
  u32 words[2] = {0, 0};
  if (name) {
    memcpy(words, name, strnlen(name, 8));
    p.a0 = words[0];
    p.a1 = words[1];
  } else {
    p.a0 = fd;
  }
  ktest_user::user_result r = ktest_user::run_user(p);
  if (!r.by_syscall) return -1000;
  return r.regs[10] ? -(long)r.regs[9] : (long)r.regs[9];
}

}  // namespace

KTEST_LATE(namei, calls_from_user_mode) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *f = t.file(nullptr, "f");
  KASSERT_TRUE(d && f && t.dir(nullptr, "priv", 0700) && t.dir(nullptr, "open", 0777));
  {
    as_user u(100, 100);
    KEXPECT_EQ(-EACCES, user_call(chdir_call, "priv", 0));
    KEXPECT_EQ(-EACCES, user_call(chroot_call, "priv", 0));
    KEXPECT_EQ(-EPERM, user_call(chroot_call, "open", 0));
  }
  KEXPECT_EQ(-ENOTDIR, user_call(chdir_call, "f", 0));
  KEXPECT_EQ(-ENOENT, user_call(chdir_call, "", 0));
  KEXPECT_EQ(0, user_call(chdir_call, "d", 0));
  KEXPECT_TRUE(current_pwd().dentry == d);

  struct path fp = {mntget(t.mnt), dget(f)};
  struct file *file = alloc_file(&fp, FM_READ, &plain_fops);
  KASSERT_TRUE(!IS_ERR(file));
  int fd = get_unused_fd_flags(0);
  KASSERT_TRUE(fd >= 0);
  fd_install(fd, file);
  KEXPECT_EQ(-ENOTDIR, user_call(fchdir_call, nullptr, fd));
  KEXPECT_EQ(0, __close_fd(current->files, fd));
  KEXPECT_EQ(-EBADF, user_call(fchdir_call, nullptr, fd));

  KEXPECT_EQ(0, user_call(chroot_call, "/d", 0));
  KEXPECT_TRUE(current_root().dentry == d);
  KEXPECT_TRUE(current_pwd().dentry == d);
}
