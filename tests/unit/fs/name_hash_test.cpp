// The dentry cache's name hash against fixed vectors, and the hash-length packing.
#include <gtest/gtest.h>

#include <vorex/dcache.h>

namespace {

const void *salt(unsigned long v) { return reinterpret_cast<const void *>(v); }

TEST(NameHash, FixedVectors) {
  static const struct {
    unsigned long salt;
    const char *name;
    u32 hash;
  } cases[] = {
      {0, "", 0},
      {0, "a", 0x222d3d1e},
      {0, "init", 0xffe6e91d},
      {0x80001234, "a", 0x36142dc2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hash, full_name_hash(salt(c.salt), c.name, (unsigned)strlen(c.name)));
    u64 hl = hashlen_string(salt(c.salt), c.name);
    EXPECT_EQ(c.hash, hashlen_hash(hl));
    EXPECT_EQ(strlen(c.name), hashlen_len(hl));
  }
}

// The length goes in the high half, the hash in the low half: a qstr filled from the packed
// word holds both.
TEST(NameHash, HashlenFillsQstr) {
  static const char name[] = "initramfs";
  struct qstr q;
  q.hash_len = hashlen_string(salt(0x8f001000), name);
  EXPECT_EQ(9u, q.len);
  EXPECT_EQ(full_name_hash(salt(0x8f001000), name, 9), q.hash);
  EXPECT_EQ((u64)9 << 32 | q.hash, q.hash_len);
}

// Only the salt's low 32 bits count, and bytes above 0x7f hash as unsigned values.
TEST(NameHash, SaltAndHighBytes) {
  EXPECT_EQ(full_name_hash(salt(0x80001234), "a", 1), full_name_hash(salt(0x80001234ul | (1ul << 40)), "a", 1));
  EXPECT_NE(full_name_hash(salt(0), "\xff", 1), full_name_hash(salt(0), "\x7f", 1));
  // (0 + 0xff0 + 0xf) * 11 = 0xaff5, then the final multiplication.
  EXPECT_EQ(0xa8b30af3u, full_name_hash(salt(0), "\xff", 1));
  // A string stops at its NUL; the counted form does not.
  EXPECT_EQ(1u, hashlen_len(hashlen_string(salt(0), "a\0b")));
  EXPECT_NE(full_name_hash(salt(0), "a\0b", 3), full_name_hash(salt(0), "a", 1));
}

}  // namespace
