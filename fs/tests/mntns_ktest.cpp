// Mount namespaces and propagation ("mntns"), driven through the copy, attach, propagation and
// unmount functions directly. The mounts are testfs instances whose roots hold "a", "b" and "c";
// each case builds a namespace of its own and takes it down with put_mnt_ns.
#include <vorex/capability.h>
#include <vorex/completion.h>
#include <vorex/kthread.h>
#include <vorex/timer.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/mnt_namespace.h>
#include <vorex/mount.h>
#include <vorex/nsproxy.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "fs/pnode.h"
#include "fs/tests/testfs.h"
#include "wait_until.h"

namespace {

const char *const names[] = {"a", "b", "c"};

// The root (or working directory) of `fs`, read under its lock; no reference taken.
struct path fs_path_of(struct fs_struct *fs, bool root) {
  spin_lock(&fs->lock);
  struct path p = root ? fs->root : fs->pwd;
  spin_unlock(&fs->lock);
  return p;
}

struct vfsmount *fresh() { return testfs_mount_dirs(0, names, ARRAY_SIZE(names)); }

// A directory under `dir`, kept by the tree (no reference for the caller); null on failure.
struct dentry *dir(struct dentry *parent, const char *name) {
  struct qstr q = QSTR_INIT(name, (u32)strlen(name));
  struct dentry *d = d_hash_and_lookup(parent, &q);
  if (IS_ERR_OR_NULL(d)) d = testfs_mkdir(parent, name, 0755);
  if (IS_ERR_OR_NULL(d)) return nullptr;
  dput(d);
  return d;
}

int live() { return testfs_live(); }

// A namespace of its own whose root is a fresh mount; null on failure.
struct mnt_namespace *mkns() {
  struct mnt_namespace *ns = alloc_mnt_ns(&init_user_ns);
  if (IS_ERR(ns)) return nullptr;
  struct vfsmount *root = fresh();
  if (IS_ERR(root)) {
    free_mnt_ns(ns);
    return nullptr;
  }
  struct mount *m = real_mount(root);
  m->mnt_ns = ns;
  ns->root = m;
  list_add(&m->mnt_list, &ns->list);
  return ns;
}

struct vfsmount *root_of(struct mnt_namespace *ns) { return &ns->root->mnt; }

// What is mounted directly on (mnt, d), or null.
struct mount *on(struct vfsmount *mnt, struct dentry *d) {
  struct path p = {mnt, d};
  struct vfsmount *m = lookup_mnt(&p);
  if (!m) return nullptr;
  mntput(m);  // the namespace keeps it
  return real_mount(m);
}

// Mounts at (mnt, d) as the mount calls do: on top of what is stacked there, with the tree
// `make` returns under namespace_sem (a new mount, or a copy for a bind). 0 or an error.
template <typename Make> int graft(struct vfsmount *mnt, struct dentry *d, Make make) {
  struct path where = {mnt, d};
  path_get(&where);
  struct mountpoint *mp = lock_mount(&where);
  if (IS_ERR(mp)) {
    path_put(&where);
    return (int)PTR_ERR(mp);
  }
  struct mount *src = make();
  int err = IS_ERR(src) ? (int)PTR_ERR(src) : attach_recursive_mnt(src, real_mount(where.mnt), mp, nullptr);
  if (err && !IS_ERR(src)) {
    lock_mount_hash();
    umount_tree(src, UMOUNT_SYNC);
    unlock_mount_hash();
  }
  unlock_mount(mp);
  path_put(&where);
  return err;
}

// A new instance mounted at (mnt, d): the mount, or null.
struct mount *mount_new(struct vfsmount *mnt, struct dentry *d) {
  struct vfsmount *n = fresh();
  if (IS_ERR(n)) return nullptr;
  if (graft(mnt, d, [&] { return real_mount(n); })) return nullptr;
  return real_mount(n);
}

// A bind of (from, fd) at (mnt, d): one mount, or the subtree with `recurse`.
int bind(struct vfsmount *from, struct dentry *fd, bool recurse, struct vfsmount *mnt, struct dentry *d) {
  return graft(mnt, d, [&] {
    return recurse ? copy_tree(real_mount(from), fd, CL_COPY_MNT_NS_FILE) : clone_mnt(real_mount(from), fd, 0);
  });
}

// A propagation change as mount(2) with MS_SHARED, MS_SLAVE, MS_PRIVATE or MS_UNBINDABLE makes it.
int set_type(struct mount *m, int type) {
  down_write(&namespace_sem);
  int err = type == MS_SHARED ? invent_group_ids(m, false) : 0;
  if (!err) {
    lock_mount_hash();
    change_mnt_propagation(m, type);
    unlock_mount_hash();
  }
  namespace_unlock();
  return err;
}

void unmount(struct mount *m) {
  down_write(&namespace_sem);
  lock_mount_hash();
  umount_tree(m, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
  unlock_mount_hash();
  namespace_unlock();
}

int nr_mounts(struct mnt_namespace *ns) {
  int n = 0;
  for (struct mount &m : list_entries(&ns->list, struct mount, mnt_list)) n += m.mnt_ns == ns;
  return n;
}

bool wait_live(int want) { return KWAIT_WITHIN(50, live() == want); }

}  // namespace

// / made shared, /a bound onto /b (a peer): a mount on /a/x shows on /b/x and its unmount takes
// both; a reference on the copy (a working directory in /b/x) makes the unmount busy.
KTEST_LATE(mntns, shared_bind_propagates_mount_and_unmount) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b");
  struct dentry *x = dir(a, "x");
  KASSERT_TRUE(a && b && x);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KEXPECT_TRUE(ns->root->mnt_group_id > 0);
  KASSERT_EQ(0, bind(r, a, false, r, b));
  struct mount *peer = on(r, b);
  KASSERT_TRUE(peer != nullptr);
  KEXPECT_EQ(ns->root->mnt_group_id, peer->mnt_group_id);
  KEXPECT_TRUE(IS_MNT_SHARED(peer) && peer->mnt.mnt_root == a);
  KEXPECT_EQ(2, nr_mounts(ns));  // the copy being attached received nothing

  struct mount *mx = mount_new(r, x);
  KASSERT_TRUE(mx != nullptr);
  struct mount *copy = on(&peer->mnt, x);
  KASSERT_TRUE(copy != nullptr);
  KEXPECT_TRUE(copy != mx && copy->mnt.mnt_sb == mx->mnt.mnt_sb);
  KEXPECT_TRUE(copy->mnt_ns == ns && IS_MNT_SHARED(copy) && copy->mnt_group_id == mx->mnt_group_id);
  KEXPECT_EQ(4, nr_mounts(ns));

  // Busy through the copy only.
  KEXPECT_EQ(0, propagate_mount_busy(mx, 1));
  mntget(&copy->mnt);
  KEXPECT_EQ(1, propagate_mount_busy(mx, 1));
  mntput(&copy->mnt);

  unmount(mx);
  KEXPECT_TRUE(on(r, x) == nullptr);
  KEXPECT_TRUE(on(&peer->mnt, x) == nullptr);
  KEXPECT_EQ(2, nr_mounts(ns));
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// /b made a slave of /: mounts under /a reach /b, mounts under /b stay there. A slave of a mount
// made private keeps receiving from that mount's former master.
KTEST_LATE(mntns, slaves_receive_but_do_not_send) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b"), *c = dir(r->mnt_root, "c");
  struct dentry *y = dir(a, "y"), *z = dir(a, "z"), *w = dir(a, "w");
  KASSERT_TRUE(a && b && c && y && z && w);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KASSERT_EQ(0, bind(r, a, false, r, b));
  struct mount *sb = on(r, b);
  KASSERT_TRUE(sb != nullptr);
  KASSERT_EQ(0, set_type(sb, MS_SLAVE));
  KEXPECT_TRUE(sb->mnt_master == ns->root && !IS_MNT_SHARED(sb) && sb->mnt_group_id == 0);

  KASSERT_TRUE(mount_new(r, y) != nullptr);
  struct mount *got = on(&sb->mnt, y);
  KASSERT_TRUE(got != nullptr);
  KEXPECT_TRUE(got->mnt_master == on(r, y));  // a slave copy of the new mount
  KASSERT_TRUE(mount_new(&sb->mnt, z) != nullptr);
  KEXPECT_TRUE(on(r, z) == nullptr);

  // A peer P of / at /c, with /b re-made its slave; P made private: /b goes over to /.
  KASSERT_EQ(0, bind(r, r->mnt_root, false, r, c));
  struct mount *p = on(r, c);
  KASSERT_TRUE(p != nullptr);
  KASSERT_EQ(0, set_type(sb, MS_PRIVATE));
  down_write(&namespace_sem);
  list_add(&sb->mnt_slave, &p->mnt_slave_list);
  sb->mnt_master = p;
  namespace_unlock();
  KASSERT_EQ(0, set_type(p, MS_PRIVATE));
  KEXPECT_TRUE(sb->mnt_master == ns->root);
  KEXPECT_TRUE(p->mnt_master == nullptr && p->mnt_group_id == 0 && !IS_MNT_SHARED(p));
  KASSERT_TRUE(mount_new(r, w) != nullptr);
  KEXPECT_TRUE(on(&sb->mnt, w) != nullptr);
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// The only member of a peer group made private gives its id back; the next group takes the
// lowest free id. Unbindable mounts lose their group.
KTEST_LATE(mntns, group_ids_released_and_reused) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a");
  KASSERT_TRUE(a);
  struct mount *m = mount_new(r, a);
  KASSERT_TRUE(m != nullptr);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  int id = ns->root->mnt_group_id;
  KASSERT_EQ(0, set_type(m, MS_SHARED));
  KEXPECT_TRUE(m->mnt_group_id > id);
  KASSERT_EQ(0, set_type(ns->root, MS_PRIVATE));
  KEXPECT_EQ(0, ns->root->mnt_group_id);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KEXPECT_EQ(id, ns->root->mnt_group_id);
  KASSERT_EQ(0, set_type(m, MS_UNBINDABLE));
  KEXPECT_TRUE(IS_MNT_UNBINDABLE(m) && !IS_MNT_SHARED(m) && m->mnt_group_id == 0);
  KASSERT_EQ(0, set_type(m, MS_SHARED));
  KEXPECT_TRUE(IS_MNT_SHARED(m) && !IS_MNT_UNBINDABLE(m));
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// A recursive bind of a shared subtree into itself: one copy per receiver, the copies (not yet
// in a namespace) receive nothing, and a peer whose root does not show the place is skipped.
KTEST_LATE(mntns, recursive_bind_into_itself_copies_once_per_receiver) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b"), *c = dir(r->mnt_root, "c");
  struct dentry *x = dir(a, "x");
  KASSERT_TRUE(a && b && c && x);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KASSERT_EQ(0, bind(r, a, false, r, b));  // peer rooted at /a
  KASSERT_EQ(0, bind(r, c, false, r, c));  // peer rooted at /c: /a/x is not under it
  struct mount *pb = on(r, b), *pc = on(r, c);
  KASSERT_TRUE(pb && pc);
  KASSERT_EQ(0, bind(r, a, true, r, x));
  KEXPECT_EQ(5, nr_mounts(ns));  // /, /b, /c, /a/x and its copy on /b/x
  struct mount *mine = on(r, x), *copy = on(&pb->mnt, x);
  KASSERT_TRUE(mine && copy);
  KEXPECT_TRUE(list_empty(&mine->mnt_mounts) && list_empty(&copy->mnt_mounts));
  KEXPECT_TRUE(mine->mnt_group_id == ns->root->mnt_group_id && copy->mnt_group_id == mine->mnt_group_id);
  KEXPECT_TRUE(on(&pc->mnt, pc->mnt.mnt_root) == nullptr);
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// An unmount under a shared mount takes the copies in peers and slaves that have nothing below
// them, and leaves a copy that has a mount of its own below.
KTEST_LATE(mntns, unmount_leaves_copies_with_children) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b"), *c = dir(r->mnt_root, "c");
  struct dentry *x = dir(a, "x");
  KASSERT_TRUE(a && b && c && x);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KASSERT_EQ(0, bind(r, a, false, r, b));
  KASSERT_EQ(0, bind(r, a, false, r, c));
  struct mount *pb = on(r, b), *pc = on(r, c);
  KASSERT_TRUE(pb && pc);
  KASSERT_EQ(0, set_type(pc, MS_SLAVE));
  struct mount *mx = mount_new(r, x);
  KASSERT_TRUE(mx != nullptr);
  struct mount *cb = on(&pb->mnt, x), *cc = on(&pc->mnt, x);
  KASSERT_TRUE(cb && cc);
  KEXPECT_TRUE(pc->mnt_master == pb && cc->mnt_master == cb);  // a slave of the peer with its root
  // Something below the slave's copy only (a slave copy sends nothing).
  struct dentry *inner = dir(cc->mnt.mnt_root, "a");
  KASSERT_TRUE(inner && mount_new(&cc->mnt, inner) != nullptr);

  unmount(mx);
  KEXPECT_TRUE(on(r, x) == nullptr && on(&pb->mnt, x) == nullptr);
  KEXPECT_TRUE(on(&pc->mnt, x) == cc);
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// copy_mnt_ns: without CLONE_NEWNS the same namespace; with it a copy whose mounts follow the
// old ones in order, a working directory on a non-root mount moved onto its copy, new mounts
// invisible to the old tree, and the last put unmounting the copy.
KTEST_LATE(mntns, copy_moves_fs_and_last_put_unmounts) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b"), *c = dir(r->mnt_root, "c");
  KASSERT_TRUE(a && b && c);
  struct mount *ma = mount_new(r, a), *mb = mount_new(r, b);
  KASSERT_TRUE(ma && mb);
  KASSERT_EQ(0, set_type(mb, MS_UNBINDABLE));

  KEXPECT_TRUE(copy_mnt_ns(0, ns, &init_user_ns, nullptr) == ns);
  KEXPECT_EQ(2, atomic_read(&ns->count));
  put_mnt_ns(ns);

  struct fs_struct *fs = copy_fs_struct(current->fs);
  KASSERT_TRUE(fs != nullptr);
  struct path rp = {r, r->mnt_root}, wd = {&ma->mnt, ma->mnt.mnt_root};
  set_fs_root(fs, &rp);
  set_fs_pwd(fs, &wd);
  struct mnt_namespace *copy = copy_mnt_ns(CL_NEW_MNT_NS, ns, &init_user_ns, fs);
  KASSERT_TRUE(!IS_ERR(copy));
  KEXPECT_TRUE(copy != ns && copy->seq > ns->seq);
  KEXPECT_EQ(3, nr_mounts(copy));  // unbindable mounts are copied too
  struct path root = fs_path_of(fs, true), pwd = fs_path_of(fs, false);
  KEXPECT_TRUE(root.mnt == &copy->root->mnt);
  KEXPECT_TRUE(pwd.mnt != &ma->mnt && real_mount(pwd.mnt)->mnt_ns == copy);
  KEXPECT_TRUE(pwd.mnt->mnt_root == ma->mnt.mnt_root && pwd.dentry == ma->mnt.mnt_root);
  KEXPECT_TRUE(on(&copy->root->mnt, b) != nullptr && IS_MNT_UNBINDABLE(on(&copy->root->mnt, b)));
  KEXPECT_EQ(1, mnt_get_count(ma));  // the old working directory's reference went back

  // A mount made in the copy is not seen by the old tree, and goes with the copy.
  struct mount *mc = mount_new(&copy->root->mnt, c);
  KASSERT_TRUE(mc != nullptr);
  KEXPECT_TRUE(on(r, c) == nullptr);
  int with_new = live();
  free_fs_struct(fs);
  put_mnt_ns(copy);
  KEXPECT_TRUE(wait_live(with_new - 1));
  KEXPECT_TRUE(on(r, a) == ma);
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// The copy modes, one mount at a time.
KTEST_LATE(mntns, clone_modes_links_and_locks) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a");
  KASSERT_TRUE(a);
  struct mount *src = mount_new(r, a);
  KASSERT_TRUE(src != nullptr);
  KASSERT_EQ(0, set_type(src, MS_SHARED));
  src->mnt.mnt_flags |= MNT_NODEV | MNT_READONLY;
  static const struct {
    int mode;
    bool peer, slave;
    int locks;  // lock flags the copy gets
  } cases[] = {
      {0, true, false, 0},
      {CL_PRIVATE, false, false, 0},
      {CL_SLAVE, false, true, 0},
      {CL_SHARED_TO_SLAVE, false, true, 0},
      {CL_SLAVE | CL_MAKE_SHARED, false, true, 0},
      {CL_UNPRIVILEGED, true, false, MNT_LOCK_ATIME | MNT_LOCK_NODEV | MNT_LOCK_READONLY | MNT_LOCKED},
  };
  for (const auto &c : cases) {
    down_write(&namespace_sem);
    struct mount *m = clone_mnt(src, src->mnt.mnt_root, c.mode);
    namespace_unlock();
    KASSERT_TRUE(!IS_ERR(m));
    bool peer = !list_empty(&m->mnt_share) && m->mnt_group_id == src->mnt_group_id;
    KEXPECT_EQ(c.peer, peer);
    KEXPECT_EQ(c.slave, m->mnt_master == src);
    KEXPECT_EQ(c.locks, m->mnt.mnt_flags & (MNT_LOCK_ATIME | MNT_LOCK_NODEV | MNT_LOCK_READONLY | MNT_LOCK_NOSUID |
                                            MNT_LOCK_NOEXEC | MNT_LOCKED));
    if (c.slave) KEXPECT_EQ(!!(c.mode & CL_MAKE_SHARED), !!IS_MNT_SHARED(m));
    if (c.mode & CL_MAKE_SHARED) KEXPECT_TRUE(m->mnt_group_id > 0 && m->mnt_group_id != src->mnt_group_id);
    KEXPECT_TRUE(m->mnt.mnt_sb == src->mnt.mnt_sb && strcmp(m->mnt_devname, src->mnt_devname) == 0);
    down_write(&namespace_sem);
    lock_mount_hash();
    umount_tree(m, UMOUNT_SYNC);
    unlock_mount_hash();
    namespace_unlock();
  }
  src->mnt.mnt_flags &= ~(MNT_NODEV | MNT_READONLY);
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// copy_tree skips unbindable mounts and namespace files unless asked, and refuses them as the
// top; collect_mounts copies all; clone_private_mount refuses an unbindable mount.
KTEST_LATE(mntns, copy_tree_skips_and_private_copies) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b"), *c = dir(r->mnt_root, "c");
  KASSERT_TRUE(a && b && c);
  struct mount *ma = mount_new(r, a), *mb = mount_new(r, b), *mc = mount_new(r, c);
  KASSERT_TRUE(ma && mb && mc);
  struct mount *below = mount_new(&mb->mnt, dir(mb->mnt.mnt_root, "a"));
  KASSERT_TRUE(below != nullptr);
  KASSERT_EQ(0, set_type(mb, MS_UNBINDABLE));
  // The namespace-file look of c's root.
  struct super_block *csb = mc->mnt.mnt_sb;
  unsigned long magic = csb->s_magic;
  void *fsdata = mc->mnt.mnt_root->d_fsdata;
  csb->s_magic = 0x6e736673;
  mc->mnt.mnt_root->d_fsdata = const_cast<struct proc_ns_operations *>(&mntns_operations);

  static const struct {
    int mode;
    int mounts;  // in the copy
  } cases[] = {{0, 2}, {CL_COPY_UNBINDABLE, 4}, {CL_COPY_MNT_NS_FILE, 3}, {CL_COPY_ALL, 5}};
  for (const auto &t : cases) {
    down_write(&namespace_sem);
    struct mount *copy = copy_tree(ns->root, r->mnt_root, t.mode);
    namespace_unlock();
    KASSERT_TRUE(!IS_ERR(copy));
    int n = 0;
    for (struct mount *p = copy; p; p = next_mnt(p, copy)) n++;
    KEXPECT_EQ(t.mounts, n);
    drop_collected_mounts(&copy->mnt);
  }
  down_write(&namespace_sem);
  KEXPECT_EQ(-EINVAL, PTR_ERR(copy_tree(mb, mb->mnt.mnt_root, 0)));
  KEXPECT_EQ(-EINVAL, PTR_ERR(copy_tree(mc, mc->mnt.mnt_root, CL_COPY_UNBINDABLE)));
  namespace_unlock();

  struct path top = {r, r->mnt_root};
  struct vfsmount *all = collect_mounts(&top);
  KASSERT_TRUE(!IS_ERR(all));
  int visited = 0;
  KEXPECT_EQ(0, iterate_mounts([](struct vfsmount *, void *arg) { return ++*static_cast<int *>(arg), 0; }, &visited, all));
  KEXPECT_EQ(5, visited);
  KEXPECT_EQ(7, iterate_mounts([](struct vfsmount *, void *) { return 7; }, nullptr, all));
  drop_collected_mounts(all);

  struct path pb = {&mb->mnt, mb->mnt.mnt_root}, pa = {&ma->mnt, ma->mnt.mnt_root};
  KEXPECT_EQ(-EINVAL, PTR_ERR(clone_private_mount(&pb)));
  struct vfsmount *priv = clone_private_mount(&pa);
  KASSERT_TRUE(!IS_ERR(priv));
  KEXPECT_TRUE(real_mount(priv)->mnt_master == nullptr && list_empty(&real_mount(priv)->mnt_share));
  mntput(priv);
  struct vfsmount *internal = mnt_clone_internal(&pa);
  KASSERT_TRUE(!IS_ERR(internal));
  KEXPECT_TRUE(internal->mnt_flags & MNT_INTERNAL);
  mntput(internal);

  csb->s_magic = magic;
  mc->mnt.mnt_root->d_fsdata = fsdata;
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// A failed copy during propagation unwinds: no copy stays, the ids given for the attach go back,
// and the destination tree is as before.
namespace {
int clones_left;
bool fail_clone(void *, void *, long *answer) {
  if (clones_left-- > 0) return false;
  *answer = -ENOMEM;
  return true;
}
}  // namespace

KTEST_LATE(mntns, failed_propagation_unwinds) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b"), *c = dir(r->mnt_root, "c");
  struct dentry *x = dir(a, "x");
  KASSERT_TRUE(a && b && c && x);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KASSERT_EQ(0, bind(r, a, false, r, b));
  KASSERT_EQ(0, bind(r, a, false, r, c));
  // The lowest free group id, free again afterwards, from a mount no peer receives.
  struct mount *probe = mount_new(r, dir(r->mnt_root, "p"));
  KASSERT_TRUE(probe != nullptr);
  int mounts = nr_mounts(ns);
  KASSERT_EQ(0, set_type(probe, MS_SHARED));
  int lowest = probe->mnt_group_id;
  KASSERT_EQ(0, set_type(probe, MS_PRIVATE));
  struct vfsmount *n = fresh();
  KASSERT_TRUE(!IS_ERR(n));
  int err;
  {
    clones_left = 1;  // the copy for the first peer succeeds, the second fails
    fault_point_scope fp("mount.clone_mnt", fail_clone, nullptr);
    err = graft(r, x, [&] { return real_mount(n); });
  }
  KEXPECT_EQ(-ENOMEM, err);
  KEXPECT_EQ(mounts, nr_mounts(ns));
  KEXPECT_TRUE(on(r, x) == nullptr && on(&on(r, b)->mnt, x) == nullptr && on(&on(r, c)->mnt, x) == nullptr);
  KASSERT_EQ(0, set_type(probe, MS_SHARED));
  KEXPECT_EQ(lowest, probe->mnt_group_id);
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// get_dominating_id: the group of the nearest master with a member under the root.
KTEST_LATE(mntns, dominating_id_of_a_slave) {
  int before = live();
  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  struct vfsmount *r = root_of(ns);
  struct dentry *a = dir(r->mnt_root, "a"), *b = dir(r->mnt_root, "b");
  KASSERT_TRUE(a && b);
  KASSERT_EQ(0, set_type(ns->root, MS_SHARED));
  KASSERT_EQ(0, bind(r, a, false, r, b));
  struct mount *s = on(r, b);
  KASSERT_TRUE(s != nullptr);
  struct path root = {r, r->mnt_root}, under_b = {&s->mnt, s->mnt.mnt_root};
  KEXPECT_EQ(0, get_dominating_id(s, &root));  // a peer, not a slave
  KASSERT_EQ(0, set_type(s, MS_SLAVE));
  KEXPECT_EQ(ns->root->mnt_group_id, get_dominating_id(s, &root));
  KEXPECT_EQ(0, get_dominating_id(s, &under_b));  // the master is not visible from there
  put_mnt_ns(ns);
  KEXPECT_TRUE(wait_live(before));
}

// The namespace-file operations: get takes a reference on a task's namespace; install refuses a
// caller whose fs_struct is shared.
KTEST_LATE(mntns, namespace_file_operations) {
  struct mnt_namespace *mine = current->nsproxy->mnt_ns;
  int count = atomic_read(&mine->count);
  struct ns_common *got = mntns_operations.get(current);
  KASSERT_TRUE(got == &mine->ns);
  KEXPECT_EQ(count + 1, atomic_read(&mine->count));
  mntns_operations.put(got);
  KEXPECT_EQ(count, atomic_read(&mine->count));

  struct mnt_namespace *ns = mkns();
  KASSERT_TRUE(ns);
  KASSERT_TRUE(current->fs->users > 1);  // a kernel thread shares the boot fs_struct
  KEXPECT_EQ(-EINVAL, mntns_operations.install(current->nsproxy, &ns->ns));
  KEXPECT_TRUE(current->nsproxy->mnt_ns == mine);
  put_mnt_ns(ns);
}

// mount_subtree: the dentry of a path inside a private mount, the super block active and
// s_umount held; the private mount itself is gone.
KTEST_LATE(mntns, mount_subtree_looks_up_inside) {
  int before = live();
  struct vfsmount *m = fresh();
  KASSERT_TRUE(!IS_ERR(m));
  struct dentry *deep = dir(dir(m->mnt_root, "a"), "deeper");
  KASSERT_TRUE(deep);
  struct super_block *sb = m->mnt_sb;
  struct dentry *d = mount_subtree(m, "a/deeper");
  KASSERT_TRUE(!IS_ERR(d));
  KEXPECT_TRUE(d == deep);
  KEXPECT_TRUE(KWAIT_WITHIN(50, atomic_read(&sb->s_active) == 1));  // the private mount's went
  KEXPECT_EQ(0, down_read_trylock(&sb->s_umount));
  up_write(&sb->s_umount);
  dput(d);
  deactivate_super(sb);
  KEXPECT_TRUE(wait_live(before));

  struct vfsmount *m2 = fresh();
  KASSERT_TRUE(!IS_ERR(m2));
  KEXPECT_EQ(-ENOENT, PTR_ERR(mount_subtree(m2, "nothere")));
  KEXPECT_TRUE(wait_live(before));
}

// unshare(CLONE_NEWNS) through the system call, from a kernel thread: its working directory on a
// non-root mount follows to the copy, a mount made in the copy is not seen in the old tree, setns
// back into the old namespace lands on the top of what is stacked on its root, and the copy (left
// by then) and the old one (at the thread's exit) unmount their trees.
namespace {
struct unshare_run {
  int err = -1;
  bool cwd_moved, invisible, root_on_top, second_gone;
  struct completion done;
};

int unshare_fn(void *arg) {
  auto *u = static_cast<unshare_run *>(arg);
  // First a namespace of its own, so that nothing here shows in anyone else's tree.
  int err = (int)sys_unshare(CL_NEW_MNT_NS);
  struct mnt_namespace *first = err ? nullptr : current->nsproxy->mnt_ns;
  struct mount *m = first ? mount_new(&first->root->mnt, first->root->mnt.mnt_root) : nullptr;
  struct dentry *a = m ? dir(m->mnt.mnt_root, "a") : nullptr, *b = m ? dir(m->mnt.mnt_root, "b") : nullptr;
  if (!a || !b) {
    u->err = err ? err : -ENOMEM;
    complete(&u->done);
    return 0;
  }
  struct path wd = {&m->mnt, a};
  set_fs_pwd(current->fs, &wd);
  get_mnt_ns(first);  // kept for the checks below and the setns
  u->err = (int)sys_unshare(CL_NEW_MNT_NS);
  struct mnt_namespace *second = current->nsproxy->mnt_ns;
  struct path pwd = fs_path_of(current->fs, false);
  u->cwd_moved = !u->err && second != first && pwd.mnt != &m->mnt && real_mount(pwd.mnt)->mnt_ns == second &&
                 pwd.dentry == a;
  int live_before = live();
  struct mount *in_second = mount_new(pwd.mnt, b);
  u->invisible = in_second && on(&m->mnt, b) == nullptr && live() == live_before + 1;

  u->root_on_top = !mntns_operations.install(current->nsproxy, &first->ns) && current->nsproxy->mnt_ns == first &&
                   fs_path_of(current->fs, true).mnt == &m->mnt &&
                   fs_path_of(current->fs, true).dentry == m->mnt.mnt_root;
  put_mnt_ns(first);  // the thread's set holds it now
  for (int i = 0; i < 50 && live() != live_before; i++) schedule_timeout_interruptible(1);
  u->second_gone = live() == live_before;
  complete(&u->done);
  return 0;
}
}  // namespace

KTEST_LATE(mntns, unshare_moves_cwd_and_exit_unmounts) {
  int before = live();
  struct mnt_namespace *mine = current->nsproxy->mnt_ns;
  unshare_run u;
  init_completion(&u.done);
  KASSERT_TRUE(!IS_ERR(kthread_run(unshare_fn, &u, "mntns-unshare")));
  wait_for_completion(&u.done);
  KEXPECT_EQ(0, u.err);
  KEXPECT_TRUE(u.cwd_moved);
  KEXPECT_TRUE(u.invisible);
  KEXPECT_TRUE(u.root_on_top);
  KEXPECT_TRUE(u.second_gone);
  KEXPECT_TRUE(current->nsproxy->mnt_ns == mine);
  KEXPECT_TRUE(wait_live(before));  // the thread's exit took the first tree down
}
