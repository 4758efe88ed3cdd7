// Flushing to storage ("sync"): an instance of a small file system whose sync_fs and write_inode
// slots record their calls, flushed one instance at a time, by sync(2), by a freeze, by an fsync
// of a file whose only dirt is its times, and by the emergency sync.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "log_scan.h"
#include "wait_until.h"

namespace {

// What the slots saw, per instance: the wait flag of each sync_fs call in order ("01": one pass
// without waiting, then one waiting).
struct sb_record {
  struct super_block *sb;
  char sync_fs[16];
  int write_inodes;
};
sb_record records[4];
unsigned long fsync_state;  // i_state as the fsync slot found it

sb_record *record_of(struct super_block *sb) {
  for (auto &r : records)
    if (r.sb == sb) return &r;
  return nullptr;
}

int count_sync_fs(struct super_block *sb, int wait) {
  sb_record *r = record_of(sb);
  if (r) {
    size_t n = strlen(r->sync_fs);
    if (n + 1 < sizeof(r->sync_fs)) r->sync_fs[n] = wait ? '1' : '0';
  }
  return 0;
}

int count_write_inode(struct inode *inode, struct writeback_control *) {
  sb_record *r = record_of(inode->i_sb);
  if (r) r->write_inodes++;
  return 0;
}

int record_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  fsync_state = file->f_mapping->host->i_state;
  return __generic_file_fsync(file, start, end, datasync);
}

constinit const struct super_operations counting_sops = {
    .write_inode = count_write_inode,
    .drop_inode = generic_delete_inode,
    .sync_fs = count_sync_fs,
    .statfs = simple_statfs,
};
constinit const struct file_operations fsync_fops = {.fsync = record_fsync};
constinit const struct file_operations plain_fops = {};
// Inode 2 has an fsync slot, inode 3 none.
constinit const struct tree_descr files[] = {{}, {}, {"f", &fsync_fops, 0644}, {"nofsync", &plain_fops, 0644}, {""}};

int fill(struct super_block *sb, void *, int) {
  int err = simple_fill_super(sb, 0x73796e63, files);
  if (!err) sb->s_op = &counting_sops;
  return err;
}
struct dentry *counting_mount(struct file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, fill);
}
struct file_system_type counting_type = {.name = "vxsync", .mount = counting_mount, .kill_sb = kill_litter_super};

// A new instance (flags: super-block flags such as MS_RDONLY) with an empty record, or an error.
struct vfsmount *instance(int flags = 0) {
  static bool registered;
  if (!registered) registered = !register_filesystem(&counting_type);
  if (!registered) return ERR_PTR(-EBUSY);
  struct vfsmount *m = vfs_kern_mount(&counting_type, flags, "vxsync", nullptr);
  if (IS_ERR(m)) return m;
  for (auto &r : records) {
    if (r.sb && r.sb != m->mnt_sb) continue;
    r = {};
    r.sb = m->mnt_sb;
    return m;
  }
  mntput(m);
  return ERR_PTR(-ENOSPC);
}

void release(struct vfsmount *m) {
  sb_record *r = record_of(m->mnt_sb);
  if (r) *r = {};
  mntput(m);
}

// The file `name` of the instance opened as a bare file record (path, inode, mapping, operations).
bool open_file(struct vfsmount *m, const char *name, struct file *file) {
  struct dentry *d = lookup_one_len_unlocked(name, m->mnt_root, (int)strlen(name));
  if (IS_ERR(d) || !d->d_inode) return false;
  *file = {};
  file->f_path = {m, d};
  file->f_inode = d->d_inode;
  file->f_mapping = d->d_inode->i_mapping;
  file->f_op = d->d_inode->i_fop;
  return true;
}

}  // namespace

// The sync_fs calls an instance saw, named in the log when they are not the ones expected.
#define EXPECT_SYNC_FS(m, want)                                                                 \
  do {                                                                                          \
    const char *__got = record_of((m)->mnt_sb)->sync_fs;                                        \
    if (strcmp(__got, want)) printk("sync: sync_fs calls \"%s\", expected \"%s\"\n", __got, want); \
    KEXPECT_TRUE(!strcmp(__got, want));                                                         \
  } while (0)

// One instance: a pass without waiting, then a waiting one; a read-only instance is left alone.
// Without s_umount held the caller is warned about.
KTEST_LATE(sync, sync_filesystem_two_passes) {
  struct vfsmount *rw = instance(), *ro = instance(MS_RDONLY);
  KASSERT_TRUE(!IS_ERR(rw) && !IS_ERR(ro));
  u64 from = log_seq_now();
  struct vfsmount *both[] = {rw, ro};
  for (struct vfsmount *m : both) {
    down_read(&m->mnt_sb->s_umount);
    KEXPECT_EQ(0, sync_filesystem(m->mnt_sb));
    up_read(&m->mnt_sb->s_umount);
  }
  EXPECT_SYNC_FS(rw, "01");
  EXPECT_SYNC_FS(ro, "");
  KEXPECT_EQ(0, warnings_since(from));

  KEXPECT_EQ(0, sync_filesystem(rw->mnt_sb));
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_TRUE(log_has(from, "fs/sync:55"));
  release(rw);
  release(ro);
}

// sync(2) reaches every writable instance in both passes, and answers 0.
KTEST_LATE(sync, sync_call_reaches_every_writable_instance) {
  struct vfsmount *a = instance(), *b = instance(), *ro = instance(MS_RDONLY);
  KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(ro));
  KEXPECT_EQ(0l, sys_sync());
  EXPECT_SYNC_FS(a, "01");
  EXPECT_SYNC_FS(b, "01");
  EXPECT_SYNC_FS(ro, "");
  release(a);
  release(b);
  release(ro);
}

// Freezing flushes the instance before it stops writers.
KTEST_LATE(sync, freeze_syncs_first) {
  struct vfsmount *m = instance();
  KASSERT_TRUE(!IS_ERR(m));
  KASSERT_EQ(0, freeze_super(m->mnt_sb));
  EXPECT_SYNC_FS(m, "01");
  KEXPECT_EQ(0, thaw_super(m->mnt_sb));
  release(m);
}

// A full fsync of an inode whose only dirt is its times turns it into inode dirt the file
// system writes; fdatasync leaves the times to later. Without an fsync slot: -EINVAL.
KTEST_LATE(sync, fsync_writes_times_only_inode) {
  struct vfsmount *m = instance();
  KASSERT_TRUE(!IS_ERR(m));
  struct file file;
  KASSERT_TRUE(open_file(m, "f", &file));
  struct inode *inode = file_inode(&file);
  sb_record *r = record_of(m->mnt_sb);
  static const struct {
    int datasync;
    unsigned long seen;  // dirt the slot finds
    int writes;
  } cases[] = {
      {0, IST_DIRTY_SYNC, 1},
      {1, IST_DIRTY_TIME, 0},
  };
  for (const auto &c : cases) {
    spin_lock(&inode->i_lock);
    inode->i_state = (inode->i_state & ~(unsigned long)IST_DIRTY_ALL) | IST_DIRTY_TIME;
    spin_unlock(&inode->i_lock);
    int before = r->write_inodes;
    KEXPECT_EQ(0, vfs_fsync(&file, c.datasync));
    KEXPECT_EQ(c.seen, fsync_state & (IST_DIRTY_SYNC | IST_DIRTY_TIME));
    KEXPECT_EQ(c.writes, r->write_inodes - before);
  }
  spin_lock(&inode->i_lock);
  inode->i_state &= ~(unsigned long)IST_DIRTY_ALL;
  spin_unlock(&inode->i_lock);
  dput(file.f_path.dentry);

  KASSERT_TRUE(open_file(m, "nofsync", &file));
  KEXPECT_EQ(-EINVAL, vfs_fsync_range(&file, 0, 10, 0));
  dput(file.f_path.dentry);
  release(m);
}

// The emergency sync runs from the system workqueue: two rounds without waiting over every
// writable instance, then one line in the log.
KTEST_LATE(sync, emergency_sync_logs_once) {
  struct vfsmount *m = instance();
  KASSERT_TRUE(!IS_ERR(m));
  u64 from = log_seq_now();
  emergency_sync();
  KEXPECT_WITHIN(500, log_count(from, "Emergency Sync complete") == 1);
  EXPECT_SYNC_FS(m, "00");
  release(m);
}
