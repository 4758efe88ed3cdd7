// Inode attributes on the running kernel: link counts and the super block's remove count, owners
// of new inodes, set-id and capability removal before writes, the access-time rules over
// hand-built mounts, modification-time updates, device inodes, the flag word, locking two
// inodes, bad inodes and the stacking copies.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/list_lru.h>
#include <vorex/mount.h>
#include <vorex/mm.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>

#include "fs/tests/mount_fixture.h"
#include "log_scan.h"

namespace {

struct file_system_type attr_type = {"attrfs", 0};

int evictions;
void count_evict(struct inode *inode) {
  evictions++;
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}
constinit const struct super_operations attr_sops = {.evict_inode = count_evict};

struct test_sb {
  struct super_block sb;
  test_sb(unsigned long flags = MS_ACTIVE, u32 gran = 1) {
    memset(&sb, 0, sizeof(sb));
    INIT_HLIST_BL_HEAD(&sb.s_anon);
    sb.s_type = &attr_type;
    strcpy(sb.s_id, "attr0");
    sb.s_time_gran = gran;
    sb.s_flags = flags;
    sb.s_op = &attr_sops;
    mutex_init(&sb.s_vfs_rename_mutex);
    spin_lock_init(&sb.s_inode_list_lock);
    INIT_LIST_HEAD(&sb.s_inodes);
    spin_lock_init(&sb.s_inode_wblist_lock);
    INIT_LIST_HEAD(&sb.s_inodes_wb);
    ok = list_lru_init(&sb.s_dentry_lru) == 0 && list_lru_init(&sb.s_inode_lru) == 0;
    // Writes and access-time updates enter the freeze levels.
    init_waitqueue_head(&sb.s_writers.wait_unfrozen);
    for (auto &sem : sb.s_writers.rw_sem) ok = percpu_init_rwsem(&sem) == 0 && ok;
  }
  ~test_sb() {
    for (auto &sem : sb.s_writers.rw_sem) percpu_free_rwsem(&sem);
    list_lru_destroy(&sb.s_dentry_lru);
    list_lru_destroy(&sb.s_inode_lru);
  }
  bool ok;
};

const struct inode_operations plain_iops = {};

void init_inode(struct inode *inode, struct super_block *sb, umode_t mode,
                const struct inode_operations *iops = &plain_iops) {
  memset(inode, 0, sizeof(*inode));
  inode->i_mode = mode;
  inode->i_sb = sb;
  inode->i_op = iops;
  inode->i_nlink = 1;
  inode->i_ino = 77;
  spin_lock_init(&inode->i_lock);
  init_rwsem(&inode->i_rwsem);
  INIT_HLIST_HEAD(&inode->i_dentry);
  atomic_set(&inode->i_count, 2);
}

// A nameless dentry bound to `inode` (which keeps the reference the binding takes).
struct dentry *dentry_of(struct inode *inode) {
  struct dentry *d = d_alloc_pseudo(inode->i_sb, nullptr);
  if (d) {
    ihold(inode);
    d_instantiate(d, inode);
  }
  return d;
}

// Runs with the caller's credentials less (or plus) one capability, and with the given fsuid.
struct cred_scope {
  const struct cred *old = nullptr;
  struct cred *now = nullptr;
  cred_scope(int cap, bool has, u32 fsuid = 0) {
    now = prepare_creds();
    if (!now) return;
    if (has)
      now->cap_effective.cap[cap / 32] |= 1u << (cap % 32);
    else
      now->cap_effective.cap[cap / 32] &= ~(1u << (cap % 32));
    now->fsuid.val = fsuid;
    old = override_creds(now);
  }
  ~cred_scope() {
    if (!now) return;
    revert_creds(old);
    put_cred(now);
  }
};

int warnings_from(u64 from, const char *file) {
  int n = 0;
  log_each_since(from, [&](const char *t, size_t len) {
    if (log_text_contains(t, len, "WARNING: CPU:", 13) && log_text_contains(t, len, file, strlen(file))) n++;
  });
  return n;
}

}  // namespace

KTEST_LATE(attr, link_counts_keep_the_remove_count) {
  test_sb t;
  struct inode inode;
  init_inode(&inode, &t.sb, S_IFREG | 0644);
  u64 from = log_seq_now();

  // An O_TMPFILE inode being linked: 0 -> 1 without a warning, one fewer nameless inode.
  inode.i_nlink = 0;
  inode.i_state = IST_LINKABLE;
  atomic_long_set(&t.sb.s_remove_count, 1);
  inc_nlink(&inode);
  KEXPECT_EQ(1u, inode.i_nlink);
  KEXPECT_EQ(0, atomic_long_read(&t.sb.s_remove_count));
  KEXPECT_EQ(0, warnings_from(from, "inode_attr"));

  static const struct {
    const char *op;
    unsigned int before, arg, after;
    long remove_delta;
    int warnings;
  } cases[] = {
      {"drop", 2, 0, 1, 0, 0},  {"drop", 1, 0, 0, 1, 0},  {"drop", 0, 0, (unsigned)-1, 0, 1},
      {"inc", 0, 0, 1, -1, 1},  {"inc", 3, 0, 4, 0, 0},   {"clear", 2, 0, 0, 1, 0},
      {"clear", 0, 0, 0, 0, 0}, {"set", 0, 3, 3, -1, 0},  {"set", 2, 0, 0, 1, 0},
      {"set", 2, 5, 5, 0, 0},
  };
  for (const auto &c : cases) {
    inode.i_nlink = c.before;
    inode.i_state = 0;
    atomic_long_set(&t.sb.s_remove_count, 10);
    from = log_seq_now();
    if (!strcmp(c.op, "drop"))
      drop_nlink(&inode);
    else if (!strcmp(c.op, "inc"))
      inc_nlink(&inode);
    else if (!strcmp(c.op, "clear"))
      clear_nlink(&inode);
    else
      set_nlink(&inode, c.arg);
    KEXPECT_EQ(c.after, inode.i_nlink);
    KEXPECT_EQ(10 + c.remove_delta, atomic_long_read(&t.sb.s_remove_count));
    KEXPECT_EQ(c.warnings, warnings_from(from, "inode_attr"));
  }
}

KTEST_LATE(attr, owners_of_new_inodes) {
  test_sb t;
  struct inode dir, inode;
  init_inode(&dir, &t.sb, S_IFDIR | 0775);
  dir.i_gid.val = 500;
  const struct cred *cred = current_cred();
  static const struct {
    bool sgid_dir;
    umode_t mode;
    u32 gid;
    umode_t want_mode;
  } cases[] = {
      {false, S_IFREG | 0644, (u32)-2, S_IFREG | 0644},
      {true, S_IFREG | 0644, 500, S_IFREG | 0644},
      {true, S_IFDIR | 0755, 500, S_IFDIR | S_ISGID | 0755},
      {false, S_IFDIR | 0755, (u32)-2, S_IFDIR | 0755},
  };
  for (const auto &c : cases) {
    dir.i_mode = S_IFDIR | 0775 | (c.sgid_dir ? S_ISGID : 0);
    init_inode(&inode, &t.sb, 0);
    inode_init_owner(&inode, &dir, c.mode);
    KEXPECT_EQ(cred->fsuid.val, inode.i_uid.val);
    KEXPECT_EQ(c.gid == (u32)-2 ? cred->fsgid.val : c.gid, inode.i_gid.val);
    KEXPECT_EQ(c.want_mode, inode.i_mode);
  }
  init_inode(&inode, &t.sb, 0);
  inode_init_owner(&inode, nullptr, S_IFREG | 0600);
  KEXPECT_EQ(cred->fsgid.val, inode.i_gid.val);

  // The owner, or CAP_FOWNER for a mapped owner.
  static const struct {
    u32 owner, fsuid;
    bool cap, want;
  } owners[] = {{1000, 1000, false, true}, {1000, 1001, true, true}, {1000, 1001, false, false},
                {(u32)-1, 1001, true, false}};
  for (const auto &o : owners) {
    inode.i_uid.val = o.owner;
    cred_scope scope(CAP_FOWNER, o.cap, o.fsuid);
    KEXPECT_EQ(o.want, inode_owner_or_capable(&inode));
  }
}

namespace {
ssize_t caps_getxattr(struct dentry *, const char *name, void *, size_t) {
  return strcmp(name, "security.capability") ? -61 : 20;
}
// The file system's side of an attribute change: the last request and the calls, and the error
// removing file capabilities answers.
struct setattr_record {
  struct dentry *dentry;
  struct iattr attr;
  unsigned long calls;
  int removexattr_error;
} seen;
int recording_setattr(struct dentry *dentry, struct iattr *attr) {
  seen.dentry = dentry;
  seen.attr = *attr;
  seen.calls++;
  if (attr->ia_valid & ATTR_MODE) dentry->d_inode->i_mode = attr->ia_mode;
  return 0;
}
int caps_removexattr(struct dentry *, const char *) { return seen.removexattr_error; }
const struct inode_operations caps_iops = {
    .setattr = recording_setattr, .getxattr = caps_getxattr, .removexattr = caps_removexattr};
const struct inode_operations recording_iops = {.setattr = recording_setattr};

// file_remove_privs under the inode's lock, as the write path calls it.
int remove_privs_locked(struct file *file) {
  inode_lock(file->f_inode);
  int err = file_remove_privs(file);
  inode_unlock(file->f_inode);
  return err;
}
}  // namespace

KTEST_LATE(attr, privileges_stripped_by_writes) {
  test_sb t;
  struct inode inode;
  static const struct {
    umode_t mode;
    bool fsetid;
    bool file_caps;
    int mask;
  } cases[] = {
      {S_IFREG | 04755, false, false, ATTR_KILL_SUID},
      {S_IFREG | 06755, false, false, ATTR_KILL_SUID | ATTR_KILL_SGID},
      {S_IFREG | 02745, false, false, 0},  // set-group-id without group execute: mandatory locking
      {S_IFREG | 04755, true, false, 0},
      {S_IFDIR | 06755, false, false, 0},
      {S_IFREG | 0755, false, true, ATTR_KILL_PRIV},
      {S_IFREG | 04755, false, true, ATTR_KILL_SUID | ATTR_KILL_PRIV},
  };
  for (const auto &c : cases) {
    init_inode(&inode, &t.sb, c.mode, c.file_caps ? &caps_iops : &plain_iops);
    struct dentry *d = dentry_of(&inode);
    KASSERT_TRUE(d != nullptr);
    cred_scope scope(CAP_FSETID, c.fsetid);
    KEXPECT_EQ(c.mask, dentry_needs_remove_privs(d));
    // The cached "nothing to strip" flag short-cuts everything.
    inode.i_flags = S_NOSEC;
    KEXPECT_EQ(0, dentry_needs_remove_privs(d));
    dput(d);
  }

  // A write through a file: notify_change strips the bits (forced); on a super block that allows
  // it the inode then caches that there is nothing left, and the next write asks nothing.
  struct test_sb nosec(MS_ACTIVE | MS_NOSEC);
  init_inode(&inode, &nosec.sb, S_IFREG | 04755, &recording_iops);
  struct dentry *d = dentry_of(&inode);
  KASSERT_TRUE(d != nullptr);
  test_mount tm(d, &nosec.sb, 0);
    struct vfsmount &mnt = *tm.mnt;
  struct file file = {};
  file.f_path = {&mnt, d};
  file.f_inode = &inode;
  cred_scope scope(CAP_FSETID, false);

  unsigned long calls = seen.calls;
  KEXPECT_EQ(0, remove_privs_locked(&file));
  KEXPECT_EQ(calls + 1, seen.calls);
  KEXPECT_TRUE(seen.dentry == d);
  KEXPECT_EQ((unsigned)(ATTR_KILL_SUID | ATTR_FORCE | ATTR_MODE), seen.attr.ia_valid);
  KEXPECT_EQ(S_IFREG | 0755, inode.i_mode);
  KEXPECT_EQ((unsigned)S_NOSEC, inode.i_flags);
  inode.i_mode = S_IFREG | 04755;  // someone sets it again without clearing the flag
  KEXPECT_EQ(0, remove_privs_locked(&file));
  KEXPECT_EQ(calls + 1, seen.calls);

  // A failed strip is returned and caches nothing, even where only file capabilities (no mode
  // bit) were to go.
  struct inode capped;
  init_inode(&capped, &nosec.sb, S_IFREG | 0755, &caps_iops);
  struct dentry *dc = dentry_of(&capped);
  KASSERT_TRUE(dc != nullptr);
  struct file cfile = {};
  cfile.f_path = {&mnt, dc};
  cfile.f_inode = &capped;
  seen.removexattr_error = -EPERM;
  KEXPECT_EQ(-EPERM, remove_privs_locked(&cfile));
  KEXPECT_EQ(calls + 1, seen.calls);
  seen.removexattr_error = 0;
  KEXPECT_EQ(0u, capped.i_flags & S_NOSEC);
  // Removed, they leave a forced change with nothing else to do: it still reaches the file system.
  KEXPECT_EQ(0, remove_privs_locked(&cfile));
  KEXPECT_EQ(calls + 2, seen.calls);
  KEXPECT_EQ((unsigned)ATTR_FORCE, seen.attr.ia_valid);
  dput(dc);

  // Without the super block's consent the check is repeated every time.
  init_inode(&inode, &t.sb, S_IFREG | 0644);
  struct dentry *d2 = dentry_of(&inode);
  KASSERT_TRUE(d2 != nullptr);
  file.f_path.dentry = d2;
  KEXPECT_EQ(0, file_remove_privs(&file));
  KEXPECT_EQ(0u, inode.i_flags);
  dput(d2);
  dput(d);
}

KTEST_LATE(attr, access_time_rules) {
  static const struct {
    const char *what;
    int mnt_flags;
    unsigned long sb_flags;
    bool dir;
    unsigned int i_flags;
    bool unmapped;
    int atime_ago, mtime_ago, ctime_ago;  // seconds before now
    bool want;
  } cases[] = {
      {"plain", 0, 0, false, 0, false, 10, 100, 100, true},
      {"noatime mount", MNT_NOATIME, 0, false, 0, false, 10, 100, 100, false},
      {"nodiratime mount, directory", MNT_NODIRATIME, 0, true, 0, false, 10, 100, 100, false},
      {"nodiratime mount, file", MNT_NODIRATIME, 0, false, 0, false, 10, 100, 100, true},
      {"relatime, atime newest, under a day", MNT_RELATIME, 0, false, 0, false, 10, 100, 100, false},
      {"relatime, a day later", MNT_RELATIME, 0, false, 0, false, 86401, 90000, 90000, true},
      {"relatime, modified since", MNT_RELATIME, 0, false, 0, false, 100, 10, 200, true},
      {"relatime, changed since", MNT_RELATIME, 0, false, 0, false, 100, 200, 10, true},
      {"read-only super block", 0, MS_RDONLY, false, 0, false, 10, 100, 100, false},
      {"noatime super block", 0, MS_NOATIME, false, 0, false, 10, 100, 100, false},
      {"nodiratime super block, directory", 0, MS_NODIRATIME, true, 0, false, 10, 100, 100, false},
      {"inode flag", 0, 0, false, S_NOATIME, false, 10, 100, 100, false},
      {"unmapped owner", 0, 0, false, 0, true, 10, 100, 100, false},
  };
  for (const auto &c : cases) {
    test_sb t(MS_ACTIVE | c.sb_flags, 1000000000);
    struct inode inode;
    init_inode(&inode, &t.sb, c.dir ? S_IFDIR | 0755 : S_IFREG | 0644);
    inode.i_flags = c.i_flags;
    if (c.unmapped) inode.i_uid.val = (u32)-1;
    struct timespec now = current_fs_time(&t.sb);
    inode.i_atime = {now.tv_sec - c.atime_ago, 0};
    inode.i_mtime = {now.tv_sec - c.mtime_ago, 0};
    inode.i_ctime = {now.tv_sec - c.ctime_ago, 0};
    struct dentry *d = dentry_of(&inode);
    KASSERT_TRUE(d != nullptr);
    test_mount tm(d, &t.sb, c.mnt_flags);
    struct vfsmount &mnt = *tm.mnt;
    struct path path = {&mnt, d};
    bool got = atime_needs_update(&path, &inode);
    if (got != c.want) ktest_fail(ctx, __FILE__, __LINE__, c.what, got, c.want, true);
    dput(d);
  }
}

namespace {
int update_calls, update_flags;
int counting_update_time(struct inode *inode, struct timespec *time, int flags) {
  update_calls++;
  update_flags = flags;
  return generic_update_time(inode, time, flags);
}
const struct inode_operations timed_iops = {.update_time = counting_update_time};
}  // namespace

KTEST_LATE(attr, touch_atime_and_file_update_time) {
  test_sb t(MS_ACTIVE, 1000000000);
  struct inode inode;
  init_inode(&inode, &t.sb, S_IFREG | 0644, &timed_iops);
  struct dentry *d = dentry_of(&inode);
  KASSERT_TRUE(d != nullptr);
  test_mount tm(d, &t.sb, 0);
    struct vfsmount &mnt = *tm.mnt;
  struct path path = {&mnt, d};
  struct file file = {};
  file.f_path = path;
  file.f_inode = &inode;

  // A read-only mount keeps the access time, silently; a writable one takes it. (The clock may
  // still read 0 seconds this early: the times start before it.)
  inode.i_atime = inode.i_mtime = inode.i_ctime = {-10, 0};
  mnt.mnt_flags = MNT_READONLY;
  update_calls = 0;
  touch_atime(&path);
  KEXPECT_EQ(0, update_calls);
  KEXPECT_EQ(0, file_update_time(&file));
  KEXPECT_EQ(0, update_calls);
  mnt.mnt_flags = 0;
  touch_atime(&path);
  KEXPECT_EQ(1, update_calls);
  KEXPECT_EQ(S_ATIME, update_flags);
  struct timespec now = current_fs_time(&t.sb);
  KEXPECT_TRUE(inode.i_atime.tv_sec == now.tv_sec || inode.i_atime.tv_sec + 1 == now.tv_sec);

  // Twice within one granule: the second call has nothing to do. Virtual time may cross a second
  // between the two; such a round is repeated.
  bool checked = false;
  for (int round = 0; round < 3 && !checked; round++) {
    struct timespec before = current_fs_time(&t.sb);
    inode.i_mtime = inode.i_ctime = {before.tv_sec - 5, 0};
    update_calls = 0;
    KEXPECT_EQ(0, file_update_time(&file));
    int first_flags = update_flags;
    KEXPECT_EQ(0, file_update_time(&file));
    if (current_fs_time(&t.sb).tv_sec != before.tv_sec) continue;
    checked = true;
    KEXPECT_EQ(1, update_calls);
    KEXPECT_EQ(S_MTIME | S_CTIME, first_flags);
  }
  KEXPECT_TRUE(checked);

  // With i_version kept, every call updates and counts a change.
  t.sb.s_flags |= MS_I_VERSION;
  update_calls = 0;
  spin_lock(&inode.i_lock);
  u64 version = inode.i_version;
  spin_unlock(&inode.i_lock);
  KEXPECT_EQ(0, file_update_time(&file));
  KEXPECT_EQ(0, file_update_time(&file));
  KEXPECT_EQ(2, update_calls);
  KEXPECT_TRUE(update_flags & S_VERSION);
  spin_lock(&inode.i_lock);
  KEXPECT_EQ(version + 2, inode.i_version);
  spin_unlock(&inode.i_lock);
  t.sb.s_flags &= ~MS_I_VERSION;

  // No time updates for this inode at all.
  inode.i_flags = S_NOCMTIME;
  inode.i_mtime = {-10, 0};
  update_calls = 0;
  KEXPECT_EQ(0, file_update_time(&file));
  KEXPECT_EQ(0, update_calls);
  inode.i_flags = 0;

  // generic_update_time marks the times dirty, synchronously unless the file system is lazy
  // (metadata dirt takes the place of time-only dirt).
  static const struct {
    unsigned long sb_flags;
    int flags;
    unsigned long state;
  } dirty[] = {{0, S_MTIME, IST_DIRTY_SYNC},
               {MS_LAZYTIME, S_MTIME, IST_DIRTY_TIME},
               {MS_LAZYTIME, S_VERSION, IST_DIRTY_SYNC}};
  for (const auto &c : dirty) {
    t.sb.s_flags = MS_ACTIVE | c.sb_flags;
    inode.i_state = 0;
    struct timespec ts = {12345, 0};
    KEXPECT_EQ(0, generic_update_time(&inode, &ts, c.flags));
    KEXPECT_EQ(c.state, inode.i_state);
  }
  dput(d);
}

KTEST_LATE(attr, special_inodes_flags_and_locking) {
  test_sb t;
  struct inode inode;
  static const struct {
    umode_t mode;
    const struct file_operations *fops;
    bool has_rdev;
  } cases[] = {{S_IFCHR | 0600, &def_chr_fops, true},
               {S_IFBLK | 0600, &def_blk_fops, true},
               {S_IFIFO | 0600, &pipefifo_fops, false},
               {S_IFSOCK | 0600, nullptr, false}};
  for (const auto &c : cases) {
    init_inode(&inode, &t.sb, 0);
    init_special_inode(&inode, c.mode, MKDEV(4, 64));
    KEXPECT_EQ(c.mode, inode.i_mode);
    KEXPECT_TRUE(inode.i_fop == c.fops);
    KEXPECT_EQ(c.has_rdev ? MKDEV(4, 64) : 0u, inode.i_rdev);
  }
  init_inode(&inode, &t.sb, 0);
  u64 from = log_seq_now();
  init_special_inode(&inode, S_IFREG | 0644, 0);
  KEXPECT_TRUE(log_has(from, "init_special_inode: bogus i_mode (100644) for inode attr0:77"));
  KEXPECT_TRUE(inode.i_fop == nullptr);

  // The flag word: only the masked bits change.
  inode.i_flags = S_SYNC | S_APPEND;
  inode_set_flags(&inode, S_IMMUTABLE, S_IMMUTABLE | S_APPEND);
  KEXPECT_EQ((unsigned)(S_SYNC | S_IMMUTABLE), inode.i_flags);

  // Two non-directories: one lock for the same inode twice, none for a directory.
  struct inode file, dir;
  init_inode(&file, &t.sb, S_IFREG | 0644);
  init_inode(&dir, &t.sb, S_IFDIR | 0755);
  lock_two_nondirectories(&file, &file);
  KEXPECT_TRUE(rwsem_is_locked(&file.i_rwsem));
  unlock_two_nondirectories(&file, &file);
  KEXPECT_TRUE(!(rwsem_is_locked(&file.i_rwsem)));
  lock_two_nondirectories(&dir, &file);
  KEXPECT_TRUE(rwsem_is_locked(&file.i_rwsem));
  KEXPECT_TRUE(!(rwsem_is_locked(&dir.i_rwsem)));
  unlock_two_nondirectories(&dir, &file);
  KEXPECT_TRUE(!(rwsem_is_locked(&file.i_rwsem)));
  lock_two_nondirectories(nullptr, &file);
  KEXPECT_TRUE(rwsem_is_locked(&file.i_rwsem));
  unlock_two_nondirectories(nullptr, &file);
  KEXPECT_TRUE(!(rwsem_is_locked(&file.i_rwsem)));

  // Stacking: the lower inode's size, blocks and attributes.
  struct inode lower, upper;
  init_inode(&lower, &t.sb, S_IFREG | 0640);
  init_inode(&upper, &t.sb, S_IFREG | 0600);
  lower.i_size = 0x123456789ll;
  spin_lock(&lower.i_lock);
  lower.i_blocks = 99;
  spin_unlock(&lower.i_lock);
  lower.i_uid.val = 7;
  lower.i_nlink = 3;
  lower.i_mtime = {1000, 5};
  lower.i_flags = S_APPEND;
  upper.i_nlink = 0;
  atomic_long_set(&t.sb.s_remove_count, 1);
  fsstack_copy_inode_size(&upper, &lower);
  fsstack_copy_attr_all(&upper, &lower);
  KEXPECT_EQ(0x123456789ll, upper.i_size);
  spin_lock(&upper.i_lock);
  KEXPECT_EQ(99ull, upper.i_blocks);
  spin_unlock(&upper.i_lock);
  KEXPECT_TRUE(upper.i_mode == (S_IFREG | 0640) && upper.i_uid.val == 7 && upper.i_nlink == 3);
  KEXPECT_TRUE(upper.i_mtime.tv_sec == 1000 && upper.i_mtime.tv_nsec == 5 && upper.i_flags == S_APPEND);
  KEXPECT_EQ(0, atomic_long_read(&t.sb.s_remove_count));
}

KTEST_LATE(attr, bad_inodes_fail_everything) {
  test_sb t;
  KASSERT_TRUE(t.ok);
  struct inode inode;
  init_inode(&inode, &t.sb, S_IFDIR | 0755);
  inode_fake_hash(&inode);
  make_bad_inode(&inode);
  KEXPECT_TRUE(is_bad_inode(&inode));
  KEXPECT_EQ((umode_t)S_IFREG, inode.i_mode);
  KEXPECT_TRUE(!inode_unhashed(&inode));  // only marked hashed: left so

  const struct inode_operations *op = inode.i_op;
  struct dentry *d = d_alloc_pseudo(&t.sb, nullptr);
  KASSERT_TRUE(d != nullptr);
  const long results[] = {
      PTR_ERR(op->lookup(&inode, d, 0)),
      op->permission(&inode, 0),
      op->readlink(d, nullptr, 0),
      op->create(&inode, d, 0, false),
      op->link(d, &inode, d),
      op->unlink(&inode, d),
      op->symlink(&inode, d, "x"),
      op->mkdir(&inode, d, 0),
      op->rmdir(&inode, d),
      op->mknod(&inode, d, 0, 0),
      op->rename2(&inode, d, &inode, d, 0),
      op->setattr(d, nullptr),
      op->getattr(nullptr, d, nullptr),
      op->setxattr(d, "user.x", nullptr, 0, 0),
      (long)op->getxattr(d, "user.x", nullptr, 0),
      (long)op->listxattr(d, nullptr, 0),
      op->removexattr(d, "user.x"),
      inode.i_fop->open(&inode, nullptr),
  };
  for (long r : results) KEXPECT_EQ(-EIO, r);
  // The rest stay empty: the callers' own defaults apply.
  KEXPECT_TRUE(!op->get_link && !op->get_acl && !op->update_time && !op->rename);
  dput(d);

  // A failed read: the new inode is made bad, unhashed, and evicted at its last reference.
  struct inode *in = iget_locked(&t.sb, 4242);
  KASSERT_TRUE(in != nullptr);
  KEXPECT_TRUE(in->i_state & IST_NEW);
  evictions = 0;
  iget_failed(in);
  KEXPECT_EQ(1, evictions);
  KEXPECT_TRUE(ilookup(&t.sb, 4242) == nullptr);
}
