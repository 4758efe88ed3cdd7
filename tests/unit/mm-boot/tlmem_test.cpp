// The reserved-memory regions at boot: the option, the default region and what stays reserved
// while the boot allocator is populated.
#include <string>

#include "boot_memory_fixture.h"
#include "kernel_fixture.h"
#include <asm/bootinfo.h>
#include <asm/tlmd.h>

namespace {

using bootmem_world::frame_reserved;

// Also clears the tlmem globals before each test, because tlmem_setup adds to them on every call.
class TlmemTest : public BootMemory {
 protected:
  void SetUp() override {
    BootMemory::SetUp();
    n_tlmem_regions = tlmem_disabled = tlmem_defaults_set = 0;
    memset(tlmem_regions, 0, sizeof(tlmem_regions));
  }
  // The architecture's population of the boot allocator: lower memory from 1 MB up goes through
  // the tlmem filter.
  void populate(unsigned long lower_mb) {
    // Megabytes to frames at 256 frames per MB: 256 MB gives end frame 0x10000.
    unsigned long end_pfn = lower_mb << 8;
    init_bootmem_node(0, 0x100, 0, end_pfn);
    // Frees from 0x101000, just above the one-page bitmap at frame 0x100, to the top of lower
    // memory. For 256 MB that is 0x0feff000 bytes, the span in the log line checked below.
    tlmd_free_bootmem(0x101000, (lower_mb << 20) - 0x101000);
  }
  void option(const char *value) {
    // tlmem_setup writes into its argument, so it gets a mutable copy.
    std::string copy = value;
    tlmem_setup(copy.data());
  }
};

TEST_F(TlmemTest, DefaultRegionFollowsDram0) {
  // With 512 MB of DRAM0 the default region is 192 MB at 64 MB, with 128 MB it is 64 MB at 64 MB,
  // and 64 MB of DRAM0 gives no default region.
  static const struct { unsigned int dram0_mb, lower_mb; int n; u32 start, size; } cases[] = {
      {512, 256, 1, 64u << 20, 192u << 20},
      {128, 128, 1, 64u << 20, 64u << 20},
      {64, 64, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // SetUp again per case, since region records and reservations would otherwise carry over.
    SetUp();
    tlmd_dram0_size_mb = c.dram0_mb;
    populate(c.lower_mb);
    ASSERT_EQ(c.n, n_tlmem_regions) << c.dram0_mb;
    if (c.n) {
      EXPECT_EQ(c.start, tlmem_regions[0].start);
      EXPECT_EQ(c.size, tlmem_regions[0].size);
      EXPECT_EQ(1, tlmem_regions[0].valid);
      EXPECT_TRUE(frame_reserved(PFN_DOWN(c.start)));
      EXPECT_TRUE(frame_reserved(PFN_DOWN(c.start + c.size) - 1));
    }
    // Frame 0x3fff is the last page below 64 MB, just under where each default region starts.
    EXPECT_FALSE(frame_reserved(0x3fff)) << c.dram0_mb;
    EXPECT_FALSE(frame_reserved(0x101));
  }
  // The DRAM0 size is a global shared by all tests, so the default is put back.
  tlmd_dram0_size_mb = 512;
}

TEST_F(TlmemTest, SizeAloneSitsAtTheTopOfLowerMemory) {
  tlmd_dram0_size_mb = 256;
  // Without "@", the region goes at the top of lower memory: 256 - 16 = 240 MB.
  option("16M");
  ASSERT_EQ(1, n_tlmem_regions);
  EXPECT_EQ(240u << 20, tlmem_regions[0].start);
  EXPECT_EQ(16u << 20, tlmem_regions[0].size);
  populate(256);
  EXPECT_EQ(1, tlmem_regions[0].valid);
  // Frame 0xf000 is at 240 MB, the region's first page; 0xefff lies just below it.
  EXPECT_TRUE(frame_reserved(0xf000));
  EXPECT_FALSE(frame_reserved(0xefff));
  tlmd_dram0_size_mb = 512;
}

TEST_F(TlmemTest, OptionMessages) {
  static const struct { const char *value; const char *message; int regions; } cases[] = {
      {"0", "tlmem: disabling reserved memory\n", 0},
      {"16", "tlmem: ignoring invalid range '16' (is it missing an 'M' suffix?)\n", 0},
      {"2G", "tlmem: argument '2G' is out of range, ignoring\n", 0},
      {"16M@3G", "tlmem: argument '16M@3G' is out of range, ignoring\n", 0},
      {"512M", "tlmem: '512M' is larger than lower memory (512 MB), ignoring\n", 0},
      {"16M@768M", "", 1},
  };
  for (const auto &c : cases) {
    SetUp();
    option(c.value);
    EXPECT_NE(std::string::npos, fixture::log().find(c.message)) << c.value << ": " << fixture::log();
    EXPECT_EQ(c.regions, n_tlmem_regions) << c.value;
  }
}

TEST_F(TlmemTest, FifthRegionIsIgnored) {
  // Four regions fill every slot with no message.
  for (const char *v : {"1M@1M", "1M@3M", "1M@5M", "1M@7M"}) option(v);
  EXPECT_EQ(std::string::npos, fixture::log().find("too many"));
  option("1M@9M");
  EXPECT_NE(std::string::npos, fixture::log().find("tlmem: too many regions, ignoring extras\n"));
  EXPECT_EQ(4, n_tlmem_regions);
}

// "tlmem=0" drops the default and every region; a region outside RAM is never reserved.
TEST_F(TlmemTest, DisabledAndOutsideRegionsReserveNothing) {
  option("192M@64M");
  // "0" also clears the region already given.
  option("0");
  populate(256);
  EXPECT_EQ(0, n_tlmem_regions);
  EXPECT_FALSE(frame_reserved(0x4000));

  SetUp();
  option("16M@768M");
  // [250 MB, 266 MB) runs past the 256 MB top.
  option("16M@250M");  // only partly inside lower memory
  populate(256);
  EXPECT_EQ(2, n_tlmem_regions);  // no default: the option gave records
  EXPECT_EQ(0, tlmem_regions[0].valid);
  EXPECT_EQ(0, tlmem_regions[1].valid);
  // Frame 0xfa00 is at 250 MB; with neither region valid, all of lower memory is freed as one
  // range.
  EXPECT_FALSE(frame_reserved(0xfa00));
  EXPECT_NE(std::string::npos,
            fixture::log().find("tlmem: adding 254 MB VOREX region at 1 MB (0x0feff000@0x00101000)\n"))
      << fixture::log();
}

}  // namespace
