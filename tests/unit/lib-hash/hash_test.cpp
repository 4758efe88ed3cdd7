// Hash and cipher blocks against the published vectors (RFC 1321, FIPS 180, RFC 7539), against
// libcrypto on random blocks, and half-MD4 against a table-driven model of its step list.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "openssl_oracle.h"

#include <vorex/chacha20.h>
#include <vorex/cryptohash.h>

namespace {

// "abc" padded to one 64-byte block: 0x80 after the message, length in bits at the end
// (little-endian for MD5, big-endian for SHA-1).
void padded_abc(u8 block[64], bool big_endian_length) {
  memset(block, 0, 64);
  memcpy(block, "abc", 3);
  block[3] = 0x80;
  if (big_endian_length)
    block[63] = 24;
  else
    block[56] = 24;
}

TEST(Sha1, FipsAbcVector) {
  u8 block[64];
  padded_abc(block, true);
  u32 digest[SHA_DIGEST_WORDS], W[SHA_WORKSPACE_WORDS];
  sha_init(digest);
  sha_transform(digest, block, W);
  const u32 want[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
  for (int i = 0; i < 5; i++) EXPECT_EQ(want[i], digest[i]) << i;
}

TEST(Md5, RfcAbcVector) {
  u8 block[64];
  padded_abc(block, false);
  u32 in[16];
  memcpy(in, block, 64);
  u32 hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  md5_transform(hash, in);
  u8 out[16];
  memcpy(out, hash, 16);  // the state serialises little-endian
  const u8 want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                       0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, memcmp(want, out, 16));
}

TEST(HashBlocks, RandomBlocksMatchLibcrypto) {
  std::mt19937 rng(4242);
  for (int n = 0; n < 200; n++) {
    alignas(4) u8 block[65];
    u8 *b = block + (n & 1);  // odd addresses for SHA-1, which reads bytes
    for (int i = 0; i < 64; i++) b[i] = (u8)rng();

    u32 digest[5], W[16], want5[5];
    sha_init(digest);
    sha_transform(digest, b, W);
    openssl_sha1_block(b, want5);
    EXPECT_EQ(0, memcmp(digest, want5, sizeof digest)) << n;

    u32 in[16], hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, want4[4];
    memcpy(in, b, 64);
    md5_transform(hash, in);
    openssl_md5_block(b, want4);
    EXPECT_EQ(0, memcmp(hash, want4, sizeof hash)) << n;
  }
}

void chacha_state(u32 state[16], const u8 key[32], u32 counter, const u8 nonce[12]) {
  state[0] = 0x61707865, state[1] = 0x3320646e, state[2] = 0x79622d32, state[3] = 0x6b206574;
  memcpy(state + 4, key, 32);
  state[12] = counter;
  memcpy(state + 13, nonce, 12);
}

TEST(Chacha20, Rfc7539BlockVector) {
  u8 key[32], nonce[12] = {0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++) key[i] = (u8)i;
  u32 state[16];
  chacha_state(state, key, 1, nonce);
  u8 out[64];
  chacha20_block(state, out);
  const u8 want[64] = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  EXPECT_EQ(0, memcmp(want, out, 64));
  EXPECT_EQ(2u, state[12]);
}

TEST(Chacha20, RandomKeysMatchLibcrypto) {
  std::mt19937 rng(99);
  for (int n = 0; n < 100; n++) {
    u8 key[32], nonce[12];
    for (auto &k : key) k = (u8)rng();
    for (auto &v : nonce) v = (u8)rng();
    u32 counter = n == 0 ? 0xffffffffu : (u32)rng();
    u32 state[16];
    chacha_state(state, key, counter, nonce);
    u8 out[64], want[64];
    chacha20_block(state, out);
    openssl_chacha20_block(key, counter, nonce, want);
    EXPECT_EQ(0, memcmp(want, out, 64)) << n;
    EXPECT_EQ(counter + 1, state[12]);
  }
}

// Half-MD4 modelled straight from its step list: (target, input word, shift) per step, the
// targets cycling a, d, c, b and each taking the other three in rotation as arguments.
u32 model_half_md4(u32 buf[4], const u32 in[8]) {
  static const int word[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
  static const int shift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  static const u32 k[3] = {0, 0x5A827999, 0x6ED9EBA1};
  u32 s[4] = {buf[0], buf[1], buf[2], buf[3]};  // a b c d
  static const int target[4] = {0, 3, 2, 1};    // a, d, c, b
  for (int r = 0; r < 3; r++) {
    for (int i = 0; i < 8; i++) {
      int p = target[i % 4];
      u32 x = s[(p + 1) % 4], y = s[(p + 2) % 4], z = s[(p + 3) % 4];
      u32 f = r == 0 ? (x & y) | (~x & z) : r == 1 ? (x & y) | (x & z) | (y & z) : x ^ y ^ z;
      u32 v = s[p] + f + in[word[r][i]] + k[r];
      int n = shift[r][i % 4];
      s[p] = (v << n) | (v >> (32 - n));
    }
  }
  for (int i = 0; i < 4; i++) buf[i] += s[i];
  return buf[1];
}

TEST(HalfMd4, PublishedZeroInputVector) {
  u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const u32 in[8] = {};
  EXPECT_EQ(0x5b0aa4beu, half_md4_transform(buf, in));
  const u32 want[4] = {0x82f2dd89, 0x5b0aa4be, 0x93460cd8, 0x654990b0};
  for (int i = 0; i < 4; i++) EXPECT_EQ(want[i], buf[i]) << i;
}

TEST(HalfMd4, MatchesModelOnRandomInput) {
  std::mt19937 rng(5);
  for (int n = 0; n < 500; n++) {
    u32 a[4], b[4], in[8];
    for (int i = 0; i < 4; i++) a[i] = b[i] = (u32)rng();
    for (auto &w : in) w = (u32)rng();
    u32 want = model_half_md4(b, in);
    EXPECT_EQ(want, half_md4_transform(a, in));
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
  }
}

}  // namespace
