// CRC-32, CRC-32C and CRC-32 big-endian, slicing by 8.
//
// Table k entry i is the CRC of byte i followed by k zero bytes, so eight bytes fold into the
// CRC with eight independent lookups. The tables are built by the compiler; nothing runs at boot.
#include <vorex/crc32.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word step loads little-endian words");

namespace {

struct crc32_tables {
  u32 t[8][256];
};

consteval crc32_tables make_le_tables(u32 poly) {
  crc32_tables r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    r.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (u32 i = 0; i < 256; i++) r.t[k][i] = (r.t[k - 1][i] >> 8) ^ r.t[0][r.t[k - 1][i] & 0xff];
  return r;
}

constexpr u32 swab32(u32 x) {
  return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

// Most-significant-bit-first tables, each entry stored byte-swapped: with the CRC swapped too,
// the big-endian CRC runs through exactly the same little-endian loop.
consteval crc32_tables make_be_tables(u32 poly) {
  crc32_tables r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i << 24;
    for (int b = 0; b < 8; b++) c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
    r.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (u32 i = 0; i < 256; i++) r.t[k][i] = (r.t[k - 1][i] << 8) ^ r.t[0][r.t[k - 1][i] >> 24];
  for (int k = 0; k < 8; k++)
    for (u32 i = 0; i < 256; i++) r.t[k][i] = swab32(r.t[k][i]);
  return r;
}

constexpr crc32_tables crc32table_le = make_le_tables(CRC32_POLY_LE);
constexpr crc32_tables crc32ctable_le = make_le_tables(CRC32C_POLY_LE);
constexpr crc32_tables crc32table_be = make_be_tables(CRC32_POLY_BE);

static_assert(crc32table_le.t[0][1] == 0x77073096u);
static_assert(crc32table_be.t[0][1] == swab32(0x04c11db7u));

// Byte steps up to a 4-byte boundary, 8-byte blocks, byte steps for the tail.
u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc32_tables &tab) {
  const auto &t = tab.t;
  while (len && ((uintptr_t)p & 3)) {
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    len--;
  }
  for (size_t blocks = len / 8; blocks; blocks--) {
    const void *a = __builtin_assume_aligned(p, 4);
    u32 q, w;
    __builtin_memcpy(&q, a, 4);
    __builtin_memcpy(&w, (const u8 *)a + 4, 4);
    q ^= crc;
    crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
          t[3][w & 0xff] ^ t[2][(w >> 8) & 0xff] ^ t[1][(w >> 16) & 0xff] ^ t[0][w >> 24];
    p += 8;
  }
  for (len &= 7; len; len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

// x * y modulo the reflected polynomial.
u32 gf2_multiply(u32 x, u32 y, u32 modulus) {
  u32 product = (x & 1) ? y : 0;
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ ((product & 1) ? modulus : 0);
    x >>= 1;
    product ^= (x & 1) ? y : 0;
  }
  return product;
}

// Advance a reflected CRC over `len` zero bytes: bit steps for len mod 4 bytes, then multiply
// by x^(32 n) for n = len / 4 words by square-and-multiply (x^32 mod P is the polynomial itself).
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial) {
  for (size_t i = 0; i < 8 * (len & 3); i++) crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
  len >>= 2;
  if (!len) return crc;
  u32 power = polynomial;
  for (;;) {
    if (len & 1) crc = gf2_multiply(crc, power, polynomial);
    len >>= 1;
    if (!len) break;
    power = gf2_multiply(power, power, polynomial);
  }
  return crc;
}

}  // namespace

u32 crc32_le(u32 crc, const void *p, size_t len) {
  return crc32_body(crc, static_cast<const u8 *>(p), len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void *p, size_t len) {
  return crc32_body(crc, static_cast<const u8 *>(p), len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void *p, size_t len) {
  return swab32(crc32_body(swab32(crc), static_cast<const u8 *>(p), len, crc32table_be));
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }
