// CRC-ITU-T, polynomial 0x1021, most significant bit first; no conditioning.
#pragma once

#include <vorex/types.h>

extern const u16 crc_itu_t_table[256];

u16 crc_itu_t(u16 crc, const void *buffer, size_t len);

static inline u16 crc_itu_t_byte(u16 crc, u8 data) {
  return (u16)((crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xff]);
}
