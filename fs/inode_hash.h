// The chain of an inode in the global hash: a 32-bit multiplicative mix of the super block's
// address and the hash value (the inode number for plain lookups). Portable, so the mix is
// checked natively against fixed vectors.
#pragma once

#include <vorex/types.h>

#define INODE_HASH_GOLDEN 0x61c88647u
#define INODE_HASH_L1_SHIFT 6  // the value is spread by cache lines of 64 bytes

static inline u32 inode_hash_mix(u32 sb_addr, u32 hashval, unsigned int shift, u32 mask) {
  u32 tmp = (hashval * sb_addr) ^ ((INODE_HASH_GOLDEN + hashval) >> INODE_HASH_L1_SHIFT);
  tmp = tmp ^ ((tmp ^ INODE_HASH_GOLDEN) >> shift);
  return tmp & mask;
}
