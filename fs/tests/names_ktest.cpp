// Creating, removing and renaming names through the calls, on a testfs tree that is the task's
// root: the error tables of the calls, the checks of the vfs_ operations, the locks of rename,
// "protected_hardlinks" and link bodies kept in the page cache.
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/syscalls.h>

#include "fs/namei_ops.h"
#include "fs/notify/standin_events.h"
#include "fs/standin_records.h"
#include "fs/tests/namei_fixture.h"
#include "user_mode.h"

using namespace namei_fixture;

namespace {

// The dentry a name leads to (not followed), or null; no reference is kept (the tree holds it).
struct dentry *at(const char *name) {
  struct path p;
  if (walk(name, 0, &p)) return nullptr;
  path_put(&p);
  return p.dentry;
}

struct call_case {
  const char *what;
  long (*call)();
  long err;
};

void run_cases(ktest_ctx *ctx, const call_case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    long got = cases[i].call();
    if (got != cases[i].err) printk("names: %s gave %ld, not %ld\n", cases[i].what, got, cases[i].err);
    KEXPECT_EQ(cases[i].err, got);
  }
}
// The task sees `ns` as its mount namespace while this lives.
struct in_namespace {
  struct nsproxy *own, mine;
  explicit in_namespace(struct mnt_namespace *ns) : own(current->nsproxy), mine(*own) {
    mine.mnt_ns = ns;
    task_lock(current);
    current->nsproxy = &mine;
    task_unlock(current);
  }
  ~in_namespace() {
    task_lock(current);
    current->nsproxy = own;
    task_unlock(current);
  }
  in_namespace(const in_namespace &) = delete;
};

#define CASE(expr, err) {#expr, [] { return (long)(expr); }, err}

}  // namespace

// Creation: trailing slashes, existing names, the mknod types and device encoding, the umask,
// and the order of the checks (an existing name before a read-only mount, a dead directory).
KTEST_LATE(names, create_calls) {
  tree t;
  KASSERT_TRUE(t.ok);
  KASSERT_TRUE(t.dir(nullptr, "d") && t.file(nullptr, "f") && t.dir(nullptr, "open", 0777));
  current->fs->umask = 022;
  static const call_case cases[] = {
      CASE(sys_mkdir("new/", 0777), 0),
      CASE(sys_mkdir("new", 0777), -EEXIST),
      CASE(sys_mkdir("f", 0777), -EEXIST),
      CASE(sys_mkdir("d/.", 0777), -EEXIST),
      CASE(sys_mkdir("/", 0777), -EEXIST),
      CASE(sys_mkdir("", 0777), -ENOENT),
      CASE(sys_mkdir("missing/x", 0777), -ENOENT),
      CASE(sys_mkdir("f/x", 0777), -ENOTDIR),
      CASE(sys_symlink("d", "s1/"), -ENOENT),
      CASE(sys_mknod("n1/", S_IFIFO | 0644, 0), -ENOENT),
      CASE(sys_link("f", "l1/"), -ENOENT),
      CASE(sys_symlink("", "s2"), -ENOENT),
      CASE(sys_symlink("d", "s3"), 0),
      CASE(sys_mknod("n2", S_IFDIR | 0755, 0), -EPERM),
      CASE(sys_mknod("n3", 0xe000 | 0644, 0), -EINVAL),
      CASE(sys_mknod("fifo", S_IFIFO | 0666, 0), 0),
      CASE(sys_mknod("plain", 0644, 0), 0),
      CASE(sys_mknodat(AT_FDCWD, "blk", S_IFBLK | 0600, 0x10082c), 0),
      CASE(sys_mknod("plain", 0644, 0), -EEXIST),
  };
  run_cases(ctx, cases, sizeof(cases) / sizeof(cases[0]));

  struct dentry *dir = at("new");
  KASSERT_TRUE(dir && dir->d_inode);
  KEXPECT_TRUE(S_ISDIR(dir->d_inode->i_mode));
  KEXPECT_EQ(0755, dir->d_inode->i_mode & 07777);  // the umask went
  struct dentry *plain = at("plain");
  KASSERT_TRUE(plain && plain->d_inode);
  KEXPECT_EQ(S_IFREG | 0644, plain->d_inode->i_mode);
  struct dentry *fifo = at("fifo");
  KASSERT_TRUE(fifo && fifo->d_inode);
  KEXPECT_EQ(S_IFIFO | 0644, fifo->d_inode->i_mode);
  // The user encoding: major in bits 8-19, minor in 0-7 and 20-31.
  struct dentry *blk = at("blk");
  KASSERT_TRUE(blk && blk->d_inode);
  KEXPECT_EQ(MKDEV(8, 300), blk->d_inode->i_rdev);
  // A file system with POSIX ACLs applies the umask itself.
  t.mnt->mnt_sb->s_flags |= MS_POSIXACL;
  KEXPECT_EQ(0, sys_mkdir("acl", 0777));
  t.mnt->mnt_sb->s_flags &= ~MS_POSIXACL;
  KEXPECT_EQ(0777, at("acl")->d_inode->i_mode & 07777);
  // The high bits of the mode word are not the caller's to set.
  KEXPECT_EQ(0, sys_mkdir("wide", 0x10000 | 0700));
  KEXPECT_EQ(S_IFDIR | 0700, at("wide")->d_inode->i_mode);

  // Unprivileged: devices need CAP_MKNOD, FIFOs do not; an invalid id cannot create anything.
  {
    as_user u(100, 100);
    KEXPECT_EQ(-EPERM, sys_mknod("open/c", S_IFCHR | 0600, 0x101));
    KEXPECT_EQ(-EPERM, sys_mknod("open/b", S_IFBLK | 0600, 0x101));
    KEXPECT_EQ(0, sys_mknod("open/p", S_IFIFO | 0600, 0));
    KEXPECT_EQ(-EACCES, sys_mknod("d/c", S_IFCHR | 0600, 0x101));  // permission comes first
  }
  {
    as_user u((u32)-1, 100, ~0u);
    KEXPECT_EQ(-EOVERFLOW, sys_mkdir("x", 0700));
  }

  // A taken name is reported before a read-only mount, and a free one gets EROFS.
  t.mnt->mnt_flags |= MNT_READONLY;
  KEXPECT_EQ(-EEXIST, sys_mkdir("d", 0700));
  KEXPECT_EQ(-EROFS, sys_mkdir("x", 0700));
  KEXPECT_EQ(-EROFS, sys_unlink("f"));
  t.mnt->mnt_flags &= ~MNT_READONLY;

  // Names made in a directory that was removed meanwhile: none.
  KEXPECT_EQ(0, sys_chdir("new"));
  KEXPECT_EQ(0, sys_rmdir("/new"));
  KEXPECT_EQ(-ENOENT, sys_mkdir("x", 0700));
  KEXPECT_EQ(-ENOENT, sys_mknod("y", S_IFIFO | 0600, 0));
  KEXPECT_EQ(0, sys_chdir("/"));
}

// Each creation sends one create event on the directory, mkdir's with the directory bit.
KTEST_LATE(names, create_events) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct inode *root = t.mnt->mnt_root->d_inode;
  static const struct {
    long (*call)();
    u32 mask;
  } cases[] = {
      {[] { return sys_mkdir("d", 0700); }, 0x40000100},
      {[] { return sys_mknod("f", S_IFREG | 0600, 0); }, 0x100},
      {[] { return sys_symlink("f", "s"); }, 0x100},
  };
  for (const auto &c : cases) {
    unsigned long before = fsnotify_standin_count();
    KEXPECT_EQ(0, c.call());
    KEXPECT_EQ(before + 1, fsnotify_standin_count());
    struct fsnotify_standin_event e = fsnotify_standin_event(0);
    KEXPECT_TRUE(e.inode == root);
    KEXPECT_EQ(c.mask, e.mask);
  }
  // A link changes the source's link count (attribute change), then creates a name.
  KEXPECT_EQ(0, sys_link("f", "g"));
  KEXPECT_EQ(0x100u, fsnotify_standin_event(0).mask);
  KEXPECT_EQ(0x4u, fsnotify_standin_event(1).mask);
  KEXPECT_TRUE(fsnotify_standin_event(1).inode == at("f")->d_inode);
}

// Removal: the rows of rmdir, unlink and unlinkat, the sticky rule, protected inodes and mount
// points.
KTEST_LATE(names, remove_calls) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(d && t.dir(d, "sub") && t.file(nullptr, "f") && t.dir(nullptr, "e"));
  static const call_case cases[] = {
      CASE(sys_rmdir("d/."), -EINVAL),
      CASE(sys_rmdir("d/.."), -ENOTEMPTY),
      CASE(sys_rmdir("/"), -EBUSY),
      CASE(sys_rmdir("d"), -ENOTEMPTY),
      CASE(sys_rmdir("f"), -ENOTDIR),
      CASE(sys_rmdir("missing"), -ENOENT),
      CASE(sys_unlink("d/."), -EISDIR),
      CASE(sys_unlink("d/.."), -EISDIR),
      CASE(sys_unlink("f/"), -ENOTDIR),
      CASE(sys_unlink("d"), -EISDIR),
      CASE(sys_unlink("d/"), -EISDIR),
      CASE(sys_unlink("missing/"), -ENOENT),
      CASE(sys_unlink("missing"), -ENOENT),
      CASE(sys_unlink(""), -ENOENT),
      CASE(sys_unlinkat(AT_FDCWD, "e", 0x100), -EINVAL),
      CASE(sys_unlinkat(AT_FDCWD, "e", AT_REMOVEDIR), 0),
      CASE(sys_unlinkat(AT_FDCWD, "d/sub/", AT_REMOVEDIR), 0),
      CASE(sys_rmdir("e"), -ENOENT),
  };
  run_cases(ctx, cases, sizeof(cases) / sizeof(cases[0]));

  // A removed file keeps its inode for whoever holds it, with no link left and no name.
  struct dentry *f = dget(at("f"));
  struct inode *inode = f->d_inode;
  ihold(inode);
  KEXPECT_EQ(0, sys_unlinkat(AT_FDCWD, "f", 0));
  KEXPECT_EQ(0u, inode->i_nlink);
  KEXPECT_TRUE(at("f") == nullptr);
  KEXPECT_TRUE(f->d_flags & DF_CANT_MOUNT);
  iput(inode);
  dput(f);
  // A removed directory is dead.
  struct dentry *sub = t.dir(d, "gone");
  KASSERT_TRUE(sub);
  struct inode *subi = sub->d_inode;
  ihold(subi);
  KEXPECT_EQ(0, sys_rmdir("d/gone"));
  KEXPECT_TRUE(subi->i_flags & S_DEAD);
  iput(subi);
}

KTEST_LATE(names, remove_checks) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *tmp = t.dir(nullptr, "tmp", 01777);
  struct dentry *open_dir = t.dir(nullptr, "open", 0777);
  KASSERT_TRUE(tmp && open_dir);
  struct dentry *theirs = t.file(tmp, "theirs"), *mine = t.file(tmp, "mine"), *plain = t.file(open_dir, "plain");
  struct dentry *imm = t.file(nullptr, "imm"), *app = t.dir(nullptr, "app");
  KASSERT_TRUE(theirs && mine && plain && imm && app && t.file(app, "x"));
  theirs->d_inode->i_uid.val = 200;
  mine->d_inode->i_uid.val = 100;
  plain->d_inode->i_uid.val = 200;
  imm->d_inode->i_flags |= S_IMMUTABLE;
  app->d_inode->i_flags |= S_APPEND;
  {
    as_user u(100, 100);
    KEXPECT_EQ(-EPERM, sys_unlink("tmp/theirs"));  // sticky: neither the file's nor the directory's owner
    KEXPECT_EQ(0, sys_unlink("tmp/mine"));
    KEXPECT_EQ(0, sys_unlink("open/plain"));  // not sticky: write access to the directory is enough
  }
  KEXPECT_EQ(-EPERM, sys_unlink("imm"));
  KEXPECT_EQ(-EPERM, sys_unlink("app/x"));
  KEXPECT_EQ(-EPERM, sys_rename("imm", "other"));
  imm->d_inode->i_flags &= ~S_IMMUTABLE;
  app->d_inode->i_flags &= ~S_APPEND;
  // An owner that maps to nothing makes the name unremovable.
  imm->d_inode->i_gid.val = (u32)-1;
  KEXPECT_EQ(-EPERM, sys_unlink("imm"));
  imm->d_inode->i_gid.val = 0;
  KEXPECT_EQ(0, sys_unlink("imm"));
}

// A mount point in the caller's namespace cannot be removed or renamed over.
KTEST_LATE(names, mount_points) {
  tree t(true);
  KASSERT_TRUE(t.ok);
  in_namespace ns(t.ns);
  struct dentry *mp = t.dir(nullptr, "mp");
  KASSERT_TRUE(mp && t.dir(nullptr, "other") && t.file(nullptr, "f") && t.file(nullptr, "fmp"));
  struct vfsmount *child = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR(child));
  KASSERT_EQ(0, attach(child, t.mnt, mp));
  KEXPECT_EQ(-EBUSY, sys_rmdir("mp"));
  KEXPECT_EQ(-EBUSY, sys_rename("other", "mp"));
  KEXPECT_EQ(-EBUSY, sys_rename("mp", "moved"));
  struct vfsmount *child2 = testfs_mount(nullptr);
  KASSERT_TRUE(!IS_ERR(child2));
  KASSERT_EQ(0, attach(child2, t.mnt, at("fmp")));
  KEXPECT_EQ(-EBUSY, sys_unlink("fmp"));
  // Names on the two sides of a mount are on different mounts.
  KEXPECT_EQ(-EXDEV, sys_link("f", "mp/f"));
  KEXPECT_EQ(-EXDEV, sys_rename("f", "mp/f"));
  detach(child2);
  detach(child);
  KEXPECT_EQ(0, sys_rmdir("mp"));
}

// Renames: the rows of renameat2's checks, a rename onto another name of the same file, the
// exchange and whiteout forms and what moves in the cache.
KTEST_LATE(names, rename_calls) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *a = t.dir(nullptr, "a");
  KASSERT_TRUE(a && t.dir(a, "b") && t.file(nullptr, "f") && t.file(nullptr, "g") && t.dir(nullptr, "x"));
  KASSERT_TRUE(t.dir(nullptr, "empty") && t.file(a, "af"));
  KASSERT_EQ(0, sys_link("f", "f2"));
  static const call_case cases[] = {
      CASE(sys_rename("a", "a/b/c"), -EINVAL),
      CASE(sys_rename("a", "a/new"), -EINVAL),
      CASE(sys_rename("a/b", "a"), -ENOTEMPTY),
      CASE(sys_renameat2(AT_FDCWD, "a/b", AT_FDCWD, "a", RENAME_EXCHANGE), -EINVAL),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "x/.", RENAME_NOREPLACE), -EEXIST),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "x/..", RENAME_NOREPLACE), -EEXIST),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "x/.", 0), -EBUSY),
      CASE(sys_rename("x/.", "y"), -EBUSY),
      CASE(sys_rename("/", "y"), -EBUSY),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", RENAME_NOREPLACE), -EEXIST),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", 8), -EINVAL),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", RENAME_EXCHANGE | RENAME_NOREPLACE), -EINVAL),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", RENAME_EXCHANGE | RENAME_WHITEOUT), -EINVAL),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "none", RENAME_EXCHANGE), -ENOENT),
      CASE(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g/", RENAME_EXCHANGE), -ENOTDIR),
      CASE(sys_rename("f/", "h"), -ENOTDIR),
      CASE(sys_rename("f", "h/"), -ENOTDIR),
      CASE(sys_rename("missing", "h"), -ENOENT),
      CASE(sys_rename("f", "x"), -EISDIR),
      CASE(sys_rename("x", "f"), -ENOTDIR),
      CASE(sys_rename("empty", "a"), -ENOTEMPTY),
      CASE(sys_rename("f", "missing/h"), -ENOENT),
      CASE(sys_rename("x", "x2/"), 0),
  };
  run_cases(ctx, cases, sizeof(cases) / sizeof(cases[0]));

  // Onto another name of the same file: success, and both names stay.
  struct dentry *f = at("f"), *f2 = at("f2");
  KASSERT_TRUE(f && f2);
  KEXPECT_EQ(0, sys_rename("f", "f2"));
  KEXPECT_TRUE(at("f") == f && at("f2") == f2);
  KEXPECT_EQ(2u, f->d_inode->i_nlink);

  // A plain move: the dentry takes the new name and place; the replaced file loses its name.
  struct inode *g = at("g")->d_inode;
  ihold(g);
  KEXPECT_EQ(0, sys_rename("f", "a/g"));
  KEXPECT_TRUE(at("a/g") == f && at("f") == nullptr);
  KEXPECT_EQ(0, sys_rename("f2", "g"));
  KEXPECT_EQ(0u, g->i_nlink);
  iput(g);
  // A directory moving to another parent takes its ".." count along.
  struct inode *root = t.mnt->mnt_root->d_inode;
  unsigned root_links = root->i_nlink, a_links = a->d_inode->i_nlink;
  KEXPECT_EQ(0, sys_rename("empty", "a/empty"));
  KEXPECT_EQ(root_links - 1, root->i_nlink);
  KEXPECT_EQ(a_links + 1, a->d_inode->i_nlink);
  // Over an empty directory: the replaced one is dead.
  KASSERT_TRUE(t.dir(nullptr, "victim"));
  struct inode *victim = at("victim")->d_inode;
  ihold(victim);
  KEXPECT_EQ(0, sys_rename("a/empty", "victim"));
  KEXPECT_TRUE(victim->i_flags & S_DEAD);
  iput(victim);
}

// A table that fills both rename slots is a fault of its file system: rename2 is used.
namespace {
int old_rename_calls;
int old_rename(struct inode *, struct dentry *, struct inode *, struct dentry *) {
  old_rename_calls++;
  return -EIO;
}
struct inode_operations both_slots_iops;
}  // namespace

KTEST_LATE(names, rename_both_slots) {
  tree t;
  KASSERT_TRUE(t.ok && t.file(nullptr, "f"));
  struct inode *root = t.mnt->mnt_root->d_inode;
  const struct inode_operations *real = root->i_op;
  both_slots_iops = *real;
  both_slots_iops.rename = old_rename;
  root->i_op = &both_slots_iops;
  old_rename_calls = 0;
  KEXPECT_EQ(0, sys_rename("f", "g"));
  KEXPECT_EQ(0, old_rename_calls);
  root->i_op = real;
  KEXPECT_TRUE(at("g") && !at("f"));
}

KTEST_LATE(names, rename_exchange_whiteout) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(d && t.file(nullptr, "f") && t.file(d, "inner"));
  struct dentry *f = at("f");
  struct inode *root = t.mnt->mnt_root->d_inode;
  unsigned root_links = root->i_nlink, d_links = d->d_inode->i_nlink;
  // A file and a directory trade places, and so do the link counts their ".." makes.
  KEXPECT_EQ(0, sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "d/inner", RENAME_EXCHANGE));
  KEXPECT_TRUE(at("d/inner") == f);
  KEXPECT_TRUE(S_ISREG(at("f")->d_inode->i_mode));
  KEXPECT_EQ(-ENOTDIR, sys_rmdir("d/inner"));
  KEXPECT_EQ(0, sys_mkdir("sub", 0700));
  root_links = root->i_nlink;
  KEXPECT_EQ(0, sys_renameat2(AT_FDCWD, "sub", AT_FDCWD, "d/inner", RENAME_EXCHANGE));
  KEXPECT_EQ(root_links - 1, root->i_nlink);
  KEXPECT_EQ(d_links + 1, d->d_inode->i_nlink);
  KEXPECT_TRUE(S_ISDIR(at("d/inner")->d_inode->i_mode) && S_ISREG(at("sub")->d_inode->i_mode));

  // A whiteout stays behind at the old name; only a holder of CAP_MKNOD may ask for one.
  {
    as_user u(0, 0, ~0u & ~(1u << 27));
    KEXPECT_EQ(-EPERM, sys_renameat2(AT_FDCWD, "sub", AT_FDCWD, "w", RENAME_WHITEOUT));
  }
  KEXPECT_EQ(0, sys_renameat2(AT_FDCWD, "sub", AT_FDCWD, "w", RENAME_WHITEOUT));
  struct dentry *wh = at("sub");
  KASSERT_TRUE(wh && wh->d_inode);
  KEXPECT_EQ(S_IFCHR, wh->d_inode->i_mode & S_IFMT);
  KEXPECT_EQ(0u, wh->d_inode->i_rdev);
  KEXPECT_TRUE(S_ISREG(at("w")->d_inode->i_mode));

  // vfs_whiteout on its own: the creation check first, then a device numbered 0.
  struct path dir;
  struct dentry *n = kern_path_create(AT_FDCWD, "wo", &dir, 0);
  KASSERT_TRUE(!IS_ERR(n));
  KEXPECT_EQ(-EEXIST, vfs_whiteout(dir.dentry->d_inode, wh));
  KEXPECT_EQ(0, vfs_whiteout(dir.dentry->d_inode, n));
  KEXPECT_TRUE(n->d_inode && n->d_inode->i_mode == S_IFCHR && n->d_inode->i_rdev == 0);
  done_path_create(&dir, n);
}

// The events of a rename: moved-from on the old directory (with the same-directory bit when it
// is one), moved-to on the new one, the replaced file's link count, and move-self.
KTEST_LATE(names, rename_events) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.dir(nullptr, "d");
  KASSERT_TRUE(d && t.file(nullptr, "f") && t.file(nullptr, "g") && t.dir(nullptr, "e"));
  struct inode *root = t.mnt->mnt_root->d_inode, *fi = at("f")->d_inode, *gi = at("g")->d_inode;
  struct dentry *g = dget(at("g"));  // the end of the replaced name is not the rename's event
  unsigned long before = fsnotify_standin_count();
  KEXPECT_EQ(0, sys_rename("f", "g"));
  KEXPECT_EQ(before + 4, fsnotify_standin_count());
  static const u32 same_dir[] = {0x800, 0x4, 0x08000080, 0x18000040};
  struct inode *told[] = {fi, gi, root, root};
  for (unsigned i = 0; i < 4; i++) {
    KEXPECT_EQ(same_dir[i], fsnotify_standin_event(i).mask);
    KEXPECT_TRUE(fsnotify_standin_event(i).inode == told[i]);
  }
  dput(g);
  before = fsnotify_standin_count();
  KEXPECT_EQ(0, sys_rename("e", "d/e"));
  KEXPECT_EQ(before + 3, fsnotify_standin_count());
  KEXPECT_EQ(0x48000080u, fsnotify_standin_event(1).mask);
  KEXPECT_TRUE(fsnotify_standin_event(1).inode == d->d_inode);
  KEXPECT_EQ(0x48000040u, fsnotify_standin_event(2).mask);
  KEXPECT_TRUE(fsnotify_standin_event(2).inode == root);
}

// lock_rename: the trap it returns and the locks it leaves.
KTEST_LATE(names, lock_rename) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *a = t.dir(nullptr, "a");
  struct dentry *b = a ? t.dir(a, "b") : nullptr;
  struct dentry *c = b ? t.dir(b, "c") : nullptr;
  struct dentry *other = t.dir(nullptr, "other");
  KASSERT_TRUE(c && other);
  struct mutex *rename_mutex = &a->d_sb->s_vfs_rename_mutex;
  static const struct {
    int p1, p2, trap;  // indexes into dirs; -1: null
  } cases[] = {{0, 0, -1}, {2, 0, 1}, {0, 2, 1}, {1, 2, 2}, {2, 3, -1}, {3, 1, -1}};
  struct dentry *dirs[] = {a, b, c, other};
  for (const auto &cs : cases) {
    struct dentry *trap = lock_rename(dirs[cs.p1], dirs[cs.p2]);
    KEXPECT_TRUE(trap == (cs.trap < 0 ? nullptr : dirs[cs.trap]));
    KEXPECT_TRUE(rwsem_is_locked(&dirs[cs.p1]->d_inode->i_rwsem) && rwsem_is_locked(&dirs[cs.p2]->d_inode->i_rwsem));
    KEXPECT_EQ(cs.p1 != cs.p2, mutex_is_locked(rename_mutex));
    unlock_rename(dirs[cs.p1], dirs[cs.p2]);
    KEXPECT_TRUE(!rwsem_is_locked(&dirs[cs.p1]->d_inode->i_rwsem) && !rwsem_is_locked(&dirs[cs.p2]->d_inode->i_rwsem));
    KEXPECT_TRUE(!mutex_is_locked(rename_mutex));
  }
}

// Hard links: the call's rows, link counts, a file whose last name went, the linkable bit and
// the super block's link limit.
KTEST_LATE(names, link_calls) {
  tree t;
  KASSERT_TRUE(t.ok);
  KASSERT_TRUE(t.dir(nullptr, "d") && t.file(nullptr, "f"));
  KASSERT_EQ(0, sys_symlink("f", "s"));
  static const call_case cases[] = {
      CASE(sys_link("f", "g"), 0),
      CASE(sys_link("f", "g"), -EEXIST),
      CASE(sys_link("d", "d2"), -EPERM),
      CASE(sys_link("missing", "h"), -ENOENT),
      CASE(sys_link("f", "missing/h"), -ENOENT),
      CASE(sys_linkat(AT_FDCWD, "f", AT_FDCWD, "h", 0x100), -EINVAL),
      CASE(sys_linkat(AT_FDCWD, "s", AT_FDCWD, "s_nofollow", 0), 0),
      CASE(sys_linkat(AT_FDCWD, "s", AT_FDCWD, "s_follow", AT_SYMLINK_FOLLOW), 0),
  };
  run_cases(ctx, cases, sizeof(cases) / sizeof(cases[0]));
  struct inode *fi = at("f")->d_inode;
  KEXPECT_TRUE(at("g")->d_inode == fi && at("s_follow")->d_inode == fi);
  KEXPECT_TRUE(S_ISLNK(at("s_nofollow")->d_inode->i_mode));
  KEXPECT_EQ(3u, fi->i_nlink);
  {
    // Naming a descriptor's file needs CAP_DAC_READ_SEARCH; without it the empty name is missing.
    as_user u(100, 100);
    KEXPECT_EQ(-ENOENT, sys_linkat(AT_FDCWD, "", AT_FDCWD, "h", AT_EMPTY_PATH));
  }

  // The limit of links per inode, and of subdirectories (their ".." entries).
  KASSERT_EQ(0, sys_mkdir("e", 0700));
  struct super_block *sb = t.mnt->mnt_sb;
  sb->s_max_links = fi->i_nlink;
  KEXPECT_EQ(-EMLINK, sys_link("f", "h"));
  sb->s_max_links = t.mnt->mnt_root->d_inode->i_nlink;
  KEXPECT_EQ(-EMLINK, sys_mkdir("new", 0700));
  KEXPECT_EQ(0, sys_rename("d", "d/../x"));  // the same parent: no new link
  sb->s_max_links = 2;                          // e's "." and its name
  KEXPECT_EQ(-EMLINK, sys_rename("x", "e/x"));
  KEXPECT_EQ(0, sys_rename("g", "e/g"));  // a file adds no ".."
  sb->s_max_links = 0;

  // No name left: only a linkable temporary file may get one, and then loses the bit.
  struct dentry *tmp = t.file(nullptr, "tmp");
  KASSERT_TRUE(tmp);
  dget(tmp);
  KEXPECT_EQ(0, sys_unlink("tmp"));
  struct inode *root = t.mnt->mnt_root->d_inode;
  struct path dir = t.root();
  for (int linkable = 0; linkable < 2; linkable++) {
    if (linkable) tmp->d_inode->i_state |= IST_LINKABLE;
    struct dentry *n = kern_path_create(AT_FDCWD, "named", &dir, 0);
    KASSERT_TRUE(!IS_ERR(n));
    KEXPECT_EQ(linkable ? 0 : -ENOENT, vfs_link(tmp, root, n, nullptr));
    done_path_create(&dir, n);
  }
  KEXPECT_TRUE(!(tmp->d_inode->i_state & IST_LINKABLE));
  KEXPECT_TRUE(at("named") && at("named")->d_inode == tmp->d_inode);
  dput(tmp);
}

// "protected_hardlinks": with 1 only the owner, CAP_FOWNER or a safe source may be linked; the
// setting takes only 0 and 1.
KTEST_LATE(names, protected_hardlinks) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *tmp = t.dir(nullptr, "tmp", 01777);
  KASSERT_TRUE(tmp);
  static const struct {
    const char *name;
    umode_t mode;
  } files[] = {{"suid", 04755}, {"sgid_x", 02775}, {"sgid", 02666}, {"rw", 0666}, {"ro", 0644}};
  for (const auto &f : files) {
    struct dentry *d = t.file(tmp, f.name, f.mode);
    KASSERT_TRUE(d);
    d->d_inode->i_uid.val = 200;
    d->d_inode->i_gid.val = 200;
  }
  KASSERT_TRUE(t.file(tmp, "own"));
  at("tmp/own")->d_inode->i_uid.val = 100;
  KEXPECT_EQ(0, sysctl_protected_hardlinks);  // off unless asked for
  static const struct {
    int setting;
    const char *from, *to;
    unsigned caps;
    long err;
  } cases[] = {
      {1, "tmp/suid", "tmp/l1", 0, -EPERM},       {1, "tmp/sgid_x", "tmp/l2", 0, -EPERM},
      {1, "tmp/sgid", "tmp/l3", 0, 0},            {1, "tmp/rw", "tmp/l4", 0, 0},
      {1, "tmp/ro", "tmp/l5", 0, -EPERM},         {1, "tmp/own", "tmp/l6", 0, 0},
      {1, "tmp/suid", "tmp/l7", 1u << CAP_FOWNER, 0}, {0, "tmp/suid", "tmp/l8", 0, 0},
  };
  for (const auto &c : cases) {
    sysctl_protected_hardlinks = c.setting;
    as_user u(100, 100, c.caps);
    long got = sys_link(c.from, c.to);
    if (got != c.err) printk("names: link %s with %d gave %ld\n", c.from, c.setting, got);
    KEXPECT_EQ(c.err, got);
  }
  sysctl_protected_hardlinks = 0;

  // The handler of /proc/sys/fs/protected_hardlinks.
  static const struct {
    const char *text;
    int err, value;
  } writes[] = {{"1\n", 0, 1}, {"2\n", -EINVAL, 1}, {"-1\n", -EINVAL, 1}, {"0\n", 0, 0}};
  struct ctl_table *table = protected_hardlinks_sysctl;
  KEXPECT_EQ(0600, table->mode);
  for (const auto &w : writes) {
    char buf[8];
    strcpy(buf, w.text);
    size_t len = strlen(buf);
    loff_t pos = 0;
    KEXPECT_EQ(w.err, table->proc_handler(table, 1, buf, &len, &pos));
    KEXPECT_EQ(w.value, sysctl_protected_hardlinks);
  }
  sysctl_protected_hardlinks = 0;
}

// Link bodies in the page cache: stored without the terminator, read back whole or cut short
// without one, and only from the cache in the lock-free walk.
namespace {
const struct inode_operations page_link_iops = {
    .get_link = page_get_link,
    .readlink = page_readlink,
};
}  // namespace

KTEST_LATE(names, page_link_bodies) {
  tree t;
  KASSERT_TRUE(t.ok);
  // A regular testfs file has the page-cache operations a link body needs.
  struct dentry *d = t.file(nullptr, "body");
  KASSERT_TRUE(d);
  struct inode *inode = d->d_inode;
  KASSERT_EQ(0, page_symlink(inode, "target/path", 12));
  KEXPECT_EQ(11, i_size_read(inode));

  struct delayed_call done = {};
  const char *body = page_get_link(d, inode, &done);
  KASSERT_TRUE(!IS_ERR(body));
  KEXPECT_EQ(0, strcmp(body, "target/path"));
  do_delayed_call(&done);
  // Lock-free: the cached page serves; without it the walk has to come back with references.
  body = page_get_link(nullptr, inode, &done);
  KEXPECT_TRUE(!IS_ERR(body) && !strcmp(body, "target/path"));
  do_delayed_call(&done);

  char buf[16];
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(11, page_readlink(d, buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, "target/pathx", 12));  // no terminator written
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(3, page_readlink(d, buf, 3));
  KEXPECT_EQ(0, memcmp(buf, "tarx", 4));
  KEXPECT_EQ(-ENOENT, readlink_copy(buf, 3, ERR_PTR(-ENOENT)));

  // Through an inode's operations: generic_readlink finds the body by get_link.
  const struct inode_operations *saved = inode->i_op;
  inode->i_op = &page_link_iops;
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(6, generic_readlink(d, buf, 6));
  KEXPECT_EQ(0, memcmp(buf, "targetx", 7));
  inode->i_op = saved;
  // An inline body (testfs links keep theirs in i_link).
  KASSERT_EQ(0, sys_symlink("inline", "s"));
  KEXPECT_EQ(6, generic_readlink(at("s"), buf, sizeof(buf)));

  truncate_inode_pages(inode->i_mapping, 0);
  KEXPECT_EQ(-ECHILD, PTR_ERR(page_get_link(nullptr, inode, &done)));
}

// A stale answer from the file system: the call is made once more, revalidating the walk, and
// a second stale answer is the caller's.
namespace {
const struct inode_operations *stale_real;
int stale_left, stale_calls;
bool stale() {
  stale_calls++;
  return stale_left-- > 0;
}
int stale_create(struct inode *d, struct dentry *n, umode_t m, bool e) {
  return stale() ? -ESTALE : stale_real->create(d, n, m, e);
}
int stale_link(struct dentry *o, struct inode *d, struct dentry *n) {
  return stale() ? -ESTALE : stale_real->link(o, d, n);
}
int stale_unlink(struct inode *d, struct dentry *n) { return stale() ? -ESTALE : stale_real->unlink(d, n); }
int stale_symlink(struct inode *d, struct dentry *n, const char *s) {
  return stale() ? -ESTALE : stale_real->symlink(d, n, s);
}
int stale_mkdir(struct inode *d, struct dentry *n, umode_t m) { return stale() ? -ESTALE : stale_real->mkdir(d, n, m); }
int stale_rmdir(struct inode *d, struct dentry *n) { return stale() ? -ESTALE : stale_real->rmdir(d, n); }
int stale_mknod(struct inode *d, struct dentry *n, umode_t m, dev_t v) {
  return stale() ? -ESTALE : stale_real->mknod(d, n, m, v);
}
int stale_rename2(struct inode *od, struct dentry *o, struct inode *nd, struct dentry *n, unsigned f) {
  return stale() ? -ESTALE : stale_real->rename2(od, o, nd, n, f);
}
struct inode_operations stale_iops;
}  // namespace

KTEST_LATE(names, stale_retry) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct inode *root = t.mnt->mnt_root->d_inode;
  stale_real = root->i_op;
  stale_iops = *stale_real;
  stale_iops.create = stale_create;
  stale_iops.link = stale_link;
  stale_iops.unlink = stale_unlink;
  stale_iops.symlink = stale_symlink;
  stale_iops.mkdir = stale_mkdir;
  stale_iops.rmdir = stale_rmdir;
  stale_iops.mknod = stale_mknod;
  stale_iops.rename2 = stale_rename2;
  static const struct {
    const char *what;
    long (*call)();
  } calls[] = {
      {"mknod", [] { return sys_mknod("f", S_IFREG | 0600, 0); }},
      {"mknod fifo", [] { return sys_mknod("p", S_IFIFO | 0600, 0); }},
      {"mkdir", [] { return sys_mkdir("d", 0700); }},
      {"symlink", [] { return sys_symlink("f", "s"); }},
      {"link", [] { return sys_link("f", "g"); }},
      {"rename", [] { return sys_rename("g", "h"); }},
      {"unlink", [] { return sys_unlink("h"); }},
      {"rmdir", [] { return sys_rmdir("d"); }},
  };
  root->i_op = &stale_iops;
  for (const auto &c : calls) {
    // Stale every time: two tries, then the error.
    stale_left = 100;
    stale_calls = 0;
    long got = c.call();
    KEXPECT_EQ((long)-ESTALE, got);
    KEXPECT_EQ(2, stale_calls);
    // Stale once: the second try succeeds.
    stale_left = 1;
    stale_calls = 0;
    got = c.call();
    if (got) printk("names: %s after a stale answer gave %ld\n", c.what, got);
    KEXPECT_EQ(0l, got);
    KEXPECT_EQ(2, stale_calls);
  }
  root->i_op = stale_real;
}

// A delegation found by unlink, link or rename: the call drops its locks, waits for the break
// and starts again, and the reference it held on the inode meanwhile is dropped.
KTEST_LATE(names, delegation_breaks) {
  tree t;
  KASSERT_TRUE(t.ok);
  static char fake_lock_context;
  static const struct {
    const char *what;
    long (*call)();
    int new_refs;  // references the call leaves on the inode (the new name's); -1: not checked
  } cases[] = {
      {"unlink", [] { return sys_unlink("f"); }, -1},
      {"link", [] { return sys_link("f", "g"); }, 1},
      {"rename", [] { return sys_rename("f", "h"); }, 0},
  };
  for (const auto &c : cases) {
    if (!at("f")) KASSERT_TRUE(t.file(nullptr, "f"));
    struct inode *inode = at("f")->d_inode;
    ihold(inode);
    int refs = atomic_read(&inode->i_count);
    inode->i_flctx = reinterpret_cast<struct file_lock_context *>(&fake_lock_context);
    break_lease_standin = {1, 0, 0};
    long got = c.call();
    inode->i_flctx = nullptr;
    if (got) printk("names: %s with a delegation gave %ld\n", c.what, got);
    KEXPECT_EQ(0l, got);
    KEXPECT_EQ(2ul, break_lease_standin.nonblocking_calls);  // refused, then granted after the wait
    KEXPECT_EQ(1ul, break_lease_standin.waits);
    if (c.new_refs >= 0) KEXPECT_EQ(refs + c.new_refs, atomic_read(&inode->i_count));
    iput(inode);
  }
  KEXPECT_TRUE(at("g") && at("h") && !at("f"));
}

// Every name call through the system-call entry from user mode, by number, with the names in
// the program's own words. Each result (v0: 0 or a positive errno) lands in the data page.
#define NAME_ARG(reg, label) "\taddiu $" #reg ", $16, " #label "f - 1b\n"
#define NAME_CALL(nr, slot) "\tli $2, " #nr "\n\tsyscall\n\tsw $2, " #slot "*4($17)\n"
USER_SNIPPET(namesnip, calls,
             "\tbal 1f\n\tnop\n1:\tmove $16, $31\n"
             "\tlui $17, 0x40\n\tori $17, $17, 0x1000\n"
             NAME_ARG(4, 2) "\tli $5, 0x1ed\n" NAME_CALL(4039, 0)
             "\tli $4, -100\n" NAME_ARG(5, 3) "\tli $6, 0x1ed\n" NAME_CALL(4289, 1)
             NAME_ARG(4, 4) "\tli $5, 0x11a4\n\tli $6, 0\n" NAME_CALL(4014, 2)
             "\tli $4, -100\n" NAME_ARG(5, 5) "\tli $6, 0x11a4\n\tli $7, 0\n" NAME_CALL(4290, 3)
             NAME_ARG(4, 4) NAME_ARG(5, 6) NAME_CALL(4083, 4)
             NAME_ARG(4, 4) "\tli $5, -100\n" NAME_ARG(6, 7) NAME_CALL(4297, 5)
             NAME_ARG(4, 4) NAME_ARG(5, 8) NAME_CALL(4009, 6)
             "\tsw $0, 16($29)\n\tli $4, -100\n" NAME_ARG(5, 4) "\tli $6, -100\n" NAME_ARG(7, 9) NAME_CALL(4296, 7)
             NAME_ARG(4, 8) NAME_ARG(5, 10) NAME_CALL(4038, 8)
             "\tli $4, -100\n" NAME_ARG(5, 10) "\tli $6, -100\n" NAME_ARG(7, 11) NAME_CALL(4295, 9)
             "\tli $8, 1\n\tsw $8, 16($29)\n\tli $4, -100\n" NAME_ARG(5, 11) "\tli $6, -100\n" NAME_ARG(7, 9)
             NAME_CALL(4351, 10) "\tsw $7, 15*4($17)\n"
             NAME_ARG(4, 11) NAME_CALL(4010, 11)
             "\tli $4, -100\n" NAME_ARG(5, 3) "\tli $6, 0x200\n" NAME_CALL(4294, 12)
             NAME_ARG(4, 2) NAME_CALL(4040, 13)
             NAME_ARG(4, 2) NAME_CALL(4040, 14)
             "\tli $2, 0x7E57\n\tsyscall\n"
             "2:\t.asciiz \"ud\"\n3:\t.asciiz \"ud/x\"\n4:\t.asciiz \"uf\"\n5:\t.asciiz \"ug\"\n"
             "6:\t.asciiz \"ul\"\n7:\t.asciiz \"um\"\n8:\t.asciiz \"uh\"\n9:\t.asciiz \"ui\"\n"
             "10:\t.asciiz \"uj\"\n11:\t.asciiz \"uk\"\n\t.align 2")

KTEST_LATE(names, calls_from_user_mode) {
  tree t;
  KASSERT_TRUE(t.ok);
  ktest_user::user_program p = calls.program();
  p.real_syscalls = true;
  p.sp = ktest_user::USER_DATA + 2048;  // the fifth argument goes at sp + 16
  ktest_user::user_result r = ktest_user::run_user(p);
  if (!r.by_syscall) printk("names: user program ended at %x, cause %x\n", r.epc, r.cause);
  KASSERT_TRUE(r.by_syscall);
  const u32 *out = ktest_user::user_data_page();
  // mkdir, mkdirat, mknod, mknodat, symlink, symlinkat, link, linkat, rename, renameat: 0;
  // renameat2 without replacing: EEXIST; unlink, unlinkat, rmdir: 0; rmdir again: ENOENT.
  static const u32 want[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, EEXIST, 0, 0, 0, ENOENT};
  for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
    if (out[i] != want[i]) printk("names: user call %u gave %u\n", i, out[i]);
    KEXPECT_EQ(want[i], out[i]);
  }
  KEXPECT_EQ(1u, out[15]);  // the error flag of renameat2
  struct inode *f = at("uf") ? at("uf")->d_inode : nullptr;
  KASSERT_TRUE(f);
  KEXPECT_EQ(S_IFIFO | 0644, f->i_mode);
  KEXPECT_EQ(2u, f->i_nlink);  // uf and ui
  KEXPECT_TRUE(at("ui") && at("ui")->d_inode == f);
  KEXPECT_TRUE(at("ug") && S_ISFIFO(at("ug")->d_inode->i_mode));
  KEXPECT_TRUE(at("ul") && S_ISLNK(at("ul")->d_inode->i_mode) && at("um") && S_ISLNK(at("um")->d_inode->i_mode));
  KEXPECT_TRUE(!at("ud") && !at("uh") && !at("uj") && !at("uk"));
}
