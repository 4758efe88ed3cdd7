// POSIX ACLs on a testfs tree mounted with ACLs: setting and reading them through the two
// attribute handlers, the permission check of the path walk consulting them, the new inode's
// lists, mode changes, and the inode cache's protocol against a concurrent set, on one CPU step
// by step and on both CPUs at once.
#include <vorex/atomic.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/posix_acl.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <vorex/syscalls.h>
#include <vorex/xattr.h>

#include "cpu_thread.h"
#include "fs/tests/xattr_fixture.h"

using namei_fixture::as_user;
using xattr_fixture::acl_entry;
using xattr_fixture::make_acl;
using xattr_fixture::own;
using xattr_fixture::value_of;
using xattr_fixture::xtree;

namespace {

// Owner rw-, user 1000 r--, owning group r--, mask r--, other ---.
constexpr acl_entry named_reader[] = {
    {ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}};
constexpr acl_entry plain_0640[] = {{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}};

int may(struct dentry *d, int mask) { return inode_permission(d->d_inode, mask); }

}  // namespace

KTEST_LATE(acl, set_and_read_through_handlers) {
  xtree t;
  struct dentry *f = t.file(nullptr, "f", 0600);
  struct dentry *d = t.dir(nullptr, "d");
  struct dentry *l = t.link(nullptr, "l", "f");
  KASSERT_TRUE(t.ok && f && d && l);
  own(f, 0, 0, 0600);
  struct inode *inode = f->d_inode;
  u8 buf[64];

  xattr_fixture::acl_value v = value_of(named_reader);
  KASSERT_EQ(0l, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, v.bytes, v.size, 0));
  // The mask shows as the group bits; the list is cached as it was given.
  KEXPECT_EQ((umode_t)(S_IFREG | 0640), inode->i_mode);
  KEXPECT_EQ(44l, sys_getxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, v.bytes, 44));
  KEXPECT_EQ(2u, buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24);
  KEXPECT_EQ(-ERANGE, sys_getxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, buf, 20));
  KEXPECT_EQ(-ENODATA, sys_getxattr("f", XATTR_NAME_POSIX_ACL_DEFAULT, buf, sizeof(buf)));
  char list[64];
  KEXPECT_EQ(24l, sys_listxattr("f", list, sizeof(list)));
  KEXPECT_EQ(0, strcmp(list, XATTR_NAME_POSIX_ACL_ACCESS));

  // The named user reads through the list; others do not; a mask of nothing shuts him out.
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(0, may(f, MAY_READ));
    KEXPECT_EQ(-EACCES, may(f, MAY_WRITE));
    // Not the owner: he may not change the list.
    KEXPECT_EQ(-EPERM, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, v.bytes, v.size, 0));
  }
  {
    as_user u(1001, 1001);
    KEXPECT_EQ(-EACCES, may(f, MAY_READ));
  }
  constexpr acl_entry masked[] = {
      {ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 0}, {ACL_OTHER, 0}};
  xattr_fixture::acl_value m = value_of(masked);
  KEXPECT_EQ(0l, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, m.bytes, m.size, 0));
  KEXPECT_EQ((umode_t)(S_IFREG | 0600), inode->i_mode);
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-EACCES, may(f, MAY_READ));
  }

  // Values that are refused, and the 4-byte one that removes.
  constexpr acl_entry no_mask[] = {{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}};
  xattr_fixture::acl_value bad = value_of(no_mask);
  KEXPECT_EQ(-EINVAL, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, bad.bytes, bad.size, 0));
  KEXPECT_EQ(-EINVAL, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, v.bytes, 10, 0));
  xattr_fixture::acl_value v1 = value_of(named_reader, 1);
  KEXPECT_EQ(-EOPNOTSUPP, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, v1.bytes, v1.size, 0));
  KEXPECT_EQ(44l, sys_getxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0));
  KEXPECT_EQ(0l, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, v.bytes, 4, 0));
  KEXPECT_EQ(-ENODATA, sys_getxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0));

  // A list that says no more than a mode becomes the mode, and no list is kept.
  xattr_fixture::acl_value p = value_of(plain_0640);
  KEXPECT_EQ(0l, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, p.bytes, p.size, 0));
  KEXPECT_EQ((umode_t)(S_IFREG | 0640), inode->i_mode);
  KEXPECT_TRUE(inode->i_acl == nullptr);
  KEXPECT_EQ(-ENODATA, sys_getxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0));

  // Default lists belong on directories only; removing one elsewhere is no error.
  KEXPECT_EQ(-EACCES, sys_setxattr("f", XATTR_NAME_POSIX_ACL_DEFAULT, v.bytes, v.size, 0));
  KEXPECT_EQ(0l, sys_removexattr("f", XATTR_NAME_POSIX_ACL_DEFAULT));
  KEXPECT_EQ(0l, sys_setxattr("d", XATTR_NAME_POSIX_ACL_DEFAULT, v.bytes, v.size, 0));
  KEXPECT_EQ(44l, sys_getxattr("d", XATTR_NAME_POSIX_ACL_DEFAULT, buf, sizeof(buf)));
  KEXPECT_EQ(0l, sys_removexattr("d", XATTR_NAME_POSIX_ACL_DEFAULT));
  KEXPECT_EQ(-ENODATA, sys_getxattr("d", XATTR_NAME_POSIX_ACL_DEFAULT, buf, sizeof(buf)));

  // Symbolic links carry none; without the mount flag nothing does.
  KEXPECT_EQ(-EOPNOTSUPP, sys_lgetxattr("l", XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)));
  t.t.mnt->mnt_sb->s_flags &= ~MS_POSIXACL;
  KEXPECT_EQ(-EOPNOTSUPP, sys_setxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, v.bytes, v.size, 0));
  KEXPECT_EQ(-EOPNOTSUPP, sys_getxattr("f", XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)));
  t.t.mnt->mnt_sb->s_flags |= MS_POSIXACL;
}

KTEST_LATE(acl, chmod_and_new_inodes) {
  xtree t;
  struct dentry *f = t.file(nullptr, "f", 0600);
  struct dentry *d = t.dir(nullptr, "d", 0755);
  KASSERT_TRUE(t.ok && f && d);
  struct inode *inode = f->d_inode;

  // A mode change moves the mask, not the owning group's entry.
  struct posix_acl *acl = make_acl(named_reader);
  KASSERT_TRUE(acl);
  KEXPECT_EQ(0, set_posix_acl(inode, ACL_TYPE_ACCESS, acl));
  posix_acl_release(acl);
  inode->i_mode = S_IFREG | 0750;
  KEXPECT_EQ(0, posix_acl_chmod(inode, 0750));
  acl = get_acl(inode, ACL_TYPE_ACCESS);
  KASSERT_TRUE(!IS_ERR_OR_NULL(acl));
  KEXPECT_EQ(7, acl->a_entries[0].e_perm);
  KEXPECT_EQ(4, acl->a_entries[2].e_perm);  // owning group as it was
  KEXPECT_EQ(5, acl->a_entries[3].e_perm);  // mask from the group bits
  KEXPECT_EQ(0, acl->a_entries[4].e_perm);
  posix_acl_release(acl);

  // A default list with a named user rwx: a new file inherits it, the umask does not apply,
  // and the mask follows the requested mode.
  constexpr acl_entry inherit[] = {
      {ACL_USER_OBJ, 7}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 5}, {ACL_MASK, 7}, {ACL_OTHER, 0}};
  acl = make_acl(inherit);
  KASSERT_TRUE(acl);
  KEXPECT_EQ(0, set_posix_acl(d->d_inode, ACL_TYPE_DEFAULT, acl));
  posix_acl_release(acl);
  int old_umask = (int)sys_umask(077);
  struct posix_acl *dflt, *access;
  umode_t mode = S_IFREG | 0664;
  KEXPECT_EQ(0, posix_acl_create(d->d_inode, &mode, &dflt, &access));
  // Owner rw- from the mode, other --- from the list, group class rw- as the mask.
  KEXPECT_EQ((umode_t)(S_IFREG | 0660), mode);
  KEXPECT_TRUE(dflt == nullptr);  // files pass nothing on
  KASSERT_TRUE(access);
  static const u16 perms[] = {6, 7, 5, 6, 0};
  for (int i = 0; i < 5; i++) KEXPECT_EQ(perms[i], access->a_entries[i].e_perm);
  KEXPECT_EQ(1000u, access->a_entries[1].e_id);
  posix_acl_release(access);
  // A directory inherits the default list as its own default too.
  mode = S_IFDIR | 0777;
  KEXPECT_EQ(0, posix_acl_create(d->d_inode, &mode, &dflt, &access));
  KEXPECT_EQ((umode_t)(S_IFDIR | 0770), mode);
  KEXPECT_TRUE(dflt && access);
  posix_acl_release(dflt);
  posix_acl_release(access);
  // Without a default list the umask narrows the mode; so does simple_acl_create's.
  mode = S_IFREG | 0666;
  KEXPECT_EQ(0, posix_acl_create(t.t.mnt->mnt_root->d_inode, &mode, &dflt, &access));
  KEXPECT_EQ((umode_t)(S_IFREG | 0600), mode);
  KEXPECT_TRUE(!dflt && !access);
  struct dentry *n = t.file(d, "n", 0666);
  KASSERT_TRUE(n);
  forget_all_cached_acls(n->d_inode);
  n->d_inode->i_mode = S_IFREG | 0666;
  KEXPECT_EQ(0, simple_acl_create(d->d_inode, n->d_inode));
  KEXPECT_EQ((umode_t)(S_IFREG | 0660), n->d_inode->i_mode);
  KEXPECT_TRUE(n->d_inode->i_default_acl == nullptr);
  acl = get_cached_acl(n->d_inode, ACL_TYPE_ACCESS);
  KEXPECT_TRUE(!is_uncached_acl(acl) && acl && acl->a_count == 5);
  if (acl && !is_uncached_acl(acl)) posix_acl_release(acl);
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(0, may(n, MAY_READ | MAY_WRITE));
    KEXPECT_EQ(-EACCES, may(n, MAY_EXEC));
  }
  sys_umask(old_umask);
}

KTEST_LATE(acl, walk_reads_uncached_list) {
  // A list not yet read: the lock-free check cannot read it and asks for the reference walk,
  // which reads it from the file system and caches it.
  xtree t;
  struct dentry *f = t.from_disk(nullptr, "f", 0640);
  KASSERT_TRUE(t.ok && f);
  own(f, 0, 0, 0640);
  xattr_fixture::disk_acl = make_acl(named_reader);
  KASSERT_TRUE(xattr_fixture::disk_acl);
  struct inode *inode = f->d_inode;
  atomic_set(&xattr_fixture::disk_reads, 0);
  {
    as_user u(1000, 1000);
    KEXPECT_EQ(-ECHILD, generic_permission(inode, MAY_READ | MAY_NOT_BLOCK));
    KEXPECT_EQ(0, atomic_read(&xattr_fixture::disk_reads));
    long fd = sys_open("f", O_RDONLY, 0);
    KEXPECT_TRUE(fd >= 0);
    if (fd >= 0) sys_close((unsigned)fd);
    KEXPECT_EQ(1, atomic_read(&xattr_fixture::disk_reads));
    KEXPECT_TRUE(inode->i_acl == xattr_fixture::disk_acl);
    // Cached now: the lock-free check decides alone.
    KEXPECT_EQ(0, generic_permission(inode, MAY_READ | MAY_NOT_BLOCK));
    KEXPECT_EQ(-EACCES, generic_permission(inode, MAY_WRITE | MAY_NOT_BLOCK));
    KEXPECT_EQ(-EACCES, (int)sys_open("f", O_WRONLY, 0));
    KEXPECT_EQ(1, atomic_read(&xattr_fixture::disk_reads));
  }
  // The owner's bits are the owner's, whatever the list says.
  KEXPECT_EQ(0, generic_permission(inode, MAY_WRITE | MAY_NOT_BLOCK));
}

namespace {

struct posix_acl *newer;
void set_during_read(struct inode *inode) { set_cached_acl(inode, ACL_TYPE_ACCESS, newer); }
void forget_during_read(struct inode *inode) { forget_cached_acl(inode, ACL_TYPE_ACCESS); }
struct posix_acl *mark_seen;
void record_mark(struct inode *inode) { mark_seen = READ_ONCE(inode->i_acl); }

}  // namespace

KTEST_LATE(acl, cache_protocol) {
  xtree t;
  struct dentry *f = t.from_disk(nullptr, "f");
  KASSERT_TRUE(t.ok && f);
  struct inode *inode = f->d_inode;
  struct posix_acl *older = make_acl(named_reader);
  newer = make_acl(plain_0640);
  KASSERT_TRUE(older && newer);
  xattr_fixture::disk_acl = older;
  KEXPECT_TRUE(inode->i_acl == ACL_NOT_CACHED);

  // A set that lands while the file system is read wins: the reader gets the older list, the
  // cache keeps the newer one.
  xattr_fixture::during_get_acl = set_during_read;
  struct posix_acl *got = get_acl(inode, ACL_TYPE_ACCESS);
  KEXPECT_TRUE(got == older);
  KEXPECT_TRUE(inode->i_acl == newer);
  KEXPECT_EQ(2, atomic_read(&older->a_refcount));  // the disk's and ours: none for the cache
  KEXPECT_EQ(2, atomic_read(&newer->a_refcount));
  posix_acl_release(got);

  // A forget meanwhile leaves the field uncached.
  forget_cached_acl(inode, ACL_TYPE_ACCESS);
  xattr_fixture::during_get_acl = forget_during_read;
  got = get_acl(inode, ACL_TYPE_ACCESS);
  KEXPECT_TRUE(got == older);
  KEXPECT_TRUE(inode->i_acl == ACL_NOT_CACHED);
  posix_acl_release(got);

  // While the read is under way the field holds this task's mark, which is not a list.
  xattr_fixture::during_get_acl = record_mark;
  got = get_acl(inode, ACL_TYPE_ACCESS);
  KEXPECT_TRUE(mark_seen == (struct posix_acl *)((unsigned long)current + 1));
  KEXPECT_TRUE(is_uncached_acl(mark_seen));
  KEXPECT_TRUE(got == older && inode->i_acl == older);
  posix_acl_release(got);
  forget_cached_acl(inode, ACL_TYPE_ACCESS);
  xattr_fixture::during_get_acl = nullptr;

  // A failed read leaves the field as it was found, so the next reader asks again.
  xattr_fixture::disk_error = -EIO;
  KEXPECT_EQ(-EIO, PTR_ERR(get_acl(inode, ACL_TYPE_ACCESS)));
  KEXPECT_TRUE(inode->i_acl == ACL_NOT_CACHED);
  xattr_fixture::disk_error = 0;

  // Another task's read under way: ours is not cached over its mark.
  static int other_task;
  struct posix_acl *other_mark = (struct posix_acl *)((unsigned long)&other_task + 1);
  inode->i_acl = other_mark;
  got = get_acl(inode, ACL_TYPE_ACCESS);
  KEXPECT_TRUE(got == older);
  KEXPECT_TRUE(inode->i_acl == other_mark);
  posix_acl_release(got);
  inode->i_acl = ACL_NOT_CACHED;

  // An undisturbed read caches; the cached list is then handed out without asking.
  atomic_set(&xattr_fixture::disk_reads, 0);
  got = get_acl(inode, ACL_TYPE_ACCESS);
  KEXPECT_TRUE(got == older && inode->i_acl == older);
  posix_acl_release(got);
  got = get_acl(inode, ACL_TYPE_ACCESS);
  posix_acl_release(got);
  KEXPECT_EQ(1, atomic_read(&xattr_fixture::disk_reads));
  KEXPECT_EQ(2, atomic_read(&older->a_refcount));  // the disk's and the cache's
  forget_all_cached_acls(inode);
  KEXPECT_EQ(1, atomic_read(&older->a_refcount));
  KEXPECT_EQ(1, atomic_read(&newer->a_refcount));
  posix_acl_release(newer);
  newer = nullptr;
}

namespace {

struct race {
  struct inode *inode;
  int rounds;
  atomic_t go, ack;  // the round the reader may start, and the last one it finished
  struct completion done;
};

void wait_for_round(atomic_t *a, int round) {
  while (atomic_read(a) < round) _cond_resched();
}

// How long the reader dwells between reading the disk and answering, varied by round (as is the
// setter's start) so that the set on the other CPU lands before, inside and after that window.
int dwell;
void dwell_in_read(struct inode *) {
  for (int n = 0; n < READ_ONCE(dwell); n++) barrier();
}

int racing_reader(void *data) {
  auto *r = static_cast<race *>(data);
  for (int i = 1; i <= r->rounds; i++) {
    WRITE_ONCE(dwell, (i * 37) % 400);
    wait_for_round(&r->go, i);
    struct posix_acl *got = get_acl(r->inode, ACL_TYPE_ACCESS);
    if (!IS_ERR_OR_NULL(got)) posix_acl_release(got);
    atomic_set(&r->ack, i);
  }
  complete(&r->done);
  ktest_park();
}

}  // namespace

KTEST_LATE(acl, cache_never_keeps_an_older_list) {
  // Each round the reader on the other CPU fills the cache from the "disk" while this CPU sets a
  // new list, disk first and cache second as a file system's set_acl does. Whatever the order,
  // once both are done the cache holds the newest list.
  xtree t;
  struct dentry *f = t.from_disk(nullptr, "f");
  KASSERT_TRUE(t.ok && f);
  struct posix_acl *lists[2] = {make_acl(named_reader), make_acl(plain_0640)};
  KASSERT_TRUE(lists[0] && lists[1]);
  race r = {f->d_inode, 1000, ATOMIC_INIT(0), ATOMIC_INIT(0), {}};
  xattr_fixture::during_get_acl = dwell_in_read;
  init_completion(&r.done);
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), racing_reader, &r, "acl-reader");
  KASSERT_TRUE(!IS_ERR(k));
  int stale = 0;
  for (int i = 1; i <= r.rounds; i++) {
    struct posix_acl *older = lists[i & 1], *newest = lists[(i + 1) & 1];
    forget_cached_acl(r.inode, ACL_TYPE_ACCESS);
    WRITE_ONCE(xattr_fixture::disk_acl, older);
    atomic_set(&r.go, i);
    for (int n = 0; n < (i * 53) % 400; n++) barrier();
    WRITE_ONCE(xattr_fixture::disk_acl, newest);
    set_cached_acl(r.inode, ACL_TYPE_ACCESS, newest);
    wait_for_round(&r.ack, i);
    if (READ_ONCE(r.inode->i_acl) != newest) stale++;
  }
  wait_for_completion(&r.done);
  xattr_fixture::during_get_acl = nullptr;
  KEXPECT_EQ(0, stale);
  // Every reference taken on the way was given back.
  forget_all_cached_acls(r.inode);
  xattr_fixture::disk_acl = nullptr;
  KEXPECT_EQ(1, atomic_read(&lists[0]->a_refcount));
  KEXPECT_EQ(1, atomic_read(&lists[1]->a_refcount));
  posix_acl_release(lists[0]);
  posix_acl_release(lists[1]);
}
