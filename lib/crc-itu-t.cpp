// CRC-ITU-T (polynomial 0x1021, most significant bit first).
#include <vorex/crc-itu-t.h>

#include "crc-tables.h"

namespace {
// normal16 takes the polynomial as written, since this CRC shifts the most significant bit first.
constexpr crc_tables::table16 itu_t_gen = crc_tables::normal16(0x1021);
}

constinit const u16 crc_itu_t_table[256] = {CRC_TABLE_256(itu_t_gen)};
// Byte 1 reaches bit 15 only on the last step, so one XOR leaves exactly the polynomial.
static_assert(itu_t_gen.t[1] == 0x1021);

u16 crc_itu_t(u16 crc, const void *buffer, size_t len) {
  const u8 *p = static_cast<const u8 *>(buffer);
  while (len--) crc = crc_itu_t_byte(crc, *p++);
  return crc;
}
