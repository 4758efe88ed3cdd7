// CRC-CCITT, polynomial 0x1021 processed reflected (0x8408); no conditioning.
#pragma once

#include <vorex/types.h>

extern const u16 crc_ccitt_table[256];

u16 crc_ccitt(u16 crc, const void *buffer, size_t len);

static inline u16 crc_ccitt_byte(u16 crc, u8 c) { return (crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]; }
