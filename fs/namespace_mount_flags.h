// Decoding of the mount(2) flag word: what a request asks of the mount, of its super block, and
// which operation it selects. Pure computation, shared with the host tests.
#pragma once

#include <vorex/mount.h>

// The operations a flag word selects, in the order they are tried: the first match wins.
enum mount_request {
  MOUNT_REQ_REMOUNT,
  MOUNT_REQ_BIND,
  MOUNT_REQ_PROPAGATION,
  MOUNT_REQ_MOVE,
  MOUNT_REQ_NEW,
};

// The per-mount bits a caller may set; a remount keeps the mount's bits above them.
#define MNT_USER_SETTABLE_MASK \
  (MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME | MNT_READONLY)
static_assert(MNT_USER_SETTABLE_MASK == 0x7f);

struct mount_request_flags {
  unsigned long flags;     // the word without the old marker
  int mnt_flags;           // per-mount flags
  unsigned long sb_flags;  // what is handed on to the super block (and selects the operation)
  enum mount_request req;
  int propagation;         // for MOUNT_REQ_PROPAGATION: the one type asked for, 0 when malformed
};

// Decodes `flags`; `cur_mnt_flags` are the target mount's flags, whose access-time bits a remount
// naming none keeps.
void mount_flags_decode(unsigned long flags, int cur_mnt_flags, struct mount_request_flags *out);
