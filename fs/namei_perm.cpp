// The Unix permission checks: mode bits, POSIX ACLs where the super block keeps them, and the
// capabilities that override both.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/namei.h>
#include <vorex/posix_acl.h>
#include <vorex/spinlock.h>

namespace {

constexpr u32 UNMAPPED_ID = (u32)-1;
constexpr int MAY_RWX = MAY_READ | MAY_WRITE | MAY_EXEC;

// The access ACL's verdict: 0 or -EACCES from the list, -EAGAIN when there is no list (the group
// bits decide), -ECHILD when the lock-free caller would have to read one, or the read's error.
int check_acl(struct inode *inode, int mask) {
  if (mask & MAY_NOT_BLOCK) {
    struct posix_acl *acl = READ_ONCE(inode->i_acl);
    if (!acl) return -EAGAIN;
    if (is_uncached_acl(acl)) return -ECHILD;  // reading it may sleep: the reference walk does
    return posix_acl_permission(inode, acl, mask & ~MAY_NOT_BLOCK);
  }
  struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
  if (IS_ERR(acl)) return (int)PTR_ERR(acl);
  if (!acl) return -EAGAIN;
  int error = posix_acl_permission(inode, acl, mask);
  posix_acl_release(acl);
  return error;
}

// The mode bits (or the ACL) alone: 0, -EACCES, or an ACL's other answer.
int acl_permission_check(struct inode *inode, int mask) {
  const struct cred *cred = current_cred();
  unsigned int mode = inode->i_mode;
  if (uid_eq(cred->fsuid, inode->i_uid)) {
    mode >>= 6;
  } else {
    if ((inode->i_sb->s_flags & MS_POSIXACL) && (mode & 0070)) {
      int error = check_acl(inode, mask);
      if (error != -EAGAIN) return error;
    }
    if (in_group_p(inode->i_gid)) mode >>= 3;
  }
  if ((mask & ~(int)mode & MAY_RWX) == 0) return 0;
  return -EACCES;
}

int do_inode_permission(struct inode *inode, int mask) {
  if (!(READ_ONCE(inode->i_opflags) & IOP_FASTPERM)) {
    if (inode->i_op && inode->i_op->permission) return inode->i_op->permission(inode, mask);
    // Remember the answer so that later checks skip the slot test.
    spin_lock(&inode->i_lock);
    inode->i_opflags |= IOP_FASTPERM;
    spin_unlock(&inode->i_lock);
  }
  return generic_permission(inode, mask);
}

}  // namespace

int generic_permission(struct inode *inode, int mask) {
  int ret = acl_permission_check(inode, mask);
  if (ret != -EACCES) return ret;

  if (S_ISDIR(inode->i_mode)) {
    // Directories are always readable and searchable with the override; read-search covers
    // everything but writing.
    if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE)) return 0;
    if (!(mask & MAY_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH)) return 0;
    return -EACCES;
  }
  // A file nobody may execute stays unexecutable even with the override.
  if ((!(mask & MAY_EXEC) || (inode->i_mode & 0111)) && capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE)) return 0;
  if ((mask & MAY_RWX) == MAY_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}

int __inode_permission(struct inode *inode, int mask) {
  if (mask & MAY_WRITE) {
    if (inode->i_flags & S_IMMUTABLE) return -EPERM;
    // An owner or group that does not map cannot be written back faithfully.
    if (inode->i_uid.val == UNMAPPED_ID || inode->i_gid.val == UNMAPPED_ID) return -EACCES;
  }
  return do_inode_permission(inode, mask);
}

int inode_permission(struct inode *inode, int mask) {
  if (mask & MAY_WRITE) {
    // Devices, FIFOs and sockets stay writable on a read-only file system: their data is not on it.
    umode_t mode = inode->i_mode;
    if ((inode->i_sb->s_flags & MS_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode))) return -EROFS;
  }
  return __inode_permission(inode, mask);
}

bool __check_sticky(struct inode *dir, struct inode *inode) {
  kuid_t fsuid = current_cred()->fsuid;
  if (uid_eq(inode->i_uid, fsuid)) return false;
  if (uid_eq(dir->i_uid, fsuid)) return false;
  return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}
