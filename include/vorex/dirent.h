// The user records of directory reading (o32): the old one-entry readdir record, the getdents
// record with its type in the last byte, and the getdents64 record.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

// One entry per call: inode, this entry's position, name length, then the name and a 0.
struct readdir_record {
  u32 d_ino;
  u32 d_offset;
  u16 d_namlen;
  char d_name[1];
};
static_assert(__builtin_offsetof(struct readdir_record, d_offset) == 4 &&
              __builtin_offsetof(struct readdir_record, d_namlen) == 8 &&
              __builtin_offsetof(struct readdir_record, d_name) == 10);

// 12 + name length bytes rounded up to 4: inode, the next entry's position, the record's length,
// the name, a 0, and the type in the record's last byte.
struct getdents_record {
  u32 d_ino;
  u32 d_off;
  u16 d_reclen;
  char d_name[1];
};
static_assert(__builtin_offsetof(struct getdents_record, d_off) == 4 &&
              __builtin_offsetof(struct getdents_record, d_reclen) == 8 &&
              __builtin_offsetof(struct getdents_record, d_name) == 10);
static inline int getdents_reclen(int namlen) { return (__builtin_offsetof(struct getdents_record, d_name) + namlen + 2 + 3) & ~3; }

// 20 + name length bytes rounded up to 8: inode, the next entry's position, the record's length,
// the type, the name and a 0.
struct getdents64_record {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[1];
};
static_assert(__builtin_offsetof(struct getdents64_record, d_off) == 8 &&
              __builtin_offsetof(struct getdents64_record, d_reclen) == 16 &&
              __builtin_offsetof(struct getdents64_record, d_type) == 18 &&
              __builtin_offsetof(struct getdents64_record, d_name) == 19);
static inline int getdents64_reclen(int namlen) {
  return (__builtin_offsetof(struct getdents64_record, d_name) + namlen + 1 + 7) & ~7;
}
static_assert((12 + 1 + 3) / 4 * 4 == 16 && (20 + 1 + 7) / 8 * 8 == 24, "a one-byte name: 16 and 24 bytes");

extern "C" {
long sys_old_readdir(unsigned int fd, struct readdir_record *dirent, unsigned int count);
long sys_getdents(unsigned int fd, struct getdents_record *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, struct getdents64_record *dirent, unsigned int count);
}
