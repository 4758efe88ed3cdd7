// The register window: chip identification, straps and reset; storage words with fixed bits;
// narrow accesses; unmapped offsets; the Ethernet MAC registers a probe waits on.
#include <gtest/gtest.h>

#include "fake_host.h"
#include "vorex/talmerid.h"

namespace vxb::test {
namespace {

TEST(SocWindow, ChipIdAndStraps) {
  SocRig def;
  EXPECT_EQ(def.rd(0x404000), TLMD_CHIP_ID_VALUE);
  EXPECT_EQ(def.rd(0x404030), (1u << 21) | (1u << 27));
  def.wr(0x404000, 0);  // read-only
  def.wr(0x404030, 0);
  EXPECT_EQ(def.rd(0x404000), TLMD_CHIP_ID_VALUE);
  EXPECT_EQ(def.rd(0x404030), (1u << 21) | (1u << 27));

  SocConfig cfg;
  cfg.chip_id = 0x07425010;
  cfg.straps = 0;
  SocRig other(cfg);
  EXPECT_EQ(other.rd(0x404000), 0x07425010u);
  EXPECT_EQ(other.rd(0x404030), 0u);
}

TEST(SocWindow, ResetControllerSequence) {
  SocRig r;
  r.wr(0x404308, 1);  // without the first bit: nothing
  EXPECT_EQ(r.host.resets, 0);
  r.wr(0x404308, 0);
  r.wr(0x404304, r.rd(0x404304) | 1);
  EXPECT_EQ(r.rd(0x404304), 1u);
  EXPECT_EQ(r.host.resets, 0);
  r.wr(0x404308, r.rd(0x404308) | 1);
  EXPECT_EQ(r.host.resets, 1);
  r.soc.reset(true);
  EXPECT_EQ(r.rd(0x404304), 0u);
}

// Words the kernel polls or stores: what each reads after reset and after writing all ones
// and then zero.
TEST(SocWindow, StorageAndFixedBits) {
  struct Case { uint32_t off; uint32_t at_reset, after_ones, after_zero; };
  const Case cases[] = {
      {0x420114, 1, ~0u, 1},                 // PLL lock
      {0x42014c, 1, ~0u, 1},
      {0x420298, 0, ~0u, 0},
      {0x3b6010, 1, ~0u, 1},                 // memory controller ready
      {0x3b2028, 0, ~2u, 0},                 // DDR PHY never in power-down
      {0x3b2020, 0, ~0u, 0},
      {0x3b1004, 0, ~0u, 0}, {0x3b1200, 0, ~0u, 0}, {0x3b60a4, 0, ~0u, 0},
      {0x406600, 0, ~0u, 0},
      {0x410800, 0, ~0u, 0}, {0x410824, 0, ~0u, 0}, {0x410920, 0, ~0u, 0},  // EBI
      {0x412814, 0, ~0u, 0},                 // NAND chip selects
      {0x480200, 0x30, ~0u, 0}, {0x480204, 0, ~0u, 0}, {0x48020c, 0, ~0u, 0},
      {0x480210, 0, ~0u, 0},
      {0x374204, 0, ~0u, 0},
  };
  SocRig r;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.off);
    EXPECT_EQ(r.rd(c.off), c.at_reset);
    r.wr(c.off, ~0u);
    EXPECT_EQ(r.rd(c.off), c.after_ones);
    r.wr(c.off, 0);
    EXPECT_EQ(r.rd(c.off), c.after_zero);
    r.wr(c.off, 0x12345678);
    r.soc.reset(false);
    EXPECT_EQ(r.rd(c.off), c.at_reset);
  }
  EXPECT_TRUE(r.host.logs.empty());
}

TEST(SocWindow, NarrowAccessesSeeAndReplaceTheirBytes) {
  SocRig r;
  r.wr(0x410800, 0x11223344);
  r.wr(0x410801, 0xaa, 1);
  r.wr(0x410802, 0xbbcc, 2);
  EXPECT_EQ(r.rd(0x410800), 0xbbccaa44u);
  EXPECT_EQ(r.rd(0x410803, 1), 0xbbu);
  EXPECT_EQ(r.rd(0x410800, 2), 0xaa44u);
  // Write-1-to-set words see only the written bytes as ones.
  r.wr(0x411427, 0x20, 1);
  EXPECT_EQ(r.rd(0x41140c), 0xdfffffffu);
}

TEST(SocWindow, UnmappedOffsetsLogOnceAndFailOnlyWhenStrict) {
  SocRig r;
  uint32_t v = 1;
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(r.soc.read(0x123450, 4, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(r.soc.write(0x123450, 4, 7));
  }
  EXPECT_TRUE(r.soc.read(0x406820, 4, &v));    // a hole inside a block counts too
  EXPECT_TRUE(r.soc.read(0x10000000, 4, &v));  // outside the window
  EXPECT_TRUE(r.soc.read(0x410802, 4, &v));    // misaligned
  EXPECT_TRUE(r.soc.read(0x410800, 3, &v));    // odd size
  ASSERT_EQ(r.host.logs.size(), 5u);
  EXPECT_NE(r.host.logs[0].find("0x123450"), std::string::npos);

  SocConfig cfg;
  cfg.strict = true;
  SocRig s(cfg);
  EXPECT_FALSE(s.soc.read(0x123450, 4, &v));
  EXPECT_FALSE(s.soc.write(0x406820, 4, 0));
  EXPECT_TRUE(s.soc.read(0x406800 + 0x14, 4, &v));
}

// Probe and close of the MAC wait on these; with no PHY on the bus an MDIO read fails.
TEST(SocWindow, EthernetRegistersAProbeWaitsOn) {
  SocRig r;
  const uint32_t mdio = 0x430e14, rdma_ctl = 0x433c44, rdma_st = 0x433c48,
                 tdma_ctl = 0x434c44, tdma_st = 0x434c48, intc0 = 0x430200;
  r.wr(mdio, (1u << 21) | (1u << 16) | (1u << 27));
  r.wr(mdio, r.rd(mdio) | (1u << 29));
  EXPECT_EQ(r.rd(mdio), (1u << 21) | (1u << 16) | (1u << 27) | (1u << 28));
  r.wr(mdio, (1u << 21) | 0x8000 | (1u << 26) | (1u << 29));
  EXPECT_EQ(r.rd(mdio) & (3u << 28), 0u);

  EXPECT_EQ(r.rd(rdma_st), 1u);
  EXPECT_EQ(r.rd(tdma_st), 1u);
  r.wr(rdma_ctl, 1 | (1u << 17));
  EXPECT_EQ(r.rd(rdma_st), 0u);
  EXPECT_EQ(r.rd(tdma_st), 1u);
  r.wr(rdma_ctl, 0);
  r.wr(tdma_ctl, 1);
  EXPECT_EQ(r.rd(rdma_st), 1u);
  EXPECT_EQ(r.rd(tdma_st), 0u);

  r.wr(intc0 + 0x10, ~0u);
  r.wr(intc0 + 0x08, ~0u);
  r.wr(intc0 + 0x14, 1u << 15);
  EXPECT_EQ(r.rd(intc0 + 0x0c), ~(1u << 15));
  EXPECT_EQ(r.rd(intc0), 0u);
  r.wr(0x430808, 0x2000);  // software reset, then descriptors as plain storage
  EXPECT_EQ(r.rd(0x430808), 0x2000u);
  r.wr(0x433000, 2048u << 16);
  EXPECT_EQ(r.rd(0x433000), 2048u << 16);
  EXPECT_EQ(r.rd(0x43030c), 0u);  // wake-up mode ready only with the magic-packet detector on
  r.wr(0x430e20, 1);
  EXPECT_EQ(r.rd(0x43030c), 1u);
  EXPECT_TRUE(r.host.logs.empty());
}

}  // namespace
}  // namespace vxb::test
