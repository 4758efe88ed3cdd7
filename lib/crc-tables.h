// Compile-time construction of the 256-entry 16-bit CRC tables.
#pragma once

#include <vorex/types.h>

namespace crc_tables {

struct table16 {
  u16 t[256];
};

// Least-significant-bit-first table for the reflected polynomial `poly`.
consteval table16 reflected16(u16 poly) {
  table16 r{};
  for (u32 i = 0; i < 256; i++) {
    u16 c = (u16)i;
    for (int b = 0; b < 8; b++) c = (u16)((c >> 1) ^ ((c & 1) ? poly : 0));
    r.t[i] = c;
  }
  return r;
}

// Most-significant-bit-first table for `poly`.
consteval table16 normal16(u16 poly) {
  table16 r{};
  for (u32 i = 0; i < 256; i++) {
    u16 c = (u16)(i << 8);
    for (int b = 0; b < 8; b++) c = (u16)((c << 1) ^ ((c & 0x8000) ? poly : 0));
    r.t[i] = c;
  }
  return r;
}

}  // namespace crc_tables

// Spells out the 256 entries of a constexpr table16 as an array initialiser, so the exported
// tables stay plain `const u16[256]` objects.
#define CRC_TABLE_E(T, i) T.t[i]
#define CRC_TABLE_8(T, i) CRC_TABLE_E(T, i), CRC_TABLE_E(T, i + 1), CRC_TABLE_E(T, i + 2), CRC_TABLE_E(T, i + 3), \
    CRC_TABLE_E(T, i + 4), CRC_TABLE_E(T, i + 5), CRC_TABLE_E(T, i + 6), CRC_TABLE_E(T, i + 7)
#define CRC_TABLE_64(T, i) CRC_TABLE_8(T, i), CRC_TABLE_8(T, i + 8), CRC_TABLE_8(T, i + 16), CRC_TABLE_8(T, i + 24), \
    CRC_TABLE_8(T, i + 32), CRC_TABLE_8(T, i + 40), CRC_TABLE_8(T, i + 48), CRC_TABLE_8(T, i + 56)
#define CRC_TABLE_256(T) CRC_TABLE_64(T, 0), CRC_TABLE_64(T, 64), CRC_TABLE_64(T, 128), CRC_TABLE_64(T, 192)
