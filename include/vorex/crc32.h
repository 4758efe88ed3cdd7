// CRC-32 (IEEE 802.3) in reflected and non-reflected form, and CRC-32C (Castagnoli).
//
// None of the routines conditions the CRC: callers pass the initial value (usually ~0) and
// invert the result where their format asks for it. The CRC of A followed by B is
// crc32_le_shift(crc(A), len(B)) ^ crc(B started from 0).
#pragma once

#include <vorex/types.h>

#define CRC32_POLY_LE 0xedb88320u
#define CRC32C_POLY_LE 0x82f63b78u
#define CRC32_POLY_BE 0x04c11db7u

u32 crc32_le(u32 crc, const void *p, size_t len);
u32 __crc32c_le(u32 crc, const void *p, size_t len);
u32 crc32_be(u32 crc, const void *p, size_t len);

// The CRC after `len` more zero bytes.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2) {
  return crc32_le_shift(crc1, len2) ^ crc2;
}
static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2) {
  return __crc32c_le_shift(crc1, len2) ^ crc2;
}
