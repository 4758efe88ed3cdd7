// Memory-to-memory DMA: descriptor chains in copy and hash mode, run synchronously, and chains
// that point outside RAM or loop.
#include <gtest/gtest.h>

#include "fake_host.h"

namespace vxb::test {
namespace {

enum : uint32_t { kFirst = 0x374204, kCtrl = 0x374208, kStatus = 0x374214 };

struct SocM2m : ::testing::Test {
  SocRig r;
  // One descriptor at `pa`, as the kernel builds them.
  void desc(uint32_t pa, uint32_t src, uint32_t dst, uint32_t len, uint32_t next, bool first,
            bool last, uint32_t mode = 0, uint32_t key = 0) {
    uint32_t w[8] = {src, dst, len | (last ? 1u << 30 : 0), last ? 0 : next,
                     key | mode << 8 | (first && mode ? 1u << 10 : 0) | 1u << 11 |
                         (first ? 1u << 12 : 0) | (last ? 1u << 13 : 0),
                     0, 0, 0};
    for (int i = 0; i < 8; i++) r.host.put32(pa + 4 * i, w[i]);
  }
  void fill(uint32_t pa, uint32_t len, uint8_t seed) {
    for (uint32_t i = 0; i < len; i++) r.host.ram[pa + i] = static_cast<uint8_t>(seed + i * 7);
  }
  void run(uint32_t chain) {
    r.wr(kFirst, chain);
    r.wr(kCtrl, 0);
    r.wr(kCtrl, 1);
    EXPECT_EQ(r.rd(kStatus) & 3, 0u);
  }
  std::vector<uint8_t> bytes(uint32_t pa, uint32_t len) {
    return {r.host.ram.begin() + pa, r.host.ram.begin() + pa + len};
  }
};

TEST_F(SocM2m, CopyChain) {
  fill(0x10000, 0x3000, 1);
  desc(0x1000, 0x10000, 0x40000, 0x1000, 0x1020, true, false);
  desc(0x1020, 0x11000, 0x50000, 0x2000, 0x1040, false, false);
  desc(0x1040, 0x20000, 0x60000, 0, 0, false, true);
  run(0x1000);
  EXPECT_EQ(bytes(0x40000, 0x1000), bytes(0x10000, 0x1000));
  EXPECT_EQ(bytes(0x50000, 0x2000), bytes(0x11000, 0x2000));
  EXPECT_TRUE(r.host.logs.empty());
  // The run bit starts the engine only when it goes from 0 to 1.
  fill(0x10000, 0x1000, 99);
  r.wr(kCtrl, 1);
  EXPECT_NE(bytes(0x40000, 0x1000), bytes(0x10000, 0x1000));
  run(0x1000);
  EXPECT_EQ(bytes(0x40000, 0x1000), bytes(0x10000, 0x1000));
}

// Hash mode: a keyed digest over the whole chain lands in the last 16 bytes of each output
// piece, and nothing else of the output changes.
TEST_F(SocM2m, HashChain) {
  const uint32_t out = 0x80000;
  fill(0x10000, 0x20000, 3);
  auto digest = [&](uint32_t key, uint32_t src0) {
    std::fill(r.host.ram.begin() + out, r.host.ram.begin() + out + 0x10000, 0xee);
    desc(0x1000, src0, out, 0x20000 - src0, 0x1020, true, false, 1, key);
    desc(0x1020, 0x20000, out, 0x10000, 0, false, true, 1, key);
    run(0x1000);
    const uint32_t untouched = 0x20000 - src0 - 16;
    EXPECT_EQ(bytes(out, untouched), std::vector<uint8_t>(untouched, 0xee));
    return bytes(out + 0x10000 - 16, 16);
  };
  auto d = digest(5, 0x10000);
  EXPECT_EQ(digest(5, 0x10000), d);  // deterministic: the firmware can re-run and compare
  EXPECT_NE(digest(6, 0x10000), d);  // keyed
  EXPECT_NE(digest(5, 0x10010), d);  // a shorter first piece
  r.host.ram[0x10005] ^= 1;          // data of the first piece reaches the final digest
  EXPECT_NE(digest(5, 0x10000), d);
}

TEST_F(SocM2m, BadChainsStopWithDiagnostic) {
  struct Case { const char *name; uint32_t chain; };
  desc(0x1000, 0x10000, 0xfff00000, 0x100, 0, true, true);  // destination outside RAM
  desc(0x2000, 0x10000, 0x40000, 0, 0x2000, true, false);   // loops on itself
  for (Case c : {Case{"no RAM", 0x1000}, Case{"loop", 0x2000}, Case{"desc", 0xfffffe0}}) {
    SCOPED_TRACE(c.name);
    r.host.logs.clear();
    run(c.chain);
    ASSERT_EQ(r.host.logs.size(), 1u);
    EXPECT_NE(r.host.logs[0].find("m2m"), std::string::npos);
  }
}

}  // namespace
}  // namespace vxb::test
