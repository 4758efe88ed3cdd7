// The user status records of this ABI, filled from the in-kernel status, with the old record's
// overflow rules.
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/stat.h>
#include <vorex/string.h>

// An id with no valid mapping is reported as the overflow id instead of failing the call, both
// here and in the 64-bit record.
static u32 user_id(kuid_t uid) { return uid_valid(uid) ? uid.val : (u32)overflowuid; }
static u32 group_id(kgid_t gid) { return gid_valid(gid) ? gid.val : (u32)overflowgid; }

int stat_record_fill(const struct kstat *stat, struct stat_record *out) {
  // The old record cannot hold a device outside the old encoding, a size above 2^31-1 or an inode
  // number wider than 32 bits, so each of these returns -EOVERFLOW before anything is written to
  // out.
  if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev)) return -EOVERFLOW;
  if (stat->size > 0x7fffffffll) return -EOVERFLOW;
  if (stat->ino >> 32) return -EOVERFLOW;
  // Zeroing first leaves padding and any field not set below as zero.
  memset(out, 0, sizeof(*out));
  out->st_dev = old_encode_dev(stat->dev);
  out->st_ino = (u32)stat->ino;
  out->st_mode = stat->mode;
  out->st_nlink = stat->nlink;
  out->st_uid = user_id(stat->uid);
  out->st_gid = group_id(stat->gid);
  out->st_rdev = old_encode_dev(stat->rdev);
  out->st_size = (s32)stat->size;
  // Times, block size and block count are narrowed without a range test, unlike size and inode
  // number.
  out->st_atime_sec = (s32)stat->atime.tv_sec;
  out->st_atime_nsec = (s32)stat->atime.tv_nsec;
  out->st_mtime_sec = (s32)stat->mtime.tv_sec;
  out->st_mtime_nsec = (s32)stat->mtime.tv_nsec;
  out->st_ctime_sec = (s32)stat->ctime.tv_sec;
  out->st_ctime_nsec = (s32)stat->ctime.tv_nsec;
  out->st_blksize = (s32)stat->blksize;
  out->st_blocks = (s32)stat->blocks;
  return 0;
}

// Never fails: wide values are split into halves, so inode 0x100000002 gives st_ino_lo 2 and
// st_ino_hi 1.
void stat64_record_fill(const struct kstat *stat, struct stat64_record *out) {
  memset(out, 0, sizeof(*out));
  out->st_dev = new_encode_dev(stat->dev);
  out->st_ino_lo = (u32)stat->ino;
  out->st_ino_hi = (u32)(stat->ino >> 32);
  out->st_mode = stat->mode;
  out->st_nlink = stat->nlink;
  out->st_uid = user_id(stat->uid);
  out->st_gid = group_id(stat->gid);
  out->st_rdev = new_encode_dev(stat->rdev);
  out->st_size_lo = (u32)stat->size;
  // The cast makes the shift a logical one on the signed size.
  out->st_size_hi = (u32)((u64)stat->size >> 32);
  out->st_atime_sec = (s32)stat->atime.tv_sec;
  out->st_atime_nsec = (s32)stat->atime.tv_nsec;
  out->st_mtime_sec = (s32)stat->mtime.tv_sec;
  out->st_mtime_nsec = (s32)stat->mtime.tv_nsec;
  out->st_ctime_sec = (s32)stat->ctime.tv_sec;
  out->st_ctime_nsec = (s32)stat->ctime.tv_nsec;
  out->st_blksize = stat->blksize;
  out->st_blocks_lo = (u32)stat->blocks;
  out->st_blocks_hi = (u32)(stat->blocks >> 32);
}
