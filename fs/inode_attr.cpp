// Single inode attributes every file system uses: link counts with the super block's count of
// unlinked inodes, the owner and group of new inodes, stripping set-id bits and capabilities
// before a write, access-time and modification-time updates, device and FIFO inodes, the inode
// flag word, and locking two non-directories.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/timekeeping.h>

// ---- Link counts ----

void inc_nlink(struct inode *inode) {
  if (unlikely(inode->i_nlink == 0)) {
    // An O_TMPFILE inode being linked in is the one legitimate case.
    WARN_ON(!(inode->i_state & IST_LINKABLE));
    atomic_long_add(-1, &inode->i_sb->s_remove_count);
  }
  inode->i_nlink++;
}

void drop_nlink(struct inode *inode) {
  WARN_ON(inode->i_nlink == 0);
  inode->i_nlink--;
  if (!inode->i_nlink) atomic_long_add(1, &inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode) {
  if (inode->i_nlink) {
    inode->i_nlink = 0;
    atomic_long_add(1, &inode->i_sb->s_remove_count);
  }
}

void set_nlink(struct inode *inode, unsigned int nlink) {
  if (!nlink) {
    clear_nlink(inode);
    return;
  }
  if (inode->i_nlink == 0) atomic_long_add(-1, &inode->i_sb->s_remove_count);
  inode->i_nlink = nlink;
}

// ---- Ownership ----

// The id nobody maps to.
static constexpr u32 UNMAPPED_ID = (u32)-1;

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode) {
  const struct cred *cred = current_cred();
  inode->i_uid = cred->fsuid;
  if (dir && (dir->i_mode & S_ISGID)) {
    // A set-group-id directory passes its group on, and the bit to subdirectories.
    inode->i_gid = dir->i_gid;
    if (S_ISDIR(mode)) mode |= S_ISGID;
  } else {
    inode->i_gid = cred->fsgid;
  }
  inode->i_mode = mode;
}

bool inode_owner_or_capable(const struct inode *inode) {
  if (uid_eq(current_cred()->fsuid, inode->i_uid)) return true;
  return inode->i_uid.val != UNMAPPED_ID && ns_capable(&init_user_ns, CAP_FOWNER);
}

// ---- Privileges stripped by writes ----

int should_remove_suid(struct dentry *dentry) {
  umode_t mode = dentry->d_inode->i_mode;
  int kill = 0;
  if (unlikely(mode & S_ISUID)) kill = ATTR_KILL_SUID;
  // Set-group-id without group execute marks mandatory locking, not a privilege: it stays.
  if (unlikely((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))) kill |= ATTR_KILL_SGID;
  if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode))) return kill;
  return 0;
}

int dentry_needs_remove_privs(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  if (inode->i_flags & S_NOSEC) return 0;
  int mask = should_remove_suid(dentry);
  if (cap_inode_need_killpriv(dentry) > 0) mask |= ATTR_KILL_PRIV;
  return mask;
}

int file_remove_privs(struct file *file) {
  struct dentry *dentry = file->f_path.dentry;
  if (dentry->d_flags & DF_OP_REAL) dentry = dentry->d_op->d_real(dentry, nullptr, 0);
  struct inode *inode = file_inode(file);
  // Checked once per inode: the flag says there is nothing to strip until someone adds it.
  if (inode->i_flags & S_NOSEC) return 0;

  struct inode *dinode = dentry->d_inode;
  int error = 0;
  if (!(dinode->i_flags & S_NOSEC)) {
    int kill = dentry_needs_remove_privs(dentry);
    if (kill) {
      struct iattr attr = {};
      attr.ia_valid = (unsigned int)kill | ATTR_FORCE;
      error = notify_change(dentry, &attr, nullptr);
    }
  }
  umode_t mode = inode->i_mode;
  bool setid = (mode & S_ISUID) || (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP);
  if (!error && !setid && (inode->i_sb->s_flags & MS_NOSEC)) inode_set_flags(inode, S_NOSEC, S_NOSEC);
  return error;
}

// ---- Times ----

struct timespec current_fs_time(struct super_block *sb) {
  return timespec_trunc(__current_kernel_time(), sb->s_time_gran);
}

static bool ts_equal(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
static bool ts_at_or_after(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// relatime writes an access time again at the latest a day after the last one.
#define RELATIME_WINDOW_SECONDS (24 * 60 * 60)

static bool relatime_need_update(const struct inode *inode, const struct timespec &now) {
  if (ts_at_or_after(inode->i_mtime, inode->i_atime)) return true;
  if (ts_at_or_after(inode->i_ctime, inode->i_atime)) return true;
  return (long long)now.tv_sec - inode->i_atime.tv_sec >= RELATIME_WINDOW_SECONDS;
}

bool atime_needs_update(const struct path *path, struct inode *inode) {
  struct vfsmount *mnt = path->mnt;
  struct super_block *sb = inode->i_sb;
  if (inode->i_flags & S_NOATIME) return false;
  // An inode whose owner or group does not map cannot be written back faithfully.
  if (inode->i_uid.val == UNMAPPED_ID || inode->i_gid.val == UNMAPPED_ID) return false;
  if (sb->s_flags & (MS_RDONLY | MS_NOATIME)) return false;
  if ((sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode)) return false;
  if (mnt->mnt_flags & MNT_NOATIME) return false;
  if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode)) return false;

  struct timespec now = current_fs_time(sb);
  if ((mnt->mnt_flags & MNT_RELATIME) && !relatime_need_update(inode, now)) return false;
  return !ts_equal(inode->i_atime, now);
}

int generic_update_time(struct inode *inode, struct timespec *time, int flags) {
  if (flags & S_ATIME) inode->i_atime = *time;
  if (flags & S_VERSION) {
    spin_lock(&inode->i_lock);
    inode->i_version++;
    spin_unlock(&inode->i_lock);
  }
  if (flags & S_CTIME) inode->i_ctime = *time;
  if (flags & S_MTIME) inode->i_mtime = *time;
  // Lazy time keeps time-only changes in memory; a changed i_version must reach the disk.
  int dirty = IST_DIRTY_TIME;
  if (!(inode->i_sb->s_flags & MS_LAZYTIME) || (flags & S_VERSION)) dirty |= IST_DIRTY_SYNC;
  __mark_inode_dirty(inode, dirty);
  return 0;
}

static int update_time(struct inode *inode, struct timespec *time, int flags) {
  if (inode->i_op->update_time) return inode->i_op->update_time(inode, time, flags);
  return generic_update_time(inode, time, flags);
}

void touch_atime(const struct path *path) {
  struct vfsmount *mnt = path->mnt;
  struct inode *inode = path->dentry->d_inode;
  if (!atime_needs_update(path, inode)) return;
  // A frozen file system keeps its access times: the read must not wait for the thaw.
  if (!__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, false)) return;
  if (__mnt_want_write(mnt) == 0) {
    struct timespec now = current_fs_time(inode->i_sb);
    update_time(inode, &now, S_ATIME);
    __mnt_drop_write(mnt);
  }
  __sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}

int file_update_time(struct file *file) {
  struct inode *inode = file_inode(file);
  if (inode->i_flags & S_NOCMTIME) return 0;
  struct timespec now = current_fs_time(inode->i_sb);
  int flags = 0;
  if (!ts_equal(inode->i_mtime, now)) flags |= S_MTIME;
  if (!ts_equal(inode->i_ctime, now)) flags |= S_CTIME;
  if (inode->i_sb->s_flags & MS_I_VERSION) flags |= S_VERSION;
  if (!flags) return 0;
  // A mount that refuses writers leaves the times alone; the write itself decides the error.
  if (__mnt_want_write_file(file)) return 0;
  int ret = update_time(inode, &now, flags);
  __mnt_drop_write_file(file);
  return ret;
}

// ---- Special inodes ----

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev) {
  inode->i_mode = mode;
  if (S_ISCHR(mode)) {
    inode->i_fop = &def_chr_fops;
    inode->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    inode->i_fop = &def_blk_fops;
    inode->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    inode->i_fop = &pipefifo_fops;
  } else if (!S_ISSOCK(mode)) {
    printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", (unsigned int)mode,
           inode->i_sb->s_id, inode->i_ino);
  }
}

// ---- Flags and locking ----

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask) {
  WARN_ON_ONCE(flags & ~mask);
  // Other bits change concurrently under other locks: never store a word built from a stale read.
  unsigned int old = READ_ONCE(inode->i_flags);
  for (;;) {
    unsigned int seen = cmpxchg(&inode->i_flags, old, (old & ~mask) | flags);
    if (seen == old) break;
    old = seen;
  }
}

static bool lockable_nondir(const struct inode *inode) { return inode && !S_ISDIR(inode->i_mode); }

// Which inodes are locked depends on the arguments, beyond the analysis.
void lock_two_nondirectories(struct inode *inode1, struct inode *inode2) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (inode1 > inode2) {
    struct inode *t = inode1;
    inode1 = inode2;
    inode2 = t;
  }
  if (lockable_nondir(inode1)) inode_lock(inode1);
  if (lockable_nondir(inode2) && inode2 != inode1) inode_lock(inode2);
}

void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (lockable_nondir(inode1)) inode_unlock(inode1);
  if (lockable_nondir(inode2) && inode2 != inode1) inode_unlock(inode2);
}
