// The user records of the statfs family, filled from a file system's figures.
#include <vorex/errno.h>
#include <vorex/mount.h>
#include <vorex/statfs.h>
#include <vorex/string.h>

long statfs_flags(int mnt_flags, unsigned long sb_flags) {
  // Per-mount flags and the ST_* bits they become, in the order the records list them.
  static constexpr struct {
    int mnt;
    long st;
  } map[] = {
      {MNT_READONLY, ST_RDONLY}, {MNT_NOSUID, ST_NOSUID},         {MNT_NODEV, ST_NODEV},
      {MNT_NOEXEC, ST_NOEXEC},   {MNT_NOATIME, ST_NOATIME},       {MNT_NODIRATIME, ST_NODIRATIME},
      {MNT_RELATIME, ST_RELATIME},
  };
  long flags = ST_VALID;
  for (const auto &m : map)
    if (mnt_flags & m.mnt) flags |= m.st;
  if (sb_flags & MS_SYNCHRONOUS) flags |= ST_SYNCHRONOUS;
  if (sb_flags & MS_MANDLOCK) flags |= ST_MANDLOCK;
  return flags;
}

static bool above_32_bits(u64 v) { return (v & 0xffffffff00000000ull) != 0; }

int statfs_to_record(const struct kstatfs *st, struct statfs_record *buf) {
  // A negative size widens to a value with the high half set, so one test covers both.
  if (above_32_bits(st->f_blocks | st->f_bfree | st->f_bavail | (u64)st->f_bsize | (u64)st->f_frsize))
    return -EOVERFLOW;
  // -1 means "not known" and survives the narrowing as all ones.
  if ((st->f_files != ~0ull && above_32_bits(st->f_files)) || (st->f_ffree != ~0ull && above_32_bits(st->f_ffree)))
    return -EOVERFLOW;
  memset(buf, 0, sizeof(*buf));
  buf->f_type = (u32)st->f_type;
  buf->f_bsize = (u32)st->f_bsize;
  buf->f_frsize = (u32)st->f_frsize;
  buf->f_blocks = (u32)st->f_blocks;
  buf->f_bfree = (u32)st->f_bfree;
  buf->f_files = (u32)st->f_files;
  buf->f_ffree = (u32)st->f_ffree;
  buf->f_bavail = (u32)st->f_bavail;
  buf->f_fsid[0] = st->f_fsid[0];
  buf->f_fsid[1] = st->f_fsid[1];
  buf->f_namelen = (u32)st->f_namelen;
  buf->f_flags = (u32)st->f_flags;
  return 0;
}

void statfs_to_record64(const struct kstatfs *st, struct statfs64_record *buf) {
  memset(buf, 0, sizeof(*buf));
  buf->f_type = (u32)st->f_type;
  buf->f_bsize = (u32)st->f_bsize;
  buf->f_frsize = (u32)st->f_frsize;
  buf->f_blocks = st->f_blocks;
  buf->f_bfree = st->f_bfree;
  buf->f_files = st->f_files;
  buf->f_ffree = st->f_ffree;
  buf->f_bavail = st->f_bavail;
  buf->f_fsid[0] = st->f_fsid[0];
  buf->f_fsid[1] = st->f_fsid[1];
  buf->f_namelen = (u32)st->f_namelen;
  buf->f_flags = (u32)st->f_flags;
}
