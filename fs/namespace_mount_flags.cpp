// Decoding of the mount(2) flag word.
#include "namespace_mount_flags.h"

void mount_flags_decode(unsigned long flags, int cur_mnt_flags, struct mount_request_flags *out) {
  // Old callers put a marker in the upper half; anything else there is a flag.
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  out->flags = flags;

  // relatime unless noatime is asked; strictatime asks for neither.
  int mnt_flags = 0;
  if (!(flags & MS_NOATIME)) mnt_flags |= MNT_RELATIME;
  if (flags & MS_NOSUID) mnt_flags |= MNT_NOSUID;
  if (flags & MS_NODEV) mnt_flags |= MNT_NODEV;
  if (flags & MS_NOEXEC) mnt_flags |= MNT_NOEXEC;
  if (flags & MS_NOATIME) mnt_flags |= MNT_NOATIME;
  if (flags & MS_NODIRATIME) mnt_flags |= MNT_NODIRATIME;
  if (flags & MS_STRICTATIME) mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
  if (flags & MS_RDONLY) mnt_flags |= MNT_READONLY;
  // A remount that says nothing about access times leaves them as they are.
  if ((flags & MS_REMOUNT) && !(flags & MS_ATIME_REQ_MASK)) {
    mnt_flags &= ~MNT_ATIME_MASK;
    mnt_flags |= cur_mnt_flags & MNT_ATIME_MASK;
  }
  out->mnt_flags = mnt_flags;
  out->sb_flags = flags & MS_SB_MASK;

  out->propagation = 0;
  if (flags & MS_REMOUNT) {
    out->req = MOUNT_REQ_REMOUNT;
    out->sb_flags &= MS_SB_REMOUNT_MASK;
  } else if (flags & MS_BIND) {
    out->req = MOUNT_REQ_BIND;
  } else if (flags & MS_PROPAGATION_MASK) {
    out->req = MOUNT_REQ_PROPAGATION;
    // Exactly one propagation type, with nothing else but the recursion and silence bits (the
    // per-mount bits are gone already).
    unsigned long type = out->sb_flags & ~(unsigned long)(MS_REC | MS_SILENT);
    if (type && !(type & (type - 1)) && (type & MS_PROPAGATION_MASK)) out->propagation = (int)type;
  } else if (flags & MS_MOVE) {
    out->req = MOUNT_REQ_MOVE;
  } else {
    out->req = MOUNT_REQ_NEW;
  }
}
