// CRC-16, polynomial 0x8005 processed reflected (0xa001); no conditioning.
#pragma once

#include <vorex/types.h>

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const void *buffer, size_t len);

static inline u16 crc16_byte(u16 crc, u8 data) { return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]; }
