// Descriptor tables' arithmetic: the two-level free-descriptor search against a plain scan over
// random bitmaps, and the sizes a table grows to.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <vorex/fdtable.h>

namespace {

// A table of `max` slots whose bitmaps are built from `open` with full_fds_bits kept exact, as
// the setters keep it.
struct table {
  std::vector<u32> open, cloexec, full;
  struct fdtable fdt = {};
  explicit table(unsigned int max) : open(max / 32), cloexec(max / 32), full((max / 32 + 31) / 32 + 1) {
    fdt.max_fds = max;
    fdt.open_fds = open.data();
    fdt.close_on_exec = cloexec.data();
    fdt.full_fds_bits = full.data();
  }
};

unsigned int brute_next_free(const table &t, unsigned int start) {
  for (unsigned int fd = start; fd < t.fdt.max_fds; fd++)
    if (!(t.open[fd / 32] & (1u << (fd % 32)))) return fd;
  return t.fdt.max_fds;
}

TEST(FdBitmap, SearchMatchesPlainScanOverRandomTables) {
  std::mt19937 rng(54);
  for (unsigned int max : {32u, 256u, 1024u, 2048u}) {
    for (int round = 0; round < 50; round++) {
      table t(max);
      // Dense tables with whole words full, so the first level really skips.
      unsigned int density = rng() % 100;
      for (unsigned int fd = 0; fd < max; fd++)
        if (rng() % 100 < density || (fd / 32) % 3 == 0) fdt_set_open_fd(&t.fdt, fd);
      // Free a few again: the full-word bit must follow.
      for (int k = 0; k < 4; k++) fdt_clear_open_fd(&t.fdt, rng() % max);
      for (unsigned int start : {0u, 1u, 31u, 32u, 33u, max / 2, max - 1, max})
        ASSERT_EQ(brute_next_free(t, start), find_next_fd(&t.fdt, start)) << "max " << max << " start " << start;
    }
  }
}

TEST(FdBitmap, FullTableAnswersMax) {
  table t(256);
  for (unsigned int fd = 0; fd < 256; fd++) fdt_set_open_fd(&t.fdt, fd);
  EXPECT_EQ(~0u, t.full[0] | ~0xffu);
  EXPECT_EQ(256u, find_next_fd(&t.fdt, 0));
  fdt_clear_open_fd(&t.fdt, 200);
  EXPECT_EQ(0u, t.full[0] & (1u << 6));
  EXPECT_EQ(200u, find_next_fd(&t.fdt, 0));
}

TEST(FdBitmap, GrowthSizes) {
  static const struct {
    unsigned int nr, nr_open, slots;
  } cases[] = {
      {32, 1048576, 256},  {255, 1048576, 256},   {256, 1048576, 512},
      {511, 1048576, 512}, {512, 1048576, 1024},  {999, 1000, 1024},  // nr_open rounded up to 32
      {100, 1000, 256},    {5000, 4096, 4096},    {1073741791, 1073741792, 1073741792},
  };
  for (const auto &c : cases) EXPECT_EQ(c.slots, fdtable_size_for(c.nr, c.nr_open)) << c.nr << "/" << c.nr_open;
  EXPECT_EQ(68u, fdtable_bitmap_bytes(256));
  EXPECT_EQ(64u, fdtable_bitmap_bytes(32));
  EXPECT_EQ(2u * 1024 * 1024 / 8 + 4 * 1024, fdtable_bitmap_bytes(1024 * 1024));
}

TEST(FdBitmap, CopyKeepsTheFirstDescriptorsAndClearsTheRest) {
  table from(256), to(512);
  for (unsigned int fd = 0; fd < 256; fd++) fdt_set_open_fd(&from.fdt, fd);
  from.cloexec[3] = 0x80000001u;
  std::fill(to.open.begin(), to.open.end(), ~0u);
  std::fill(to.cloexec.begin(), to.cloexec.end(), ~0u);
  std::fill(to.full.begin(), to.full.end(), ~0u);
  copy_fd_bitmaps(&to.fdt, &from.fdt, 256);
  for (unsigned int w = 0; w < 16; w++) EXPECT_EQ(w < 8 ? ~0u : 0u, to.open[w]) << w;
  EXPECT_EQ(0x80000001u, to.cloexec[3]);
  EXPECT_EQ(0u, to.cloexec[8]);
  EXPECT_EQ(0xffu, to.full[0]);
  EXPECT_EQ(256u, find_next_fd(&to.fdt, 0));
}

}  // namespace
