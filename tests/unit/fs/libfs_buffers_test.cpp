// The simple file-system library's portable helpers natively: the addressability check, buffer
// copies against the fixture's user memory (with a faulting range), and file-handle decoding.
#include <gtest/gtest.h>

#include <cstring>

#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/libfs.h>

#include "kernel_fixture.h"

// The decoders' alias step, as this test wants it: none gives -ESTALE, as the dentry cache does.
struct dentry *d_obtain_alias(struct inode *inode) {
  // A null inode maps to -ESTALE and an error inode keeps its code. Any other inode pointer is
  // reinterpreted as the dentry, so the decoder tests below can compare the result directly with
  // the inode that get_inode returned.
  if (!inode) return ERR_PTR(-ESTALE);
  if (IS_ERR(inode)) return ERR_CAST<struct dentry>(inode);
  return reinterpret_cast<struct dentry *>(inode);
}

// Each accepted maximum is 2^44 bytes: 2^32 blocks of 2^12, 2^35 of 2^9, or 2^34 of 2^10. One
// block more gives -EFBIG. Bits 8 and 13 give -EINVAL, but a zero block count returns 0 even with
// 8 bits.
TEST(LibfsCheckAddressable, BlockSizesAndCounts) {
  const struct {
    unsigned bits;
    unsigned long long blocks;
    int want;
  } cases[] = {
      {12, 1ull << 32, 0},         {12, (1ull << 32) + 1, -EFBIG}, {9, 1ull << 35, 0},
      {9, (1ull << 35) + 1, -EFBIG}, {8, 1, -EINVAL},              {13, 1, -EINVAL},
      {8, 0, 0},                    {12, 0, 0},                    {10, 1ull << 34, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, generic_check_addressable(c.bits, c.blocks)) << "bits " << c.bits << " blocks " << c.blocks;
}

class LibfsBuffers : public ::testing::Test {
 protected:
  // Resetting at both ends keeps a faulting range set by one test from reaching the next.
  void SetUp() override { fixture::reset(); }
  void TearDown() override { fixture::reset(); }
};

TEST_F(LibfsBuffers, ReadFromBufferPositionsAndFaults) {
  const char src[] = "0123456789";
  char user[16] = {};
  loff_t pos = -1;
  // A negative position is refused before anything is copied.
  EXPECT_EQ(-EINVAL, simple_read_from_buffer(user, 4, &pos, src, 10));
  pos = 10;
  // At the end of the source there is nothing left to read, so the result is 0 rather than an
  // error.
  EXPECT_EQ(0, simple_read_from_buffer(user, 4, &pos, src, 10));
  pos = 3;
  EXPECT_EQ(0, simple_read_from_buffer(user, 0, &pos, src, 10));
  // From position 3, four bytes copy src[3..6], which is "3456", and the position moves to 7.
  EXPECT_EQ(4, simple_read_from_buffer(user, 4, &pos, src, 10));
  EXPECT_EQ(0, memcmp(user, "3456", 4));
  EXPECT_EQ(7, pos);
  // Only 10 - 7 = 3 bytes remain, so a request for 8 is cut to 3 and the position reaches 10.
  EXPECT_EQ(3, simple_read_from_buffer(user, 8, &pos, src, 10));  // cut at the end
  EXPECT_EQ(10, pos);

  // A fault after two bytes: those two are reported; a fault at once: -EFAULT, position kept.
  fixture::user_bad = user + 2;
  fixture::user_bad_len = 8;
  pos = 0;
  // The bad range starts at user + 2, so a 6-byte copy into user stops after 2 bytes. The partial
  // count is returned and the position advances by 2.
  EXPECT_EQ(2, simple_read_from_buffer(user, 6, &pos, src, 10));
  EXPECT_EQ(2, pos);
  pos = 0;
  // The destination starts inside the bad range, so nothing is copied and the position stays at 0.
  EXPECT_EQ(-EFAULT, simple_read_from_buffer(user + 2, 6, &pos, src, 10));
  EXPECT_EQ(0, pos);
}

TEST_F(LibfsBuffers, WriteToBufferAndMemoryRead) {
  char dst[8] = {};
  const char user[] = "abcdefgh";
  loff_t pos = 6;
  // Position 6 in an 8-byte buffer leaves room for 2 of the 5 bytes, so "ab" lands at dst[6..7].
  EXPECT_EQ(2, simple_write_to_buffer(dst, 8, &pos, user, 5));
  EXPECT_EQ(0, memcmp(dst + 6, "ab", 2));
  fixture::user_bad = user;
  fixture::user_bad_len = 8;
  pos = 0;
  EXPECT_EQ(-EFAULT, simple_write_to_buffer(dst, 8, &pos, user, 4));
  pos = -2;
  // The bad range is still set, yet the result is -EINVAL, so the position is checked before any
  // copy.
  EXPECT_EQ(-EINVAL, simple_write_to_buffer(dst, 8, &pos, user, 4));

  char out[4];
  pos = 5;
  EXPECT_EQ(3, memory_read_from_buffer(out, 4, &pos, "01234567", 8));
  EXPECT_EQ(0, memcmp(out, "567", 3));
  EXPECT_EQ(0, memory_read_from_buffer(out, 4, &pos, "01234567", 8));
}

namespace {
struct inode *g_seen_sb_inode;
unsigned long long g_ino;
unsigned g_gen;
// Counts get_inode calls, so the test can show that length and type refusals happen before any
// lookup.
int g_calls;
struct inode *get_inode(struct super_block *, u64 ino, u32 gen) {
  g_calls++;
  g_ino = ino;
  g_gen = gen;
  return g_seen_sb_inode;
}
}  // namespace

TEST(LibfsFileHandles, DecodersByLengthAndType) {
  struct inode *found = reinterpret_cast<struct inode *>(0x1000);
  g_seen_sb_inode = found;
  struct fid fid = {};
  // Word 0 is the inode number (7) and word 1 its generation (3) for fh_to_dentry. Word 2 (11) and
  // word 3 (5) are what fh_to_parent reads.
  fid.i32 = {7, 3, 11, 5};
  g_calls = 0;
  // Fewer than two words give nullptr, not an error, and get_inode is not called.
  EXPECT_EQ(nullptr, generic_fh_to_dentry(nullptr, &fid, 1, FILEID_INO32_GEN, get_inode));
  EXPECT_EQ(0, g_calls);
  // An unknown type gives -ESTALE, again without a lookup.
  EXPECT_EQ(-ESTALE, PTR_ERR(generic_fh_to_dentry(nullptr, &fid, 2, 0x81, get_inode)));
  EXPECT_EQ(0, g_calls);
  EXPECT_EQ(reinterpret_cast<struct dentry *>(found), generic_fh_to_dentry(nullptr, &fid, 2, FILEID_INO32_GEN, get_inode));
  EXPECT_EQ(7u, g_ino);
  EXPECT_EQ(3u, g_gen);
  g_seen_sb_inode = nullptr;  // the inode is gone
  // The parent type is also accepted by fh_to_dentry, and a null from get_inode reaches
  // d_obtain_alias, which turns it into -ESTALE.
  EXPECT_EQ(-ESTALE, PTR_ERR(generic_fh_to_dentry(nullptr, &fid, 4, FILEID_INO32_GEN_PARENT, get_inode)));

  g_seen_sb_inode = found;
  // Two words cannot hold a parent, so the result is nullptr.
  EXPECT_EQ(nullptr, generic_fh_to_parent(nullptr, &fid, 2, FILEID_INO32_GEN_PARENT, get_inode));
  // INO32_GEN carries no parent, so even four words give -ESTALE.
  EXPECT_EQ(-ESTALE, PTR_ERR(generic_fh_to_parent(nullptr, &fid, 4, FILEID_INO32_GEN, get_inode)));
  EXPECT_EQ(reinterpret_cast<struct dentry *>(found), generic_fh_to_parent(nullptr, &fid, 3, FILEID_INO32_GEN_PARENT, get_inode));
  EXPECT_EQ(11u, g_ino);
  EXPECT_EQ(0u, g_gen);  // three words: no parent generation
  generic_fh_to_parent(nullptr, &fid, 4, FILEID_INO32_GEN_PARENT, get_inode);
  EXPECT_EQ(5u, g_gen);
}
