// CRC-16 (polynomial 0x8005, reflected).
#include <vorex/crc16.h>

#include "crc-tables.h"

namespace {
// reflected16 expects the polynomial bit-reversed: 0x8005 read backwards is 0xa001.
constexpr crc_tables::table16 crc16_gen = crc_tables::reflected16(0xa001);
}

constinit const u16 crc16_table[256] = {CRC_TABLE_256(crc16_gen)};
// Spot checks at the first nonzero index and at the last.
static_assert(crc16_gen.t[1] == 0xc0c1 && crc16_gen.t[255] == 0x4040);

u16 crc16(u16 crc, const void *buffer, size_t len) {
  const u8 *p = static_cast<const u8 *>(buffer);
  while (len--) crc = crc16_byte(crc, *p++);
  return crc;
}
