// The inode hash's chain for (super block, number): fixed vectors of the mix with a 1024-chain
// table and a super block at 0x8f001000.
#include <gtest/gtest.h>

#include "fs/inode_hash.h"

namespace {

TEST(InodeHash, ChainVectors) {
  static const struct {
    u32 ino;
    u32 chain;
  } cases[] = {{1, 500}, {2, 504}, {0x12345, 90}};
  for (const auto &c : cases)
    EXPECT_EQ(c.chain, inode_hash_mix(0x8f001000u, c.ino, 10, (1u << 10) - 1)) << "inode " << c.ino;
}

}  // namespace
