// CRC-CCITT (polynomial 0x1021, reflected).
#include <vorex/crc-ccitt.h>

#include "crc-tables.h"

namespace {
// reflected16 expects the polynomial bit-reversed, so 0x8408 is 0x1021 read backwards; the
// compiler builds the whole table.
constexpr crc_tables::table16 ccitt_gen = crc_tables::reflected16(0x8408);
}

constinit const u16 crc_ccitt_table[256] = {CRC_TABLE_256(ccitt_gen)};
// Entry 1 spot-checks the generator.
static_assert(ccitt_gen.t[1] == 0x1189);

u16 crc_ccitt(u16 crc, const void *buffer, size_t len) {
  const u8 *p = static_cast<const u8 *>(buffer);
  while (len--) crc = crc_ccitt_byte(crc, *p++);
  return crc;
}
