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
