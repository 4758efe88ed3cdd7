// The pipe ring's arithmetic natively: slot indexes wrap by masking, and the sizes F_SETPIPE_SZ
// and "pipe-max-size" round a byte count to.
#include <gtest/gtest.h>

#include <vorex/pipe_fs_i.h>

namespace {

TEST(PipeRing, SlotsWrapAtTheRingEnd) {
  struct {
    unsigned int curbuf, n, buffers, want;
  } cases[] = {
      {0, 0, 16, 0}, {15, 1, 16, 0}, {10, 9, 16, 3}, {0, 0, 1, 0}, {0, 5, 1, 0}, {3, 3, 4, 2}, {255, 2, 256, 1},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.want, pipe_slot(c.curbuf, c.n, c.buffers)) << c.curbuf << "+" << c.n << " of " << c.buffers;
}

TEST(PipeRing, SizesRoundToPowersOfTwoPages) {
  struct {
    u32 size;
    unsigned int pages;  // 0: refused
  } cases[] = {
      {0, 0},
      {1, 1},
      {4096, 1},
      {4097, 2},
      {5000, 2},
      {8193, 4},
      {65536, 16},
      {65537, 32},
      {1048576, 256},
      {0x7fffffffu, 0x80000},  // the largest sysctl value: 2 GB
      {0x80000000u, 0x80000},
      {0x80000001u, 0},  // would round to 4 GB
      {0xfffff001u, 0},  // page count 2^20
      {0xffffffffu, 0},  // the page count would wrap in 32 bits
  };
  for (auto &c : cases) EXPECT_EQ(c.pages, round_pipe_pages(c.size)) << c.size;
}

}  // namespace
