// zlib's CRC-32, kept in its own file: zlib's headers and the kernel's type names cannot meet.
#include "zlib_oracle.h"

#include <zlib.h>

uint32_t zlib_crc32(uint32_t crc, const void *p, size_t len) {
  return (uint32_t)crc32(crc, static_cast<const Bytef *>(p), (uInt)len);
}
uint32_t zlib_crc32_combine(uint32_t a, uint32_t b, size_t len2) {
  return (uint32_t)crc32_combine(a, b, (z_off_t)len2);
}
