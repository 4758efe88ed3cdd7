// The mount tree on the running system ("mount"), and the task's file-system context with fs pins
// ("fs_context"). The mounts are testfs instances whose root holds the directories "a", "b" and
// "c"; tests put them in a namespace of their own and attach them as the mount calls will, through
// lock_mount, mnt_set_mountpoint and commit_tree.
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/fs_pin.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/workqueue.h>

#include "cpu_thread.h"
#include "fs/mount.h"
#include "fs/tests/testfs.h"
#include "wait_until.h"

namespace {

// ---- The mounts ----

// A testfs instance whose root holds the directories "a", "b" and "c". Not internal unless asked
// (testfs_mount's are), so its final put goes through the delayed list as a real mount's does.
const char *const fix_names[] = {"a", "b", "c"};

struct vfsmount *fix_new(int flags = 0) { return testfs_mount_dirs(flags, fix_names, ARRAY_SIZE(fix_names)); }

// Child i of a fix_new root; the tree's reference keeps it while the instance lives.
struct dentry *kid(struct vfsmount *m, int i) {
  struct qstr q = QSTR_INIT(fix_names[i], 1);
  struct dentry *d = d_hash_and_lookup(m->mnt_root, &q);
  if (IS_ERR_OR_NULL(d)) return nullptr;
  dput(d);
  return d;
}

// Live testfs instances: one goes away when its super block is shut down.
int fix_live() { return testfs_live(); }

// A namespace of the test's own whose root is a fresh fixture mount.
struct test_ns {
  struct mnt_namespace *ns = nullptr;
  struct vfsmount *root = nullptr;
  bool make() {
    ns = alloc_mnt_ns(&init_user_ns);
    if (IS_ERR(ns)) return false;
    root = fix_new();
    if (IS_ERR(root)) return false;
    struct mount *m = real_mount(root);
    m->mnt_ns = ns;
    ns->root = m;
    list_add(&m->mnt_list, &ns->list);
    return true;
  }
  // The root mount's own reference goes with the namespace; the tree must be empty by then.
  ~test_ns() {
    if (!IS_ERR_OR_NULL(root)) {
      real_mount(root)->mnt_ns = nullptr;
      list_del_init(&real_mount(root)->mnt_list);
      mntput(root);
    }
    if (!IS_ERR_OR_NULL(ns)) free_mnt_ns(ns);
  }
};

// Mounts `child` (unattached, one reference) on (parent, dentry) as mount(2) will: on top of
// whatever is stacked there. The child's reference becomes the namespace's. 0 or lock_mount's
// error.
int attach(struct vfsmount *child, struct vfsmount *parent, struct dentry *dentry) {
  struct path where = {parent, dentry};
  path_get(&where);
  struct mountpoint *mp = lock_mount(&where);
  if (IS_ERR(mp)) {
    path_put(&where);
    return (int)PTR_ERR(mp);
  }
  lock_mount_hash();
  mnt_set_mountpoint(real_mount(where.mnt), mp, real_mount(child));
  commit_tree(real_mount(child), nullptr);
  unlock_mount_hash();
  unlock_mount(mp);
  path_put(&where);
  return 0;
}

// Takes an attached mount out again and drops it, as unmount will.
void detach(struct vfsmount *child) {
  struct mount *m = real_mount(child);
  down_write(&namespace_sem);
  lock_mount_hash();
  struct mount *parent = m->mnt_parent;
  struct dentry *place = m->mnt_mountpoint;
  list_del_init(&m->mnt_list);
  m->mnt_ns = nullptr;
  unhash_mnt(m);
  unlock_mount_hash();
  namespace_unlock();
  dput(place);
  mntput(&parent->mnt);
  mntput(child);
}

// The final put of a mount outside a namespace is deferred; waits for `n` instances to go.
bool wait_teardowns(int live_before, int n) { return KWAIT_WITHIN(50, fix_live() == live_before - n); }

}  // namespace

// What mnt_init leaves: the boot task's root and working directory are the root of the rootfs
// mount, the locked root of the first namespace, which holds it alone.
KTEST_LATE(mount, boot_tree) {
  struct mnt_namespace *ns = init_nsproxy.mnt_ns;
  KASSERT_TRUE(ns != nullptr);
  KEXPECT_TRUE(init_task.nsproxy == &init_nsproxy);
  KEXPECT_EQ(2ull, ns->seq);
  KEXPECT_TRUE(ns->ns.ops == &mntns_operations);
  struct mount *root = ns->root;
  KASSERT_TRUE(root != nullptr);
  KEXPECT_TRUE(ns->list.next == &root->mnt_list && ns->list.prev == &root->mnt_list);
  KEXPECT_EQ(MNT_LOCKED, root->mnt.mnt_flags & MNT_LOCKED);
  KEXPECT_TRUE(root->mnt_ns == ns && root->mnt_parent == root);
  KEXPECT_EQ(0, strcmp("rootfs", root->mnt.mnt_sb->s_type->name));
  KEXPECT_EQ(0, strcmp("rootfs", root->mnt_devname));
  // A writable ramfs instance (the unpacked archive lives in it).
  struct super_block *sb = root->mnt.mnt_sb;
  struct inode *dir = root->mnt.mnt_root->d_inode;
  KEXPECT_TRUE(!(sb->s_flags & MS_RDONLY));
  KEXPECT_EQ(0x858458f6ul, sb->s_magic);
  KEXPECT_EQ(S_IFDIR | 0755, dir->i_mode);
  spin_lock(&init_fs.lock);
  KEXPECT_TRUE(init_fs.root.mnt == &root->mnt && init_fs.root.dentry == root->mnt.mnt_root);
  KEXPECT_TRUE(init_fs.pwd.mnt == &root->mnt && init_fs.pwd.dentry == root->mnt.mnt_root);
  spin_unlock(&init_fs.lock);
  KEXPECT_EQ(0022, init_fs.umask);
  KEXPECT_EQ(0022, current_umask());
  KEXPECT_TRUE(!current_chrooted());
  KEXPECT_TRUE(our_mnt(&root->mnt) && mnt_may_suid(&root->mnt));
}

// Two mounts on one directory stack: the second lands on the first one's root. A look-up of the
// last mount at a place skips those being unmounted; the questions about reachability follow
// the parents.
KTEST_LATE(mount, stacking_lookup_and_reachability) {
  test_ns t;
  KASSERT_TRUE(t.make());
  struct vfsmount *first = fix_new(), *second = fix_new();
  KASSERT_TRUE(!IS_ERR(first) && !IS_ERR(second));
  struct dentry *a = kid(t.root, 0);
  KASSERT_EQ(0, attach(first, t.root, a));
  KEXPECT_TRUE(d_mountpoint(a));
  KASSERT_EQ(0, attach(second, t.root, a));
  KEXPECT_TRUE(d_mountpoint(first->mnt_root));

  struct path p = {t.root, a};
  struct vfsmount *got = lookup_mnt(&p);
  KEXPECT_TRUE(got == first);
  mntput(got);
  p = {first, first->mnt_root};
  got = lookup_mnt(&p);
  KEXPECT_TRUE(got == second);
  mntput(got);
  p = {second, second->mnt_root};
  KEXPECT_TRUE(lookup_mnt(&p) == nullptr);
  p = {t.root, kid(t.root, 1)};
  KEXPECT_TRUE(lookup_mnt(&p) == nullptr);
  KEXPECT_TRUE(t.ns->event > 0);  // commit_tree published the changes

  // Reachability across the mounts; a place under a sibling is not under "a".
  struct path top = {second, second->mnt_root}, at_a = {t.root, a}, at_b = {t.root, kid(t.root, 1)};
  KEXPECT_TRUE(path_is_under(&top, &at_a));
  KEXPECT_TRUE(!path_is_under(&top, &at_b));
  KEXPECT_TRUE(!path_is_under(&at_a, &top));
  KEXPECT_TRUE(our_mnt(t.root) == false);  // not the caller's namespace
  KEXPECT_TRUE(!mnt_may_suid(t.root));

  // Two mounts at one place (the second beneath as a shadow, as propagation does): the last one
  // not being unmounted.
  struct vfsmount *upper = fix_new(), *lower = fix_new();
  KASSERT_TRUE(!IS_ERR(upper) && !IS_ERR(lower));
  struct dentry *b = kid(t.root, 1);
  KASSERT_EQ(0, attach(upper, t.root, b));
  down_write(&namespace_sem);
  lock_mount_hash();
  struct mountpoint *mp = real_mount(upper)->mnt_mp;
  mnt_set_mountpoint(real_mount(t.root), mp, real_mount(lower));
  commit_tree(real_mount(lower), real_mount(upper));
  KEXPECT_TRUE(__lookup_mnt(t.root, b) == real_mount(upper));
  KEXPECT_TRUE(__lookup_mnt_last(t.root, b) == real_mount(lower));
  lower->mnt_flags |= MNT_UMOUNT;
  KEXPECT_TRUE(__lookup_mnt_last(t.root, b) == real_mount(upper));
  upper->mnt_flags |= MNT_UMOUNT;
  KEXPECT_TRUE(__lookup_mnt_last(t.root, b) == nullptr);
  lower->mnt_flags &= ~MNT_UMOUNT;
  upper->mnt_flags &= ~MNT_UMOUNT;
  unlock_mount_hash();
  namespace_unlock();

  // Each detach gives back what attaching took; the last use of a place clears its mark.
  int live = fix_live();
  detach(lower);
  KEXPECT_TRUE(d_mountpoint(b));
  detach(upper);
  KEXPECT_TRUE(!d_mountpoint(b));
  detach(second);
  detach(first);
  KEXPECT_TRUE(!d_mountpoint(a));
  KEXPECT_TRUE(!d_mountpoint(first->mnt_root));
  KEXPECT_TRUE(wait_teardowns(live, 4));
  KEXPECT_EQ(1, mnt_get_count(real_mount(t.root)));
}

// An unmount as the mount calls will do it: the detached mount's pin waits on the namespace's
// unmounted list, and releasing namespace_sem kills it after a grace period, which gives back
// the old place and the mount's last reference.
KTEST_LATE(mount, namespace_unlock_kills_unmount_pins) {
  test_ns t;
  KASSERT_TRUE(t.make());
  struct vfsmount *child = fix_new();
  KASSERT_TRUE(!IS_ERR(child));
  struct dentry *a = kid(t.root, 0);
  unsigned int a_count = d_count(a);
  KASSERT_EQ(0, attach(child, t.root, a));
  KEXPECT_EQ(a_count + 1, d_count(a));
  int live = fix_live();

  struct mount *m = real_mount(child);
  down_write(&namespace_sem);
  lock_mount_hash();
  pin_insert_group(&m->mnt_umount, t.root, &unmounted);
  list_del_init(&m->mnt_list);
  m->mnt_ns = nullptr;
  umount_mnt(m);
  unlock_mount_hash();
  mntput(t.root);  // the detached child's hold on its parent
  KEXPECT_TRUE(!d_mountpoint(a));
  KEXPECT_EQ(a_count + 1, d_count(a));  // kept until the pin goes
  KEXPECT_TRUE(!hlist_empty(&unmounted));
  namespace_unlock();
  KEXPECT_TRUE(hlist_empty(&real_mount(t.root)->mnt_pins));
  KEXPECT_EQ(a_count, d_count(a));
  KEXPECT_TRUE(wait_teardowns(live, 1));
  KEXPECT_EQ(1, mnt_get_count(real_mount(t.root)));
}

// A mount in a namespace is never torn down by puts, whatever its count; a kernel thread's final
// puts of detached mounts all wait on the delayed list for one tick; an internal mount goes at once.
KTEST_LATE(mount, final_puts) {
  test_ns t;
  KASSERT_TRUE(t.make());
  KASSERT_TRUE(current->flags & TF_KTHREAD);
  int before = fix_live();
  mntput(t.root);  // the namespace's own reference
  KEXPECT_EQ(0, mnt_get_count(real_mount(t.root)));
  KEXPECT_TRUE(!KWAIT_WITHIN(3, fix_live() != before));
  KEXPECT_EQ(0, real_mount(t.root)->mnt.mnt_flags & MNT_DOOMED);
  mntget(t.root);

  struct vfsmount *m[3];
  for (auto &x : m) {
    x = fix_new();
    KASSERT_TRUE(!IS_ERR(x));
  }
  int live = fix_live();
  for (auto *x : m) mntput(x);
  KEXPECT_EQ(live, fix_live());  // nothing in the caller
  for (auto *x : m) KEXPECT_EQ(MNT_DOOMED, x->mnt_flags & MNT_DOOMED);
  KEXPECT_TRUE(wait_teardowns(live, 3));

  struct vfsmount *internal = fix_new(MS_KERNMOUNT);
  KASSERT_TRUE(!IS_ERR(internal));
  KEXPECT_EQ(MNT_INTERNAL, internal->mnt_flags & MNT_INTERNAL);
  live = fix_live();
  mntput(internal);
  KEXPECT_EQ(live - 1, fix_live());
}

// Write access against a remount to read-only: a writer on any mount of the super block makes
// the preparation fail and leaves no write-hold behind; once prepared, even a writable mount
// refuses writers; open-but-unlinked files refuse the remount at once.
KTEST_LATE(mount, write_access_and_readonly_remount) {
  struct vfsmount *m = fix_new();
  KASSERT_TRUE(!IS_ERR(m));
  struct super_block *sb = m->mnt_sb;
  // A second mount of the same instance, as a bind gives.
  struct mount *other = alloc_vfsmnt("testfs");
  KASSERT_TRUE(other != nullptr);
  other->mnt = {dget(m->mnt_root), sb, 0};
  other->mnt_parent = other;
  other->mnt_mountpoint = other->mnt.mnt_root;
  atomic_inc(&sb->s_active);
  lock_mount_hash();
  list_add_tail(&other->mnt_instance, &sb->s_mounts);
  unlock_mount_hash();

  KASSERT_EQ(0, mnt_want_write(&other->mnt));
  KEXPECT_EQ(-EBUSY, sb_prepare_remount_readonly(sb));
  for (struct mount &x : list_entries(&sb->s_mounts, struct mount, mnt_instance))
    KEXPECT_EQ(0, x.mnt.mnt_flags & MNT_WRITE_HOLD);
  KEXPECT_EQ(0, sb->s_readonly_remount);
  KEXPECT_EQ(0, mnt_clone_write(&other->mnt));
  __mnt_drop_write(&other->mnt);
  mnt_drop_write(&other->mnt);

  atomic_long_set(&sb->s_remove_count, 1);
  KEXPECT_EQ(-EBUSY, sb_prepare_remount_readonly(sb));
  atomic_long_set(&sb->s_remove_count, 0);

  KASSERT_EQ(0, sb_prepare_remount_readonly(sb));
  KEXPECT_EQ(1, sb->s_readonly_remount);
  KEXPECT_EQ(-EROFS, mnt_want_write(m));
  KEXPECT_EQ(-EROFS, __mnt_want_write(&other->mnt));
  sb->s_readonly_remount = 0;  // the remount would end it

  // A read-only mount refuses writers, even cloned ones; the instance's other mount does not.
  m->mnt_flags |= MNT_READONLY;
  KEXPECT_EQ(-EROFS, __mnt_want_write(m));
  KEXPECT_EQ(-EROFS, mnt_clone_write(m));
  KEXPECT_EQ(0, __mnt_want_write(&other->mnt));
  KEXPECT_EQ(-EBUSY, sb_prepare_remount_readonly(sb));
  __mnt_drop_write(&other->mnt);
  KEXPECT_EQ(0, sb_prepare_remount_readonly(sb));  // a read-only mount's writers do not count
  sb->s_readonly_remount = 0;
  m->mnt_flags &= ~MNT_READONLY;

  int live = fix_live();
  mntput(&other->mnt);
  mntput(m);
  KEXPECT_TRUE(wait_teardowns(live, 1));
}

// No place for a mount on a directory marked cannot-mount, or on one that is unlinked.
KTEST_LATE(mount, lock_mount_refusals) {
  struct vfsmount *m = fix_new();
  KASSERT_TRUE(!IS_ERR(m));
  struct dentry *c = kid(m, 2);
  spin_lock(&c->d_lock);
  c->d_flags |= DF_CANT_MOUNT;
  spin_unlock(&c->d_lock);
  struct path p = {m, c};
  path_get(&p);
  KEXPECT_EQ(-ENOENT, PTR_ERR(lock_mount(&p)));
  spin_lock(&c->d_lock);
  c->d_flags &= ~DF_CANT_MOUNT;
  spin_unlock(&c->d_lock);
  KEXPECT_TRUE(!d_mountpoint(c));

  d_drop(c);  // as an rmdir leaves it while the dentry is still held
  KEXPECT_EQ(-ENOENT, PTR_ERR(lock_mount(&p)));
  KEXPECT_TRUE(!d_mountpoint(c));
  // Both refusals let the directory go.
  bool unlocked = down_write_trylock(&c->d_inode->i_rwsem);
  KEXPECT_TRUE(unlocked);
  if (unlocked) up_write(&c->d_inode->i_rwsem);
  d_rehash(c);
  struct mountpoint *mp = lock_mount(&p);
  KEXPECT_TRUE(!IS_ERR(mp));
  if (!IS_ERR(mp)) unlock_mount(mp);
  KEXPECT_TRUE(!d_mountpoint(c));  // the record died with its only use
  path_put(&p);

  // Nor on a name that does not exist.
  struct dentry *neg = d_alloc_name(m->mnt_root, "none");
  KASSERT_TRUE(neg != nullptr);
  d_add(neg, nullptr);
  struct path np = {m, neg};
  KEXPECT_EQ(-ENOENT, PTR_ERR(lock_mount(&np)));
  d_drop(neg);
  dput(neg);

  int live = fix_live();
  mntput(m);
  KEXPECT_TRUE(wait_teardowns(live, 1));
}

// Mount ids are the lowest free at or above the last one given; a freed id is reused first.
// kern_unmount ignores what is not a mount.
KTEST_LATE(mount, ids_and_kern_unmount) {
  struct vfsmount *m[3];
  for (auto &x : m) {
    x = kern_mount(&testfs_type);
    KASSERT_TRUE(!IS_ERR(x));
  }
  int id1 = real_mount(m[1])->mnt_id;
  KEXPECT_TRUE(real_mount(m[0])->mnt_id < id1 && id1 < real_mount(m[2])->mnt_id);
  KEXPECT_TRUE(real_mount(m[1])->mnt_ns == MNT_NS_INTERNAL);
  int live = fix_live();
  kern_unmount(m[1]);
  KEXPECT_EQ(live - 1, fix_live());  // internal: at once
  m[1] = kern_mount(&testfs_type);
  KASSERT_TRUE(!IS_ERR(m[1]));
  KEXPECT_EQ(id1, real_mount(m[1])->mnt_id);
  for (auto *x : m) kern_unmount(x);
  KEXPECT_EQ(live - 3, fix_live());
  kern_unmount(nullptr);
  kern_unmount(ERR_PTR(-ENOMEM));
  KEXPECT_EQ(live - 3, fix_live());
  KEXPECT_EQ(-ENODEV, PTR_ERR(vfs_kern_mount(nullptr, 0, "none", nullptr)));
}

// ---- The task's context and fs pins ----

namespace {

struct parked {
  struct completion ready, go, done;
  struct path root, pwd;  // what the thread installs
  struct path seen_root, seen_pwd;
  struct fs_struct *fs;
  bool chrooted;
  int err;
};

// A thread with a private context holding `root` and `pwd`, parked until told to read its
// context back and exit.
int parked_fn(void *arg) {
  auto *p = static_cast<parked *>(arg);
  p->err = unshare_fs_struct();
  if (!p->err) {
    set_fs_root(current->fs, &p->root);
    set_fs_pwd(current->fs, &p->pwd);
  }
  p->fs = current->fs;
  p->chrooted = current_chrooted();
  complete(&p->ready);
  wait_for_completion(&p->go);
  if (!p->err) {
    get_fs_root(current->fs, &p->seen_root);
    get_fs_pwd(current->fs, &p->seen_pwd);
  }
  complete(&p->done);
  return 0;
}

void park(parked *p, struct vfsmount *m, int root, int pwd) {
  init_completion(&p->ready);
  init_completion(&p->go);
  init_completion(&p->done);
  p->root = {m, kid(m, root)};
  p->pwd = {m, kid(m, pwd)};
  p->seen_root = p->seen_pwd = {};
}

}  // namespace

namespace {
struct shared_case {
  struct fs_struct *shared;
  struct fs_struct *after;
  int users_after;
  int err;
};
// Joins the context `shared` (as a thread created with shared file-system state would), then
// unshares it.
int join_and_unshare(void *arg) {
  auto *s = static_cast<shared_case *>(arg);
  struct fs_struct *mine = current->fs;
  task_lock(current);
  spin_lock(&s->shared->lock);
  s->shared->users++;
  current->fs = s->shared;
  spin_unlock(&s->shared->lock);
  task_unlock(current);
  spin_lock(&mine->lock);
  bool last = !--mine->users;
  spin_unlock(&mine->lock);
  if (last) free_fs_struct(mine);
  s->err = unshare_fs_struct();
  s->users_after = s->shared->users;
  WRITE_ONCE(s->after, current->fs);
  return 0;
}
}  // namespace

// A copy is independent of its original; unshare leaves the old context to its other user.
KTEST_LATE(fs_context, copy_and_unshare) {
  struct vfsmount *m = fix_new();
  KASSERT_TRUE(!IS_ERR(m));
  struct dentry *a = kid(m, 0), *b = kid(m, 1);
  unsigned int a_count = d_count(a);
  int m_count = mnt_get_count(real_mount(m));

  struct fs_struct *orig = copy_fs_struct(current->fs);
  KASSERT_TRUE(orig != nullptr);
  struct path pa = {m, a}, pb = {m, b};
  set_fs_pwd(orig, &pa);
  orig->umask = 077;
  struct fs_struct *copy = copy_fs_struct(orig);
  KASSERT_TRUE(copy != nullptr);
  KEXPECT_EQ(077, copy->umask);
  KEXPECT_EQ(1, copy->users);
  KEXPECT_EQ(a_count + 2, d_count(a));
  set_fs_pwd(copy, &pb);
  struct path pwd_orig, pwd_copy;
  get_fs_pwd(orig, &pwd_orig);
  get_fs_pwd(copy, &pwd_copy);
  KEXPECT_TRUE(pwd_orig.dentry == a && pwd_copy.dentry == b);
  path_put(&pwd_orig);
  path_put(&pwd_copy);
  KEXPECT_EQ(a_count + 1, d_count(a));

  // unshare of a context another task shares: the caller gets a private copy, the old one
  // keeps its other user.
  static shared_case sc;
  sc = {orig, nullptr, 0, 0};
  struct task_struct *k = kthread_run(join_and_unshare, &sc, "fsctx-unshare");
  KASSERT_TRUE(!IS_ERR(k));
  KEXPECT_WITHIN(100, sc.after != nullptr);
  KEXPECT_EQ(0, sc.err);
  KEXPECT_TRUE(sc.after != orig);
  KEXPECT_EQ(1, sc.users_after);

  free_fs_struct(copy);
  KEXPECT_WITHIN(100, orig->users == 1 && d_count(a) == a_count + 1);  // the thread's copy is gone
  free_fs_struct(orig);
  KEXPECT_EQ(a_count, d_count(a));
  KEXPECT_WITHIN(10, mnt_get_count(real_mount(m)) == m_count);
  int live = fix_live();
  mntput(m);
  KEXPECT_TRUE(wait_teardowns(live, 1));
}

// chroot_fs_refs moves exactly the roots and working directories equal to the old root, in
// every task, and the references follow.
KTEST_LATE(fs_context, chroot_fs_refs_replaces_equal_paths) {
  struct vfsmount *m = fix_new();
  KASSERT_TRUE(!IS_ERR(m));
  struct dentry *a = kid(m, 0), *b = kid(m, 1), *c = kid(m, 2);
  unsigned int base_a = d_count(a), base_b = d_count(b), base_c = d_count(c);
  static parked t1, t2;
  park(&t1, m, 0, 2);  // root a, pwd c
  park(&t2, m, 2, 0);  // root c, pwd a
  KASSERT_TRUE(!IS_ERR(kthread_run(parked_fn, &t1, "fsctx-t1")));
  KASSERT_TRUE(!IS_ERR(kthread_run(parked_fn, &t2, "fsctx-t2")));
  wait_for_completion(&t1.ready);
  wait_for_completion(&t2.ready);
  KASSERT_EQ(0, t1.err);
  KASSERT_EQ(0, t2.err);
  KEXPECT_EQ(base_a + 2, d_count(a));
  KEXPECT_TRUE(t1.chrooted && t2.chrooted);  // roots off the namespace's root

  struct path old_root = {m, a}, new_root = {m, b};
  chroot_fs_refs(&old_root, &new_root);
  KEXPECT_EQ(base_a, d_count(a));
  KEXPECT_EQ(base_b + 2, d_count(b));
  KEXPECT_EQ(base_c + 2, d_count(c));

  complete(&t1.go);
  complete(&t2.go);
  wait_for_completion(&t1.done);
  wait_for_completion(&t2.done);
  KEXPECT_TRUE(t1.seen_root.dentry == b && t1.seen_pwd.dentry == c);
  KEXPECT_TRUE(t2.seen_root.dentry == c && t2.seen_pwd.dentry == b);
  struct path *seen[] = {&t1.seen_root, &t1.seen_pwd, &t2.seen_root, &t2.seen_pwd};
  for (auto *p : seen) path_put(p);
  KEXPECT_WITHIN(100, d_count(b) == base_b && d_count(c) == base_c);
  int live = fix_live();
  mntput(m);
  KEXPECT_TRUE(wait_teardowns(live, 1));
}

namespace {
struct reader_state {
  struct fs_struct *fs;
  volatile bool stop;
  unsigned long samples, mixed;
  struct completion done;
};
// Samples root and working directory as the lock-free path walk does, counting mixed pairs.
int sample_pairs(void *arg) {
  auto *rs = static_cast<reader_state *>(arg);
  while (!rs->stop) {
    u32 seq = read_seqcount_begin(&rs->fs->seq);
    struct dentry *root = READ_ONCE(rs->fs->root.dentry);
    struct dentry *pwd = READ_ONCE(rs->fs->pwd.dentry);
    if (read_seqcount_retry(&rs->fs->seq, seq)) continue;
    rs->samples++;
    if (root != pwd) rs->mixed++;
  }
  complete(&rs->done);
  return 0;
}
}  // namespace

// A lock-free reader of root and working directory on the other CPU never sees a pair from two
// different writes while both are swapped together (as chroot_fs_refs swaps them).
KTEST_LATE(fs_context, sequence_count_gives_consistent_pairs) {
  struct vfsmount *m = fix_new();
  KASSERT_TRUE(!IS_ERR(m));
  static parked t;
  park(&t, m, 0, 0);
  KASSERT_TRUE(!IS_ERR(kthread_run(parked_fn, &t, "fsctx-swap")));
  wait_for_completion(&t.ready);
  KASSERT_EQ(0, t.err);

  static reader_state rs;
  rs = {};
  rs.fs = t.fs;
  init_completion(&rs.done);
  struct task_struct *r = ktest_cpu::start_on(ktest_cpu::other_cpu(), sample_pairs, &rs, "fsctx-reader");
  KASSERT_TRUE(!IS_ERR(r));
  struct path pa = {m, kid(m, 0)}, pb = {m, kid(m, 1)};
  for (int i = 0; i < 10000; i++) {
    if (i & 1)
      chroot_fs_refs(&pb, &pa);
    else
      chroot_fs_refs(&pa, &pb);
  }
  rs.stop = true;
  wait_for_completion(&rs.done);
  KEXPECT_TRUE(rs.samples > 0);
  KEXPECT_EQ(0ul, rs.mixed);
  complete(&t.go);
  wait_for_completion(&t.done);
  path_put(&t.seen_root);
  path_put(&t.seen_pwd);
  int live = fix_live();
  KEXPECT_WITHIN(100, mnt_get_count(real_mount(m)) == 1);
  mntput(m);
  KEXPECT_TRUE(wait_teardowns(live, 1));
}

// Fork copies the context and exit gives it back: the path counts are as before.
KTEST_LATE(fs_context, fork_and_exit_balance_the_counts) {
  struct path root;
  get_fs_root(current->fs, &root);
  unsigned int dcount = d_count(root.dentry);
  int mcount = mnt_get_count(real_mount(root.mnt));
  pid_t pid = kernel_thread([](void *) -> int { return current->fs->users == 1 ? 0 : 1; }, nullptr, SIGCHLD);
  KASSERT_TRUE(pid > 0);
  KEXPECT_EQ(pid, sys_wait4(pid, nullptr, 0, nullptr));
  KEXPECT_EQ(dcount, d_count(root.dentry));
  KEXPECT_EQ(mcount, mnt_get_count(real_mount(root.mnt)));
  path_put(&root);
}

namespace {
struct slow_pin {
  struct fs_pin pin;
  int kills;
  struct completion entered, release;
};
void slow_kill(struct fs_pin *p) {
  auto *s = container_of(p, struct slow_pin, pin);
  s->kills++;
  complete(&s->entered);
  wait_for_completion(&s->release);
  pin_remove(p);
}
int pin_killer(void *arg) {
  rcu_read_lock();
  pin_kill(&static_cast<slow_pin *>(arg)->pin);
  rcu_read_unlock();
  return 0;
}
volatile bool second_back;
int second_killer(void *arg) {
  pin_killer(arg);
  second_back = true;
  return 0;
}
}  // namespace

// One caller runs a pin's kill; a second waits until the first has removed the pin.
KTEST_LATE(fs_context, second_pin_kill_waits_for_removal) {
  struct vfsmount *m = fix_new();
  KASSERT_TRUE(!IS_ERR(m));
  static slow_pin s;
  init_fs_pin(&s.pin, slow_kill);
  s.kills = 0;
  init_completion(&s.entered);
  init_completion(&s.release);
  struct hlist_head group = {};
  pin_insert_group(&s.pin, m, &group);
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), pin_killer, &s, "pin-first")));
  wait_for_completion(&s.entered);

  second_back = false;
  KASSERT_TRUE(!IS_ERR(kthread_run(second_killer, &s, "pin-second")));
  schedule_timeout_uninterruptible(5);
  KEXPECT_TRUE(!second_back);
  complete(&s.release);
  KEXPECT_WITHIN(100, second_back);
  KEXPECT_EQ(1, s.kills);
  KEXPECT_EQ(1, s.pin.done);
  KEXPECT_TRUE(hlist_empty(&group) && hlist_empty(&real_mount(m)->mnt_pins));
  int live = fix_live();
  mntput(m);
  KEXPECT_TRUE(wait_teardowns(live, 1));
}

namespace {
int counted_pin_kills;
void counted_kill(struct fs_pin *p) {
  counted_pin_kills++;
  pin_remove(p);
}
bool fail_inum(void *, void *, long *answer) {
  *answer = -ENOSPC;
  return true;
}
}  // namespace

// A kernel mount's pins are killed when it goes, once.
KTEST_LATE(fs_context, kern_unmount_kills_pins_once) {
  struct vfsmount *m = kern_mount(&testfs_type);
  KASSERT_TRUE(!IS_ERR(m));
  static struct fs_pin pin;
  init_fs_pin(&pin, counted_kill);
  counted_pin_kills = 0;
  pin_insert(&pin, m);
  KEXPECT_TRUE(!hlist_empty(&m->mnt_sb->s_pins));
  mntput(mntget(m));  // internal: puts never reach the teardown
  KEXPECT_EQ(0, counted_pin_kills);
  kern_unmount(m);
  KEXPECT_EQ(1, counted_pin_kills);
  KEXPECT_EQ(1, pin.done);
  // The super block's record goes after a grace period, from the system workqueue: let it go
  // before the case's accounting.
  rcu_barrier_sched();
  flush_scheduled_work();
}

// Namespaces are numbered in order of creation; one without an inode number is not made.
KTEST_LATE(fs_context, namespace_numbers) {
  struct mnt_namespace *n1 = alloc_mnt_ns(&init_user_ns);
  struct mnt_namespace *n2 = alloc_mnt_ns(&init_user_ns);
  KASSERT_TRUE(!IS_ERR(n1) && !IS_ERR(n2));
  KEXPECT_TRUE(n1->seq > 2 && n2->seq == n1->seq + 1);
  KEXPECT_TRUE(n1->ns.inum != n2->ns.inum);
  KEXPECT_EQ(1, atomic_read(&n1->count));
  KEXPECT_TRUE(list_empty(&n1->list) && n1->root == nullptr);
  {
    fault_point_scope no_inum("proc.alloc_inum", fail_inum, nullptr);
    KASSERT_EQ(0, no_inum.error());
    KEXPECT_EQ(-ENOSPC, PTR_ERR(alloc_mnt_ns(&init_user_ns)));
  }
  struct mnt_namespace *n3 = alloc_mnt_ns(&init_user_ns);
  KASSERT_TRUE(!IS_ERR(n3));
  KEXPECT_TRUE(n3->seq > n2->seq);
  struct mnt_namespace *made[] = {n1, n2, n3};
  for (auto *n : made) free_mnt_ns(n);
}
