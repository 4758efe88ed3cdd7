// The record a file system's statfs operation fills (cleared by the caller first).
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
