// CRC routines: the catalogue check values, zlib as an independent CRC-32, and bit-at-a-time
// references over random buffers at every alignment and length class.
#include <gtest/gtest.h>
#include "zlib_oracle.h"

#include <random>
#include <vector>

#include <vorex/crc-ccitt.h>
#include <vorex/crc-itu-t.h>
#include <vorex/crc16.h>
#include <vorex/crc32.h>

namespace {

const char kCheck[] = "123456789";

// Bit-serial references, written from the polynomial definitions alone.
u32 ref_reflected32(u32 crc, const u8 *p, size_t n, u32 poly) {
  while (n--) {
    crc ^= *p++;
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  }
  return crc;
}
u32 ref_msb32(u32 crc, const u8 *p, size_t n) {
  while (n--) {
    crc ^= (u32)*p++ << 24;
    for (int b = 0; b < 8; b++) crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
  }
  return crc;
}
u16 ref_reflected16(u16 crc, const u8 *p, size_t n, u16 poly) {
  while (n--) {
    crc ^= *p++;
    for (int b = 0; b < 8; b++) crc = (u16)((crc >> 1) ^ ((crc & 1) ? poly : 0));
  }
  return crc;
}
u16 ref_msb16(u16 crc, const u8 *p, size_t n) {
  while (n--) {
    crc ^= (u16)(*p++ << 8);
    for (int b = 0; b < 8; b++) crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0));
  }
  return crc;
}

TEST(Crc, CatalogueCheckValues) {
  EXPECT_EQ(0xCBF43926u, crc32_le(~0u, kCheck, 9) ^ ~0u);
  EXPECT_EQ(0xE3069283u, __crc32c_le(~0u, kCheck, 9) ^ ~0u);
  EXPECT_EQ(0xFC891918u, crc32_be(~0u, kCheck, 9) ^ ~0u);
  EXPECT_EQ(0xBB3D, crc16(0, kCheck, 9));       // CRC-16/ARC
  EXPECT_EQ(0x31C3, crc_itu_t(0, kCheck, 9));   // CRC-16/XMODEM
  EXPECT_EQ(0x2189, crc_ccitt(0, kCheck, 9));   // CRC-16/KERMIT
  EXPECT_EQ(0x906E, crc_ccitt(0xffff, kCheck, 9) ^ 0xffff);  // CRC-16/X-25
}

TEST(Crc, ZeroLengthLeavesCrcUnchanged) {
  for (u32 c : {0u, 1u, 0xdeadbeefu, ~0u}) {
    EXPECT_EQ(c, crc32_le(c, kCheck, 0));
    EXPECT_EQ(c, __crc32c_le(c, kCheck, 0));
    EXPECT_EQ(c, crc32_be(c, kCheck, 0));
    EXPECT_EQ(c, crc32_le_shift(c, 0));
    EXPECT_EQ(c, __crc32c_le_shift(c, 0));
    EXPECT_EQ((u16)c, crc16((u16)c, kCheck, 0));
    EXPECT_EQ((u16)c, crc_ccitt((u16)c, kCheck, 0));
    EXPECT_EQ((u16)c, crc_itu_t((u16)c, kCheck, 0));
  }
}

// Every start offset mod 8 and lengths around the 8-byte block and the 4-byte alignment step,
// so the byte head, the block loop and the tail each see every split.
TEST(Crc, MatchesBitwiseReferenceAtAllAlignments) {
  std::mt19937 rng(12345);
  alignas(8) u8 buf[600];
  for (auto &b : buf) b = (u8)rng();
  for (size_t off = 0; off < 8; off++) {
    for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 23, 31, 64, 100, 257, 511}) {
      SCOPED_TRACE(testing::Message() << "off " << off << " len " << len);
      const u8 *p = buf + off;
      u32 seed = (u32)rng();
      EXPECT_EQ(ref_reflected32(seed, p, len, 0xedb88320u), crc32_le(seed, p, len));
      EXPECT_EQ(ref_reflected32(seed, p, len, 0x82f63b78u), __crc32c_le(seed, p, len));
      EXPECT_EQ(ref_msb32(seed, p, len), crc32_be(seed, p, len));
      u16 s16 = (u16)seed;
      EXPECT_EQ(ref_reflected16(s16, p, len, 0xa001), crc16(s16, p, len));
      EXPECT_EQ(ref_reflected16(s16, p, len, 0x8408), crc_ccitt(s16, p, len));
      EXPECT_EQ(ref_msb16(s16, p, len), crc_itu_t(s16, p, len));
    }
  }
}

TEST(Crc, Crc32AgreesWithZlib) {
  std::mt19937 rng(777);
  std::vector<u8> buf(70000);
  for (auto &b : buf) b = (u8)rng();
  for (int i = 0; i < 200; i++) {
    size_t off = rng() % 64, len = rng() % (buf.size() - off);
    u32 z = zlib_crc32(0, buf.data() + off, len);
    EXPECT_EQ((u32)z, crc32_le(~0u, buf.data() + off, len) ^ ~0u) << off << "+" << len;
  }
  // Incremental use from zlib's running value matches as well.
  u32 z = zlib_crc32(0, buf.data(), 1000);
  z = zlib_crc32(z, buf.data() + 1000, 3333);
  u32 c = crc32_le(~0u, buf.data(), 1000);
  c = crc32_le(c, buf.data() + 1000, 3333);
  EXPECT_EQ((u32)z, c ^ ~0u);
}

TEST(Crc, ShiftCombinesPieces) {
  // "12345" + "6789", second piece started from 0.
  for (u32 init : {0u, ~0u, 0x12345678u}) {
    u32 a = crc32_le(init, kCheck, 5), b = crc32_le(0, kCheck + 5, 4);
    EXPECT_EQ(crc32_le(init, kCheck, 9), crc32_le_shift(a, 4) ^ b);
    u32 ca = __crc32c_le(init, kCheck, 5), cb = __crc32c_le(0, kCheck + 5, 4);
    EXPECT_EQ(__crc32c_le(init, kCheck, 9), __crc32c_le_shift(ca, 4) ^ cb);
  }
  // The shift equals running the CRC over that many zero bytes, for every residue mod 4 and
  // for word counts with several set bits; and it agrees with zlib's combine.
  std::vector<u8> zeros(5000, 0);
  std::mt19937 rng(9);
  for (size_t len : {1, 2, 3, 4, 5, 7, 8, 13, 64, 255, 1000, 4097}) {
    u32 c = (u32)rng();
    EXPECT_EQ(crc32_le(c, zeros.data(), len), crc32_le_shift(c, len)) << len;
    EXPECT_EQ(__crc32c_le(c, zeros.data(), len), __crc32c_le_shift(c, len)) << len;
    u32 z1 = (u32)rng(), z2 = (u32)rng();
    EXPECT_EQ(zlib_crc32_combine(z1, z2, len), crc32_le_combine(z1, z2, len)) << len;
  }
}

}  // namespace
