// The in-kernel status record that getattr operations fill.
#pragma once

#include <vorex/time64.h>
#include <vorex/types.h>
#include <vorex/uidgid.h>

struct kstat {
  u64 ino;
  dev_t dev;
  umode_t mode;
  unsigned int nlink;
  kuid_t uid;
  kgid_t gid;
  dev_t rdev;
  loff_t size;
  struct timespec atime;
  struct timespec mtime;
  struct timespec ctime;
  u32 blksize;
  u64 blocks;  // 512-byte units
};

// Device numbers as user space sees them. Internally a device is major << 20 | minor.
static inline bool old_valid_dev(dev_t dev) { return (dev >> 20) < 256 && (dev & 0xfffff) < 256; }
static inline u16 old_encode_dev(dev_t dev) { return (u16)(((dev >> 20) << 8) | (dev & 0xfffff)); }
static inline constexpr u32 new_encode_dev(dev_t dev) {
  u32 major = dev >> 20, minor = dev & 0xfffff;
  return (major << 8) | (minor & 0xff) | ((minor & 0xfff00) << 12);
}
// The inverse: major in bits 8-19, minor in bits 0-7 and 20-31.
static inline constexpr dev_t new_decode_dev(u32 dev) {
  u32 major = (dev & 0xfff00) >> 8, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return (dev_t)((major << 20) | minor);
}

// The status record of stat, lstat and fstat (all 32-bit words).
struct stat_record {
  u32 st_dev;
  s32 st_pad1[3];
  u32 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  s32 st_pad2[2];
  s32 st_size;
  s32 st_pad3;
  s32 st_atime_sec, st_atime_nsec;
  s32 st_mtime_sec, st_mtime_nsec;
  s32 st_ctime_sec, st_ctime_nsec;
  s32 st_blksize;
  s32 st_blocks;
  s32 st_pad4[14];
};
static_assert(sizeof(struct stat_record) == 144 && __builtin_offsetof(struct stat_record, st_ino) == 16 &&
              __builtin_offsetof(struct stat_record, st_mode) == 20 &&
              __builtin_offsetof(struct stat_record, st_nlink) == 24 &&
              __builtin_offsetof(struct stat_record, st_uid) == 28 && __builtin_offsetof(struct stat_record, st_gid) == 32 &&
              __builtin_offsetof(struct stat_record, st_rdev) == 36 &&
              __builtin_offsetof(struct stat_record, st_pad2) == 40 &&
              __builtin_offsetof(struct stat_record, st_size) == 48 &&
              __builtin_offsetof(struct stat_record, st_pad3) == 52 &&
              __builtin_offsetof(struct stat_record, st_atime_sec) == 56 &&
              __builtin_offsetof(struct stat_record, st_atime_nsec) == 60 &&
              __builtin_offsetof(struct stat_record, st_mtime_sec) == 64 &&
              __builtin_offsetof(struct stat_record, st_mtime_nsec) == 68 &&
              __builtin_offsetof(struct stat_record, st_ctime_sec) == 72 &&
              __builtin_offsetof(struct stat_record, st_ctime_nsec) == 76 &&
              __builtin_offsetof(struct stat_record, st_blksize) == 80 &&
              __builtin_offsetof(struct stat_record, st_blocks) == 84 &&
              __builtin_offsetof(struct stat_record, st_pad4) == 88);

// The record of stat64, lstat64, fstat64 and fstatat64; 64-bit fields low word first, at offsets
// the 32-bit words around them keep 4-byte aligned.
struct stat64_record {
  u32 st_dev;
  u32 st_pad0[3];
  u32 st_ino_lo, st_ino_hi;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad1[3];
  u32 st_size_lo, st_size_hi;
  s32 st_atime_sec, st_atime_nsec;
  s32 st_mtime_sec, st_mtime_nsec;
  s32 st_ctime_sec, st_ctime_nsec;
  u32 st_blksize;
  u32 st_pad2;
  u32 st_blocks_lo, st_blocks_hi;
};
static_assert(sizeof(struct stat64_record) == 104 && __builtin_offsetof(struct stat64_record, st_ino_lo) == 16 &&
              __builtin_offsetof(struct stat64_record, st_mode) == 24 &&
              __builtin_offsetof(struct stat64_record, st_nlink) == 28 &&
              __builtin_offsetof(struct stat64_record, st_uid) == 32 &&
              __builtin_offsetof(struct stat64_record, st_gid) == 36 &&
              __builtin_offsetof(struct stat64_record, st_rdev) == 40 &&
              __builtin_offsetof(struct stat64_record, st_pad1) == 44 &&
              __builtin_offsetof(struct stat64_record, st_size_lo) == 56 &&
              __builtin_offsetof(struct stat64_record, st_atime_sec) == 64 &&
              __builtin_offsetof(struct stat64_record, st_atime_nsec) == 68 &&
              __builtin_offsetof(struct stat64_record, st_mtime_sec) == 72 &&
              __builtin_offsetof(struct stat64_record, st_mtime_nsec) == 76 &&
              __builtin_offsetof(struct stat64_record, st_ctime_sec) == 80 &&
              __builtin_offsetof(struct stat64_record, st_ctime_nsec) == 84 &&
              __builtin_offsetof(struct stat64_record, st_blksize) == 88 &&
              __builtin_offsetof(struct stat64_record, st_pad2) == 92 &&
              __builtin_offsetof(struct stat64_record, st_blocks_lo) == 96);

// The user records from a status: 0, or -EOVERFLOW when a value does not fit the old record
// (a device number past 8 bits a half, a size past 2^31 - 1, an inode number past 32 bits).
// The records are zeroed first; an owner or group that maps to nobody reads as the overflow id.
int stat_record_fill(const struct kstat *stat, struct stat_record *out);
void stat64_record_fill(const struct kstat *stat, struct stat64_record *out);

struct path;
struct inode;
// Through the file system's getattr slot, or generic_fillattr: 0 or a negative errno.
int vfs_getattr(const struct path *path, struct kstat *stat);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat);
// By name (flags: AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT, AT_EMPTY_PATH) or descriptor.
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags);
int vfs_stat(const char *name, struct kstat *stat);
int vfs_lstat(const char *name, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);

extern "C" {
long sys_newstat(const char *filename, struct stat_record *statbuf);
long sys_newlstat(const char *filename, struct stat_record *statbuf);
long sys_newfstat(unsigned int fd, struct stat_record *statbuf);
long sys_stat64(const char *filename, struct stat64_record *statbuf);
long sys_lstat64(const char *filename, struct stat64_record *statbuf);
long sys_fstat64(unsigned long fd, struct stat64_record *statbuf);
long sys_fstatat64(int dfd, const char *filename, struct stat64_record *statbuf, int flag);
long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
long sys_readlink(const char *path, char *buf, int bufsiz);
}
