// File open flags.
#pragma once

#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_ACCMODE 00000003
#define O_NONBLOCK 0x0080
#define O_NOCTTY 0x0800
#define FASYNC 0x1000       // SIGIO on readiness
#define O_CLOEXEC 0x80000   // the descriptor is closed by execve
#define O_LARGEFILE 0x2000  // offsets past 2 GB allowed
#define O_NOATIME 0x40000   // reads leave the access time alone
static_assert(FASYNC == 0x1000 && O_CLOEXEC == 0x80000);
// The flags the data path reads from an open file (MIPS numbering).
#define O_APPEND 0x0008
#define O_DSYNC 0x0010
#define __O_SYNC 0x4000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_DIRECT 0x8000
static_assert(O_APPEND == 0x8 && O_DSYNC == 0x10 && __O_SYNC == 0x4000 && O_SYNC == 0x4010 && O_DIRECT == 0x8000);
// Flags of the *at calls.
#define AT_SYMLINK_NOFOLLOW 0x100  // a final symbolic link is not followed
#define AT_REMOVEDIR 0x200         // unlinkat: remove a directory
#define AT_SYMLINK_FOLLOW 0x400    // linkat: follow a trailing link of the source
#define AT_NO_AUTOMOUNT 0x800      // a final automount point is not triggered
#define AT_EMPTY_PATH 0x1000       // an empty name means the descriptor's own file
static_assert(AT_SYMLINK_NOFOLLOW == 0x100 && AT_REMOVEDIR == 0x200 && AT_SYMLINK_FOLLOW == 0x400 &&
              AT_NO_AUTOMOUNT == 0x800 && AT_EMPTY_PATH == 0x1000);
// The flags of opening (MIPS numbering). O_TMPFILE is its own bit together with O_DIRECTORY;
// creat() is O_WRONLY | O_CREAT | O_TRUNC.
#define O_CREAT 0x0100
#define O_TRUNC 0x0200
#define O_EXCL 0x0400
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define O_CREAT_TRUNC_WRONLY (O_WRONLY | O_CREAT | O_TRUNC)
static_assert(O_WRONLY == 0x1 && O_RDWR == 0x2 && O_NONBLOCK == 0x80 && O_CREAT == 0x100 && O_TRUNC == 0x200 &&
              O_EXCL == 0x400 && O_NOCTTY == 0x800 && O_LARGEFILE == 0x2000 && O_DIRECTORY == 0x10000 &&
              O_NOFOLLOW == 0x20000 && O_NOATIME == 0x40000 && O_PATH == 0x200000 && __O_TMPFILE == 0x400000 &&
              O_TMPFILE == 0x410000 && O_CREAT_TRUNC_WRONLY == 0x301);
