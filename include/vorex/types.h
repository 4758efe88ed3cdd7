// Fixed-width and kernel-wide scalar types.
//
// The kernel is o32: `long` and pointers are 32 bits, `loff_t` is 64. Portable code is also
// compiled natively (LP64) for the unit tests, so anything whose width crosses a boundary
// (user ABI, disk, wire) uses the explicit types below, never `long`.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
// 64-bit types are `long long` on every build, as the host's own __u64 is, so kernel and host
// headers can meet in one native test program.
typedef unsigned long long u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef signed long long s64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;

// Byte-order-tagged values of on-disk and on-wire structures.
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;
typedef u16 __sum16;
typedef u32 __wsum;

#if defined(VOREX_NATIVE)
#include <sys/types.h>
#else
typedef int ssize_t;  // the signed counterpart of size_t (unsigned int on o32)
typedef s64 loff_t;
typedef s32 pid_t;
typedef u32 uid_t;
typedef u32 gid_t;
typedef u32 mode_t;
typedef u32 dev_t;
typedef u32 ino_t;
typedef s32 off_t;
typedef s32 clockid_t;
typedef s32 time_t;
#endif

typedef unsigned int gfp_t;
typedef u64 sector_t;  // a 512-byte block number
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef u32 resource_size_t;
typedef u16 umode_t;
typedef int irqreturn_t;

#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
#define S8_MIN ((s8)(-S8_MAX - 1))
#define U16_MAX ((u16)~0U)
#define S16_MAX ((s16)(U16_MAX >> 1))
#define S16_MIN ((s16)(-S16_MAX - 1))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))
#ifndef INT_MAX
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)
#endif

#define BITS_PER_BYTE 8
#define BITS_PER_LONG (8 * (int)sizeof(long))
