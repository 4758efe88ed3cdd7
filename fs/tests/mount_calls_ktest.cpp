// The mount, umount2, umount and pivot_root calls made with paths, as a program makes them, in a
// namespace of the case's own rooted at a ramfs instance.
#include <vorex/completion.h>
#include <vorex/dirent.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/mount.h"
#include "fs/tests/mount_calls_fixture.h"

using namespace mount_fixture;

namespace {

// Closes and finishes the release at once (a kernel thread's last fput is otherwise deferred), so
// that the file's write access and mount reference are gone on return.
int close_now(long fd) {
  int err = (int)sys_close((unsigned)fd);
  flush_delayed_fput();
  return err;
}

bool exists(const char *name) {
  struct path p;
  if (kern_path(name, 0, &p)) return false;
  path_put(&p);
  return true;
}

int make_file(const char *name) {
  long fd = sys_open(name, O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return (int)fd;
  return close_now(fd);
}

}  // namespace

// Requests the calls refuse, each with its own error, and nothing mounted by any of them.
KTEST_LATE(mount, call_errors) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0, make_file("/f"));
  KASSERT_EQ(0l, sys_symlink("/a", "/l"));
  static const struct {
    const char *what;
    const char *dev, *dir, *type;
    unsigned long flags;
    const void *data;
    long err;
  } cases[] = {
      {"unknown type", "none", "/a", "nosuchfs", 0, nullptr, -ENODEV},
      {"no type", "none", "/a", nullptr, 0, nullptr, -EINVAL},
      {"missing directory", "none", "/nothing", "ramfs", 0, nullptr, -ENOENT},
      {"a directory on a file", "none", "/f", "ramfs", 0, nullptr, -ENOTDIR},
      {"bind without a source", "", "/a", nullptr, MS_BIND, nullptr, -EINVAL},
      {"bind of a missing source", "/nothing", "/a", nullptr, MS_BIND, nullptr, -ENOENT},
      {"move without a source", nullptr, "/a", nullptr, MS_MOVE, nullptr, -EINVAL},
      {"move of a directory that is no mount", "/a", "/a", nullptr, MS_MOVE, nullptr, -EINVAL},
      {"move of the root (no parent)", "/", "/a", nullptr, MS_MOVE, nullptr, -EINVAL},
      {"private and shared", nullptr, "/", nullptr, MS_PRIVATE | MS_SHARED, nullptr, -EINVAL},
      {"propagation below a mount's root", nullptr, "/a", nullptr, MS_PRIVATE, nullptr, -EINVAL},
      {"remount below a mount's root", nullptr, "/a", nullptr, MS_REMOUNT, nullptr, -EINVAL},
      {"options at an unmapped address", "none", "/a", "ramfs", 0, (const void *)0x10, -EFAULT},
      {"malformed ramfs mode", "none", "/a", "ramfs", 0, "mode=8x", -EINVAL},
  };
  for (const auto &c : cases) {
    long got = sys_mount(c.dev, c.dir, c.type, c.flags, c.data);
    if (got != c.err) printk("ktest: case %s\n", c.what);
    KEXPECT_EQ(c.err, got);
  }
  KEXPECT_TRUE(mounted_at("/a") == s.root);

  static const struct {
    const char *what;
    const char *name;
    int flags;
    long err;
  } umounts[] = {
      {"unknown flag 0x10", "/a", 0x10, -EINVAL},
      {"not a mount", "/a", 0, -EINVAL},
      {"missing", "/nothing", 0, -ENOENT},
      {"expire together with detach", "/", MNT_EXPIRE | MNT_DETACH, -EINVAL},
  };
  for (const auto &c : umounts) {
    long got = sys_umount(c.name, c.flags);
    if (got != c.err) printk("ktest: case %s\n", c.what);
    KEXPECT_EQ(c.err, got);
  }

  // Without CAP_SYS_ADMIN nothing changes the tree.
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  {
    unprivileged u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_mount("none", "/a", "ramfs", 0, nullptr));
    KEXPECT_EQ(-EPERM, sys_umount("/a", 0));
    KEXPECT_EQ(-EPERM, sys_oldumount("/a"));
    KEXPECT_EQ(-EPERM, sys_pivot_root("/a", "/a"));
  }
  // UMOUNT_NOFOLLOW names the link itself, which is no mount; following it reaches the mount.
  KEXPECT_EQ(-EINVAL, sys_umount("/l", UMOUNT_NOFOLLOW));
  KEXPECT_EQ(0l, sys_oldumount("/l"));
  KEXPECT_TRUE(mounted_at("/a") == s.root);
}

// A new mount takes the flag word's per-mount bits; the old marker is dropped; the same file
// system on its own root is refused.
KTEST_LATE(mount, new_mounts) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0xC0ED0000ul | MS_RDONLY | MS_NOSUID | MS_NOATIME, nullptr));
  struct vfsmount *m = mounted_at("/a");
  KASSERT_TRUE(m != s.root);
  KEXPECT_EQ(MNT_READONLY | MNT_NOSUID | MNT_NOATIME, m->mnt_flags & MNT_USER_SETTABLE_MASK);
  KEXPECT_TRUE(m->mnt_sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(0, strcmp("none", real_mount(m)->mnt_devname));
  KEXPECT_EQ(-EROFS, sys_mkdir("/a/x", 0755));
  // A second mount stacks on the first.
  KASSERT_EQ(0l, sys_mount("second", "/a", "ramfs", 0, nullptr));
  struct vfsmount *top = mounted_at("/a");
  KEXPECT_TRUE(top != m && real_mount(top)->mnt_parent == real_mount(m));
  KEXPECT_EQ(MNT_RELATIME, top->mnt_flags & MNT_USER_SETTABLE_MASK);
  KEXPECT_EQ(0l, sys_umount("/a", 0));
  KEXPECT_TRUE(mounted_at("/a") == m);
  KEXPECT_EQ(0l, sys_umount("/a", 0));
  KEXPECT_TRUE(mounted_at("/a") == s.root);
}

// Bind mounts show the same tree; unbindable mounts cannot be bound; a mount cannot move below
// itself; a move takes the mount away from its old place.
KTEST_LATE(mount, bind_and_move) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  static const char *const dirs[] = {"/a", "/b", "/c"};
  for (const char *d : dirs) KASSERT_EQ(0l, sys_mkdir(d, 0755));
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  KASSERT_EQ(0l, sys_mkdir("/a/sub", 0755));
  KASSERT_EQ(0, make_file("/a/f"));

  KASSERT_EQ(0l, sys_mount("/a", "/b", nullptr, MS_BIND, nullptr));
  struct vfsmount *a = mounted_at("/a"), *b = mounted_at("/b");
  KEXPECT_TRUE(a != b && a->mnt_sb == b->mnt_sb);
  KEXPECT_TRUE(exists("/b/f"));
  // A bind of a subdirectory shows only that part.
  KASSERT_EQ(0l, sys_mount("/a/sub", "/c", nullptr, MS_BIND, nullptr));
  KEXPECT_TRUE(!exists("/c/f"));
  KEXPECT_EQ(0l, sys_umount("/c", 0));

  // A bind of a file onto a directory.
  KEXPECT_EQ(-ENOTDIR, sys_mount("/a/f", "/c", nullptr, MS_BIND, nullptr));

  KASSERT_EQ(0l, sys_mount(nullptr, "/a", nullptr, MS_UNBINDABLE, nullptr));
  KEXPECT_TRUE(a->mnt_flags & MNT_UNBINDABLE);
  KEXPECT_EQ(-EINVAL, sys_mount("/a", "/c", nullptr, MS_BIND, nullptr));
  KEXPECT_EQ(-EINVAL, sys_mount("/a", "/c", nullptr, MS_BIND | MS_REC, nullptr));
  // MS_PRIVATE with a per-mount bit is still a propagation change.
  KEXPECT_EQ(0l, sys_mount(nullptr, "/a", nullptr, MS_PRIVATE | MS_NOSUID, nullptr));
  KEXPECT_TRUE(!(a->mnt_flags & (MNT_UNBINDABLE | MNT_NOSUID)));

  KEXPECT_EQ(-ELOOP, sys_mount("/a", "/a/sub", nullptr, MS_MOVE, nullptr));
  // The bind may move below /a (it is no ancestor of it), and on from there to /c.
  KEXPECT_EQ(0l, sys_mount("/b", "/a/sub", nullptr, MS_MOVE, nullptr));
  KEXPECT_EQ(0l, sys_mount("/a/sub", "/c", nullptr, MS_MOVE, nullptr));
  KEXPECT_TRUE(mounted_at("/c") == b && mounted_at("/b") == s.root);
  KEXPECT_TRUE(exists("/c/f") && !exists("/b/f"));

  // A recursive bind takes the mounts below along; a plain one does not.
  KASSERT_EQ(0l, sys_mount("none", "/a/sub", "ramfs", 0, nullptr));
  KASSERT_EQ(0, make_file("/a/sub/inner"));
  KEXPECT_EQ(0l, sys_mount("/a", "/b", nullptr, MS_BIND | MS_REC, nullptr));
  KEXPECT_TRUE(exists("/b/sub/inner"));
  KEXPECT_EQ(0l, sys_umount("/b", MNT_DETACH));
  KEXPECT_EQ(0l, sys_mount("/a", "/b", nullptr, MS_BIND, nullptr));
  KEXPECT_TRUE(exists("/b/sub") && !exists("/b/sub/inner"));
}

// MNT_EXPIRE: the first call marks, a second one with no use in between unmounts; any use clears
// the mark, and a mount in use is busy.
KTEST_LATE(mount, expire) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  KASSERT_EQ(0, make_file("/a/f"));

  KEXPECT_EQ(-EAGAIN, sys_umount("/a", MNT_EXPIRE));
  KEXPECT_EQ(0l, sys_umount("/a", MNT_EXPIRE));
  KEXPECT_TRUE(mounted_at("/a") == s.root);

  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  KASSERT_EQ(0, make_file("/a/f"));
  KEXPECT_EQ(-EAGAIN, sys_umount("/a", MNT_EXPIRE));
  long fd = sys_open("/a/f", O_RDONLY, 0);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(-EBUSY, sys_umount("/a", MNT_EXPIRE));
  KEXPECT_EQ(0, close_now(fd));
  // The open and close were a use: the mark is gone and the next call only marks again.
  KEXPECT_EQ(-EAGAIN, sys_umount("/a", MNT_EXPIRE));
  KEXPECT_EQ(0l, sys_umount("/a", MNT_EXPIRE));
  KEXPECT_TRUE(mounted_at("/a") == s.root);
  // The caller's root never expires.
  KEXPECT_EQ(-EINVAL, sys_umount("/", MNT_EXPIRE));
}

// A mount holding the working directory is busy; a lazy unmount detaches it at once, and what
// is open inside stays usable.
KTEST_LATE(mount, busy_and_lazy) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", 0, nullptr));
  KASSERT_EQ(0l, sys_mkdir("/a/d", 0755));
  KASSERT_EQ(0, make_file("/a/d/f"));
  struct super_block *sb = mounted_at("/a")->mnt_sb;
  int active = atomic_read(&sb->s_active);

  KASSERT_EQ(0l, sys_chdir("/a/d"));
  KEXPECT_EQ(-EBUSY, sys_umount("/a", 0));
  KEXPECT_EQ(-EBUSY, sys_umount("/a", MNT_FORCE));
  long fd = sys_open("/a/d", O_RDONLY | O_DIRECTORY, 0);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(0l, sys_umount("/a", MNT_DETACH));
  KEXPECT_TRUE(mounted_at("/a") == s.root);
  KEXPECT_TRUE(!exists("/a/d"));
  // Relative names still reach the detached tree, and the open directory still reads.
  KEXPECT_TRUE(exists("f"));
  char buf[256];
  long n = sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf));
  KEXPECT_TRUE(n > 0);
  KEXPECT_EQ(active, atomic_read(&sb->s_active));  // the file system lives on
  KEXPECT_EQ(0, close_now(fd));
  KEXPECT_EQ(0l, sys_chdir("/"));
}

// A per-mount remount (MS_BIND) changes only that mount's read-only state and per-mount flags;
// writers on the mount make it busy; a remount naming no access-time bit keeps the mount's.
KTEST_LATE(mount, remount_per_mount) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/a", 0755));
  KASSERT_EQ(0l, sys_mkdir("/b", 0755));
  KASSERT_EQ(0l, sys_mount("none", "/a", "ramfs", MS_NOATIME, nullptr));
  KASSERT_EQ(0l, sys_mount("/a", "/b", nullptr, MS_BIND, nullptr));
  struct vfsmount *b = mounted_at("/b");
  KEXPECT_EQ(MNT_NOATIME, b->mnt_flags & MNT_ATIME_MASK);

  KEXPECT_EQ(0l, sys_mount(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOEXEC, nullptr));
  KEXPECT_EQ(MNT_READONLY | MNT_NOEXEC | MNT_NOATIME, b->mnt_flags & MNT_USER_SETTABLE_MASK);
  KEXPECT_TRUE(!(b->mnt_sb->s_flags & MS_RDONLY));
  KEXPECT_EQ(-EROFS, sys_mkdir("/b/x", 0755));
  KEXPECT_EQ(0l, sys_mkdir("/a/x", 0755));

  KEXPECT_EQ(0l, sys_mount(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME, nullptr));
  KEXPECT_EQ(0, b->mnt_flags & (MNT_USER_SETTABLE_MASK));
  long fd = sys_open("/b/w", O_CREAT | O_WRONLY, 0644);
  KASSERT_TRUE(fd >= 0);
  KEXPECT_EQ(-EBUSY, sys_mount(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
  KEXPECT_TRUE(!(b->mnt_flags & MNT_READONLY));
  KEXPECT_EQ(0, close_now(fd));
  KEXPECT_EQ(0l, sys_mount(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
  KEXPECT_TRUE(b->mnt_flags & MNT_READONLY);

  // A flag locked on the mount cannot be dropped.
  b->mnt_flags |= MNT_LOCK_READONLY;
  KEXPECT_EQ(-EPERM, sys_mount(nullptr, "/b", nullptr, MS_REMOUNT | MS_BIND, nullptr));
  b->mnt_flags &= ~MNT_LOCK_READONLY;
  // Without CAP_SYS_ADMIN a super-block remount is refused.
  {
    unprivileged u(1000, 1000);
    KEXPECT_EQ(-EPERM, sys_mount(nullptr, "/a", nullptr, MS_REMOUNT, nullptr));
  }
}

// umount of the caller's root remounts its super block read-only instead of unmounting it.
// Needs the real do_remount_sb.
KTEST_LATE(mount, root_umount_remounts_readonly_needs_remount_sb) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KEXPECT_EQ(0l, sys_umount("/", 0));
  KEXPECT_TRUE(mounted_at("/") == s.root);
  KEXPECT_TRUE(s.root->mnt_sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(-EROFS, sys_mkdir("/x", 0755));
}

namespace {

// A thread whose root and working directory are `at` until told to report and exit.
struct bystander {
  struct completion ready, go, done;
  struct path at;
  struct path seen_root, seen_pwd;
  int err;
};

int bystander_fn(void *arg) {
  auto *b = static_cast<bystander *>(arg);
  b->err = unshare_fs_struct();
  if (!b->err) {
    set_fs_root(current->fs, &b->at);
    set_fs_pwd(current->fs, &b->at);
  }
  complete(&b->ready);
  wait_for_completion(&b->go);
  if (!b->err) {
    get_fs_root(current->fs, &b->seen_root);
    get_fs_pwd(current->fs, &b->seen_pwd);
    // Back to the common root before the references are dropped at exit.
    struct path top;
    get_fs_root(&init_fs, &top);
    set_fs_root(current->fs, &top);
    set_fs_pwd(current->fs, &top);
    path_put(&top);
  }
  complete(&b->done);
  return 0;
}

}  // namespace

// pivot_root: refused for a root mount without a parent and for put_old outside the new root;
// done inside a chroot on a mounted file system, the old root moves to put_old and every task
// whose root or working directory was the old root follows to the new one.
KTEST_LATE(mount, pivot_root) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/r", 0755));
  KASSERT_EQ(0l, sys_mkdir("/n", 0755));
  KASSERT_EQ(0l, sys_mount("none", "/n", "ramfs", 0, nullptr));
  KASSERT_EQ(0l, sys_mkdir("/n/old", 0755));
  // The sandbox's root is a namespace root: it has no parent.
  KEXPECT_EQ(-EINVAL, sys_pivot_root("/n", "/n/old"));

  KASSERT_EQ(0l, sys_mount("oldroot", "/r", "ramfs", 0, nullptr));
  struct vfsmount *r = mounted_at("/r");
  KASSERT_EQ(0l, sys_mkdir("/r/new", 0755));
  KASSERT_EQ(0l, sys_mkdir("/r/elsewhere", 0755));
  KASSERT_EQ(0l, sys_mount("other", "/r/elsewhere", "ramfs", 0, nullptr));
  KASSERT_EQ(0l, sys_chroot("/r"));
  KASSERT_EQ(0l, sys_chdir("/"));
  KASSERT_EQ(0l, sys_mount("newroot", "/new", "ramfs", 0, nullptr));
  struct vfsmount *n = mounted_at("/new");
  KASSERT_EQ(0l, sys_mkdir("/new/old", 0755));
  KASSERT_EQ(0, make_file("/new/marker"));

  // put_old on a mount of its own, outside the new root.
  KEXPECT_EQ(-EINVAL, sys_pivot_root("/new", "/elsewhere"));
  KEXPECT_EQ(-EBUSY, sys_pivot_root("/", "/new/old"));

  static bystander by;
  init_completion(&by.ready);
  init_completion(&by.go);
  init_completion(&by.done);
  by.at = {r, r->mnt_root};
  by.err = -1;
  struct task_struct *k = kthread_run(bystander_fn, &by, "pivot-bystander");
  KASSERT_TRUE(!IS_ERR(k));
  wait_for_completion(&by.ready);

  KEXPECT_EQ(0l, sys_pivot_root("/new", "/new/old"));
  complete(&by.go);
  wait_for_completion(&by.done);
  KEXPECT_EQ(0, by.err);
  KEXPECT_TRUE(by.seen_root.mnt == n && by.seen_root.dentry == n->mnt_root);
  KEXPECT_TRUE(by.seen_pwd.mnt == n && by.seen_pwd.dentry == n->mnt_root);
  path_put(&by.seen_root);
  path_put(&by.seen_pwd);
  // This task followed too: "/" is the new root, the old one is below it.
  KEXPECT_TRUE(exists("/marker"));
  KEXPECT_TRUE(exists("/old/elsewhere"));
  KEXPECT_TRUE(real_mount(r)->mnt_parent == real_mount(n));
  KEXPECT_TRUE(real_mount(n)->mnt_parent == real_mount(s.root));
  // The old root can go once its own child has gone and nothing uses it.
  KEXPECT_EQ(-EBUSY, sys_umount("/old", 0));
  KEXPECT_EQ(0l, sys_umount("/old/elsewhere", 0));
  KEXPECT_EQ(0l, sys_umount("/old", 0));
  KEXPECT_TRUE(!exists("/old/elsewhere"));
}

// A dentry going away takes what is mounted on it along, a stack of mounts as a whole; an open
// directory of the detached mounts still reads.
KTEST_LATE(mount, detach_mounts_of_removed_dentry) {
  mount_sandbox s;
  KASSERT_TRUE(s.ok);
  KASSERT_EQ(0l, sys_mkdir("/d", 0755));
  struct path place;
  KASSERT_EQ(0, kern_path("/d", 0, &place));
  KASSERT_EQ(0l, sys_mount("lower", "/d", "ramfs", 0, nullptr));
  KASSERT_EQ(0l, sys_mount("upper", "/d", "ramfs", 0, nullptr));
  KASSERT_EQ(0l, sys_mkdir("/d/in", 0755));
  long fd = sys_open("/d/in", O_RDONLY | O_DIRECTORY, 0);
  KASSERT_TRUE(fd >= 0);
  int event = (int)s.ns->event;

  __detach_mounts(place.dentry);
  KEXPECT_TRUE(mounted_at("/d") == s.root);
  KEXPECT_TRUE(!d_mountpoint(place.dentry));
  KEXPECT_TRUE(s.ns->event != (u64)event);
  KEXPECT_TRUE(s.ns->list.next == &real_mount(s.root)->mnt_list && s.ns->list.prev == s.ns->list.next);
  char buf[256];
  KEXPECT_TRUE(sys_getdents64((unsigned)fd, reinterpret_cast<struct getdents64_record *>(buf), sizeof(buf)) > 0);
  KEXPECT_EQ(0, close_now(fd));
  // Nothing mounted: nothing to do.
  __detach_mounts(place.dentry);
  path_put(&place);
}
