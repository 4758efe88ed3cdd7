// The one gate every attribute change goes through (notify_change), and the checks and copy a
// file system's setattr applies: who may change what, and which sizes a file may take.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/resource.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>

int inode_newsize_ok(const struct inode *inode, loff_t offset) {
  if (inode->i_size < offset) {
    unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if (offset > inode->i_sb->s_maxbytes) return -EFBIG;
  } else {
    // Shrinking an active swap file would pull blocks from under the swap code.
    if (inode->i_flags & S_SWAPFILE) return -ETXTBSY;
  }
  return 0;
}

// Whether the caller may keep the set-group-id bit for a file of group `gid`.
static bool may_keep_sgid(const struct inode *inode, kgid_t gid) {
  return in_group_p(gid) || capable_wrt_inode_uidgid(inode, CAP_FSETID);
}

int inode_change_ok(const struct inode *inode, struct iattr *attr) {
  unsigned int ia_valid = attr->ia_valid;
  // Size limits hold even for a forced change.
  if (ia_valid & ATTR_SIZE) {
    int error = inode_newsize_ok(inode, attr->ia_size);
    if (error) return error;
  }
  if (ia_valid & ATTR_FORCE) return 0;

  const struct cred *cred = current_cred();
  bool owner = uid_eq(cred->fsuid, inode->i_uid);
  if ((ia_valid & ATTR_UID) && !(owner && uid_eq(attr->ia_uid, inode->i_uid)) &&
      !capable_wrt_inode_uidgid(inode, CAP_CHOWN))
    return -EPERM;
  if ((ia_valid & ATTR_GID) &&
      !(owner && (in_group_p(attr->ia_gid) || gid_eq(attr->ia_gid, inode->i_gid))) &&
      !capable_wrt_inode_uidgid(inode, CAP_CHOWN))
    return -EPERM;
  if (ia_valid & ATTR_MODE) {
    if (!inode_owner_or_capable(inode)) return -EPERM;
    kgid_t gid = (ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid;
    if (!may_keep_sgid(inode, gid)) attr->ia_mode &= (umode_t)~S_ISGID;
  }
  if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(inode))
    return -EPERM;
  return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr) {
  unsigned int ia_valid = attr->ia_valid;
  unsigned int gran = inode->i_sb->s_time_gran;
  if (ia_valid & ATTR_UID) inode->i_uid = attr->ia_uid;
  if (ia_valid & ATTR_GID) inode->i_gid = attr->ia_gid;
  if (ia_valid & ATTR_ATIME) inode->i_atime = timespec_trunc(attr->ia_atime, gran);
  if (ia_valid & ATTR_MTIME) inode->i_mtime = timespec_trunc(attr->ia_mtime, gran);
  if (ia_valid & ATTR_CTIME) inode->i_ctime = timespec_trunc(attr->ia_ctime, gran);
  if (ia_valid & ATTR_MODE) {
    umode_t mode = attr->ia_mode;
    // The group is already the new one.
    if (!may_keep_sgid(inode, inode->i_gid)) mode &= (umode_t)~S_ISGID;
    inode->i_mode = mode;
  }
}

// The events of a change, to the parent and to the inode's own watchers.
static void notify_attr_change(struct dentry *dentry, unsigned int ia_valid) {
  struct inode *inode = dentry->d_inode;
  u32 mask = 0;
  if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE)) mask |= FS_ATTRIB;
  if (ia_valid & ATTR_SIZE) mask |= FS_MODIFY;
  // Both times together are an attribute change; one alone reads as an access or a write.
  if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
    mask |= FS_ATTRIB;
  else if (ia_valid & ATTR_ATIME)
    mask |= FS_ACCESS;
  else if (ia_valid & ATTR_MTIME)
    mask |= FS_MODIFY;
  if (!mask) return;
  if (S_ISDIR(inode->i_mode)) mask |= FS_ISDIR;
  __fsnotify_parent(nullptr, dentry, mask);
  fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode) {
  struct inode *inode = dentry->d_inode;
  umode_t mode = inode->i_mode;
  WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));

  if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
    if (inode->i_flags & (S_IMMUTABLE | S_APPEND)) return -EPERM;
  }
  // A mode that makes the file set-id again: writes must look at it once more.
  if ((attr->ia_valid & ATTR_MODE)) {
    umode_t amode = attr->ia_mode;
    if ((amode & S_ISUID) || (amode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
      inode_set_flags(inode, 0, S_NOSEC);
  }

  struct timespec now = current_fs_time(inode->i_sb);
  attr->ia_ctime = now;
  if (!(attr->ia_valid & ATTR_ATIME_SET)) attr->ia_atime = now;
  if (!(attr->ia_valid & ATTR_MTIME_SET)) attr->ia_mtime = now;

  if (attr->ia_valid & ATTR_KILL_PRIV) {
    attr->ia_valid &= ~ATTR_KILL_PRIV;
    int error = cap_inode_need_killpriv(dentry);
    if (error > 0) error = cap_inode_killpriv(dentry);
    if (error) return error;
  }

  // Callers never ask for a mode and for bits to be killed from it at once.
  BUG_ON((attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (attr->ia_valid & ATTR_MODE));
  if (attr->ia_valid & ATTR_KILL_SUID) {
    if (mode & S_ISUID) {
      attr->ia_valid |= ATTR_MODE;
      attr->ia_mode = (umode_t)(inode->i_mode & ~S_ISUID);
    }
  }
  if (attr->ia_valid & ATTR_KILL_SGID) {
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
      if (!(attr->ia_valid & ATTR_MODE)) {
        attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = inode->i_mode;
      }
      attr->ia_mode &= (umode_t)~S_ISGID;
    }
  }
  if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID))) return 0;

  // An id that maps to nobody cannot be stored, nor can a change leave one in place.
  if ((attr->ia_valid & ATTR_UID) && !uid_valid(attr->ia_uid)) return -EOVERFLOW;
  if ((attr->ia_valid & ATTR_GID) && !gid_valid(attr->ia_gid)) return -EOVERFLOW;
  if (!(attr->ia_valid & ATTR_UID) && !uid_valid(inode->i_uid)) return -EOVERFLOW;
  if (!(attr->ia_valid & ATTR_GID) && !gid_valid(inode->i_gid)) return -EOVERFLOW;

  int error = try_break_deleg(inode, delegated_inode);
  if (error) return error;

  if (inode->i_op->setattr)
    error = inode->i_op->setattr(dentry, attr);
  else
    error = simple_setattr(dentry, attr);
  if (error) return error;
  notify_attr_change(dentry, attr->ia_valid);
  return 0;
}
