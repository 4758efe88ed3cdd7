// Times of the utime family.
#pragma once

#include <vorex/types.h>

// Special nanosecond values of utimensat: the current time, and "leave this time alone".
#define UTIME_NOW 0x3fffffff
#define UTIME_OMIT 0x3ffffffe
static_assert(UTIME_NOW == ((1 << 30) - 1) && UTIME_OMIT == ((1 << 30) - 2));

// utime's record: access and modification time in seconds.
struct utimbuf {
  s32 actime;
  s32 modtime;
};
static_assert(sizeof(struct utimbuf) == 8);
