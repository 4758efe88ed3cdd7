// Extent maps natively: the copy-out of one record with the flags it implies, and the generic
// walker over a fake block map (runs of mapped blocks and holes) into a user array.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorex/buffer_head.h>
#include <vorex/errno.h>
#include <vorex/fiemap.h>
#include <vorex/fs.h>

#include "kernel_fixture.h"

namespace {

// A file of 4096-byte blocks: phys[i] is the device block of file block i, 0 for a hole.
// get_block maps as far as the device blocks stay contiguous, up to the bytes asked.
std::vector<sector_t> g_phys;
int g_calls;

int fake_get_block(struct inode *, sector_t iblock, struct buffer_head *bh, int create) {
  EXPECT_EQ(0, create);
  g_calls++;
  if (iblock >= g_phys.size() || !g_phys[iblock]) return 0;
  size_t blocks = 1;
  while (iblock + blocks < g_phys.size() && g_phys[iblock + blocks] == g_phys[iblock] + blocks &&
         (blocks + 1) * 4096 <= bh->b_size)
    blocks++;
  map_bh_block(bh, g_phys[iblock]);
  bh->b_size = blocks * 4096;
  return 0;
}

struct MapFile {
  struct inode inode = {};
  struct fiemap_extent extents[8] = {};
  struct fiemap_extent_info info = {};
  MapFile(std::vector<sector_t> phys, loff_t size, unsigned int max = 8, u32 flags = 0) {
    fixture::reset();
    g_phys = std::move(phys);
    g_calls = 0;
    inode.i_blkbits = 12;
    inode.i_size = size;
    info.fi_flags = flags;
    info.fi_extents_max = max;
    info.fi_extents_start = extents;
  }
  int walk(loff_t start, loff_t len) { return __generic_block_fiemap(&inode, &info, start, len, fake_get_block); }
};

TEST(FiemapFill, ImpliedFlagsAndStops) {
  struct fiemap_extent out[2];
  memset(out, 0xff, sizeof(out));
  struct fiemap_extent_info info = {0, 0, 2, out};
  EXPECT_EQ(0, fiemap_fill_next_extent(&info, 4096, 8192, 4096, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_ENCRYPTED));
  EXPECT_EQ(4096u, out[0].fe_logical);
  EXPECT_EQ(8192u, out[0].fe_physical);
  EXPECT_EQ(4096u, out[0].fe_length);
  EXPECT_EQ(0x8eu, out[0].fe_flags);  // delalloc → unknown, encrypted → encoded
  EXPECT_EQ(0u, out[0].fe_reserved64[0] | out[0].fe_reserved64[1]);
  EXPECT_EQ(0u, out[0].fe_reserved[0] | out[0].fe_reserved[1] | out[0].fe_reserved[2]);
  // The array is full after the second: stop.
  EXPECT_EQ(1, fiemap_fill_next_extent(&info, 0, 0, 1, FIEMAP_EXTENT_DATA_TAIL));
  EXPECT_EQ(0x500u, out[1].fe_flags);  // tail → not aligned
  EXPECT_EQ(1, fiemap_fill_next_extent(&info, 0, 0, 1, 0));
  EXPECT_EQ(2u, info.fi_extents_mapped);

  // Counting only: the last extent stops the walk.
  struct fiemap_extent_info count = {0, 0, 0, nullptr};
  EXPECT_EQ(0, fiemap_fill_next_extent(&count, 0, 0, 1, 0));
  EXPECT_EQ(1, fiemap_fill_next_extent(&count, 0, 0, 1, FIEMAP_EXTENT_LAST));
  EXPECT_EQ(2u, count.fi_extents_mapped);

  // A record that cannot be written: -EFAULT, nothing counted.
  struct fiemap_extent_info bad = {0, 0, 2, out};
  fixture::user_bad = out;
  fixture::user_bad_len = sizeof(out[0]);
  EXPECT_EQ(-EFAULT, fiemap_fill_next_extent(&bad, 0, 0, 1, 0));
  EXPECT_EQ(0u, bad.fi_extents_mapped);
  fixture::reset();
}

TEST(FiemapCheckFlags, ReportsTheRefused) {
  struct fiemap_extent_info info = {FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR, 0, 0, nullptr};
  EXPECT_EQ(-EBADR, fiemap_check_flags(&info, FIEMAP_FLAG_SYNC));
  EXPECT_EQ((u32)FIEMAP_FLAG_XATTR, info.fi_flags);
  info.fi_flags = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
  EXPECT_EQ(0, fiemap_check_flags(&info, FIEMAP_FLAGS_COMPAT));
  // Bits no file system may accept are refused even when one claims them.
  info.fi_flags = 0x4;
  EXPECT_EQ(-EBADR, fiemap_check_flags(&info, ~0u));
  EXPECT_EQ(0x4u, info.fi_flags);
}

TEST(GenericBlockFiemap, DataInBlockZeroThenHoles) {
  MapFile f({100, 0, 0, 0}, 4 * 4096);
  ASSERT_EQ(0, f.walk(0, 4 * 4096));
  ASSERT_EQ(1u, f.info.fi_extents_mapped);
  EXPECT_EQ(0u, f.extents[0].fe_logical);
  EXPECT_EQ(100u * 4096, f.extents[0].fe_physical);
  EXPECT_EQ(4096u, f.extents[0].fe_length);
  EXPECT_EQ(0x1001u, f.extents[0].fe_flags);
}

TEST(GenericBlockFiemap, RunsHolesAndTheLastExtent) {
  struct Case {
    const char *what;
    std::vector<sector_t> phys;
    loff_t size, start, len;
    unsigned int max;
    int ret;
    std::vector<std::vector<u64>> want;  // logical, physical, length, flags
  } cases[] = {
      {"a run, a hole, a block ending the file", {10, 11, 0, 50}, 4 * 4096, 0, 4 * 4096, 8, 0,
       {{0, 10 * 4096, 8192, 0x1000}, {3 * 4096, 50 * 4096, 4096, 0x1001}}},
      {"the array holds one: the walk stops, no error", {10, 11, 0, 50}, 4 * 4096, 0, 4 * 4096, 1, 0,
       {{0, 10 * 4096, 8192, 0x1000}}},
      {"a range inside the file: extents up to its end, none flagged last", {10, 0, 20, 0, 30, 0}, 6 * 4096, 0,
       3 * 4096, 8, 0, {{0, 10 * 4096, 4096, 0x1000}, {2 * 4096, 20 * 4096, 4096, 0x1000}}},
      {"a mapping past the range ends the walk", {10, 20}, 2 * 4096, 0, 4096, 8, 0, {{0, 10 * 4096, 4096, 0x1000}}},
      {"a range that is a hole has no extent", {10, 0, 20}, 3 * 4096, 4096, 4096, 8, 0, {}},
      {"a length below a block asks for one block", {10}, 4096, 0, 1, 8, 0, {{0, 10 * 4096, 4096, 0x1001}}},
      {"an empty file has no extent", {}, 0, 0, 4096, 8, 0, {}},
  };
  for (const auto &c : cases) {
    MapFile f(c.phys, c.size, c.max);
    EXPECT_EQ(c.ret, f.walk(c.start, c.len)) << c.what;
    ASSERT_EQ(c.want.size(), f.info.fi_extents_mapped) << c.what;
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(c.want[i][0], f.extents[i].fe_logical) << c.what << " #" << i;
      EXPECT_EQ(c.want[i][1], f.extents[i].fe_physical) << c.what << " #" << i;
      EXPECT_EQ(c.want[i][2], f.extents[i].fe_length) << c.what << " #" << i;
      EXPECT_EQ(c.want[i][3], f.extents[i].fe_flags) << c.what << " #" << i;
    }
  }
}

TEST(GenericBlockFiemap, ExtendedAttributeTreeIsRefused) {
  MapFile f({10}, 4096, 8, FIEMAP_FLAG_XATTR);
  EXPECT_EQ(-EBADR, f.walk(0, 4096));
  EXPECT_EQ((u32)FIEMAP_FLAG_XATTR, f.info.fi_flags);
  EXPECT_EQ(0, g_calls);
}

}  // namespace
