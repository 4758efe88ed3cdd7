// Hexadecimal conversion and hex dumps of memory into a line buffer or the kernel log.
#pragma once

#include <vorex/ctype.h>
#include <vorex/types.h>

// Prefix printed before each hex-dump line.
enum {
  DUMP_PREFIX_NONE = 0,
  DUMP_PREFIX_ADDRESS = 1,
  DUMP_PREFIX_OFFSET = 2,
};

// The two lower-case digits of a byte, high digit first; returns the position after them.
static inline char *hex_byte_pack(char *buf, u8 byte) {
  *buf++ = hex_asc_hi(byte);
  *buf++ = hex_asc_lo(byte);
  return buf;
}
static inline char *hex_byte_pack_upper(char *buf, u8 byte) {
  *buf++ = hex_asc_upper_hi(byte);
  *buf++ = hex_asc_upper_lo(byte);
  return buf;
}

// 0-15 for a hexadecimal digit of either case, else -1.
int hex_to_bin(char ch);
// Converts count pairs of digits from src into bytes at dst. Returns 0, or -1 at the first pair
// that is not two digits (the bytes before it are stored).
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
// Writes 2 x count lower-case digits (no NUL); returns the position after them.
char *bin2hex(char *dst, const void *src, size_t count);

// Formats at most one row (16 or 32 bytes) of buf as hexadecimal groups of groupsize bytes (1, 2,
// 4 or 8, read in the CPU's byte order), optionally followed by the ASCII column, into linebuf.
// Returns the characters written without the NUL, or the length the whole line needs when it did
// not fit in linebuflen (compare the result with the buffer size).
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);

// Logs buf as one printk line per row, each led by level, prefix_str and the row's address
// (DUMP_PREFIX_ADDRESS) or offset (DUMP_PREFIX_OFFSET).
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
// print_hex_dump at debug level, 16 single bytes per row, with ASCII.
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
