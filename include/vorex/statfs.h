// File-system statistics: the record a file system's statfs operation fills (cleared by the
// caller first), the user records of statfs, statfs64 and ustat, and the calls that fill them.
#pragma once

#include <vorex/types.h>

struct kstatfs {
  long f_type;  // the magic number
  long f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  u32 f_fsid[2];
  long f_namelen;
  long f_frsize;
  long f_flags;
  long f_spare[4];
};

// The flags a statfs record reports: taken from the mount and the super block, never from the
// file system itself. ST_VALID tells user space the word is filled at all.
#define ST_RDONLY 0x1
#define ST_NOSUID 0x2
#define ST_NODEV 0x4
#define ST_NOEXEC 0x8
#define ST_SYNCHRONOUS 0x10
#define ST_VALID 0x20
#define ST_MANDLOCK 0x40
#define ST_NOATIME 0x400
#define ST_NODIRATIME 0x800
#define ST_RELATIME 0x1000
static_assert(ST_RDONLY == 0x1 && ST_NOSUID == 0x2 && ST_NODEV == 0x4 && ST_NOEXEC == 0x8 &&
              ST_SYNCHRONOUS == 0x10 && ST_VALID == 0x20 && ST_MANDLOCK == 0x40 && ST_NOATIME == 0x400 &&
              ST_NODIRATIME == 0x800 && ST_RELATIME == 0x1000);

// The record of statfs and fstatfs: every field one 32-bit word.
struct statfs_record {
  u32 f_type;
  u32 f_bsize;
  u32 f_frsize;
  u32 f_blocks;
  u32 f_bfree;
  u32 f_files;
  u32 f_ffree;
  u32 f_bavail;
  u32 f_fsid[2];
  u32 f_namelen;
  u32 f_flags;
  u32 f_spare[5];
};
static_assert(sizeof(struct statfs_record) == 68 && __builtin_offsetof(struct statfs_record, f_bsize) == 4 &&
              __builtin_offsetof(struct statfs_record, f_frsize) == 8 &&
              __builtin_offsetof(struct statfs_record, f_blocks) == 12 &&
              __builtin_offsetof(struct statfs_record, f_bfree) == 16 &&
              __builtin_offsetof(struct statfs_record, f_files) == 20 &&
              __builtin_offsetof(struct statfs_record, f_ffree) == 24 &&
              __builtin_offsetof(struct statfs_record, f_bavail) == 28 &&
              __builtin_offsetof(struct statfs_record, f_fsid) == 32 &&
              __builtin_offsetof(struct statfs_record, f_namelen) == 40 &&
              __builtin_offsetof(struct statfs_record, f_flags) == 44 &&
              __builtin_offsetof(struct statfs_record, f_spare) == 48);

// The record of statfs64 and fstatfs64: 64-bit counts; callers pass exactly its size.
struct statfs64_record {
  u32 f_type;
  u32 f_bsize;
  u32 f_frsize;
  u32 f_pad;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_files;
  u64 f_ffree;
  u64 f_bavail;
  u32 f_fsid[2];
  u32 f_namelen;
  u32 f_flags;
  u32 f_spare[5];
  u32 f_pad2;  // to a multiple of 8
};
static_assert(sizeof(struct statfs64_record) == 96 && __builtin_offsetof(struct statfs64_record, f_pad) == 12 &&
              __builtin_offsetof(struct statfs64_record, f_blocks) == 16 &&
              __builtin_offsetof(struct statfs64_record, f_bfree) == 24 &&
              __builtin_offsetof(struct statfs64_record, f_files) == 32 &&
              __builtin_offsetof(struct statfs64_record, f_ffree) == 40 &&
              __builtin_offsetof(struct statfs64_record, f_bavail) == 48 &&
              __builtin_offsetof(struct statfs64_record, f_fsid) == 56 &&
              __builtin_offsetof(struct statfs64_record, f_namelen) == 64 &&
              __builtin_offsetof(struct statfs64_record, f_flags) == 68 &&
              __builtin_offsetof(struct statfs64_record, f_spare) == 72 &&
              __builtin_offsetof(struct statfs64_record, f_pad2) == 92);

// The record of ustat: free blocks and file nodes; the two names are always empty.
struct ustat_record {
  u32 f_tfree;
  u32 f_tinode;
  char f_fname[6];
  char f_fpack[6];
};
static_assert(sizeof(struct ustat_record) == 20 && __builtin_offsetof(struct ustat_record, f_tinode) == 4 &&
              __builtin_offsetof(struct ustat_record, f_fname) == 8 &&
              __builtin_offsetof(struct ustat_record, f_fpack) == 14);

// ---- Record conversions (no kernel state) ----
// The ST_* word of a mount with the per-mount flags `mnt_flags` (MNT_*) on a super block with
// `sb_flags` (MS_*).
long statfs_flags(int mnt_flags, unsigned long sb_flags);
// The 32-bit record: 0, or -EOVERFLOW when a count does not fit in 32 bits or a size is
// negative (file-node counts of -1, "unknown", pass as 0xffffffff).
int statfs_to_record(const struct kstatfs *st, struct statfs_record *buf);
// The 64-bit record; it holds every value.
void statfs_to_record64(const struct kstatfs *st, struct statfs64_record *buf);

// ---- The calls ----
struct dentry;
struct path;
// The file system's figures for the instance of `dentry`: 0, -ENOSYS without a statfs slot, or
// the file system's error. A fragment size left 0 is the block size.
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
// As statfs_by_dentry, with the flags of the path's mount.
int vfs_statfs(const struct path *path, struct kstatfs *buf);
// By user path name (links followed) and by descriptor (path-only ones too): 0 or an error.
int user_statfs(const char *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
// The free blocks and file nodes of the live instance on device `dev` (internal encoding):
// 0, -EINVAL when nothing is mounted from it, or the file system's error.
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);

// The system calls (records in user memory): 0 or a negative errno.
extern "C" {
long sys_statfs(const char *pathname, struct statfs_record *buf);
long sys_fstatfs(unsigned int fd, struct statfs_record *buf);
long sys_statfs64(const char *pathname, size_t sz, struct statfs64_record *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64_record *buf);
// `dev` in the user encoding of device numbers.
long sys_ustat(unsigned int dev, struct ustat_record *ubuf);
}
