// Memory-to-memory DMA: descriptor chains in copy and hash mode, worked through in virtual time
// (32 cycles per descriptor plus one per 4 bytes), and chains that point outside RAM or loop.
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
  void kick(uint32_t chain) {
    r.wr(kFirst, chain);
    r.wr(kCtrl, 0);
    r.wr(kCtrl, 1);
  }
  // Lets virtual time run until the engine has nothing more to do; returns the cycles taken.
  uint64_t finish() {
    uint64_t start = r.host.now;
    while (r.next_event() != UINT64_MAX) {
      r.host.now = r.next_event();
      r.advance();
    }
    EXPECT_EQ(r.rd(kStatus) & 3, 0u);
    return r.host.now - start;
  }
  void run(uint32_t chain) {
    kick(chain);
    finish();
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
  finish();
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

// The engine is busy for the documented time and the data lands only at its end, so a driver
// polling the status word sees busy first; clearing the run bit stops the chain.
TEST_F(SocM2m, CompletesAfterItsTimeNotOnTheKick) {
  fill(0x10000, 0x3000, 1);
  desc(0x1000, 0x10000, 0x40000, 0x1000, 0x1020, true, false);
  desc(0x1020, 0x11000, 0x50000, 0x2000, 0, false, true);
  r.host.now = 5000;
  kick(0x1000);
  const uint64_t first = 32 + 0x1000 / 4, second = 32 + 0x2000 / 4;
  EXPECT_EQ(r.rd(kStatus) & 3, 1u);
  r.host.now += first - 1;
  r.advance();
  EXPECT_EQ(r.rd(kStatus) & 3, 1u);
  EXPECT_NE(bytes(0x40000, 0x1000), bytes(0x10000, 0x1000));
  r.host.now += 1;
  r.advance();
  EXPECT_EQ(bytes(0x40000, 0x1000), bytes(0x10000, 0x1000));
  EXPECT_EQ(r.rd(kStatus) & 3, 1u);  // the second descriptor is still under way
  EXPECT_EQ(finish(), second);
  EXPECT_EQ(bytes(0x50000, 0x2000), bytes(0x11000, 0x2000));

  // Stopped before the end of its first descriptor: nothing is written.
  fill(0x10000, 0x1000, 50);
  kick(0x1000);
  r.wr(kCtrl, 0);
  EXPECT_EQ(r.rd(kStatus) & 3, 0u);
  EXPECT_EQ(finish(), 0u);
  EXPECT_NE(bytes(0x40000, 0x1000), bytes(0x10000, 0x1000));
}

// A chain that links to itself is charged virtual time for every descriptor and stops at the
// engine's cap instead of running forever inside one store.
TEST_F(SocM2m, LoopingChainCostsTimeAndStops) {
  desc(0x2000, 0x10000, 0x40000, 0, 0x2000, true, false);
  kick(0x2000);
  EXPECT_EQ(finish(), 65536u * 32);
  ASSERT_EQ(r.host.logs.size(), 1u);
  EXPECT_NE(r.host.logs[0].find("chain too long"), std::string::npos);
}

}  // namespace
}  // namespace vxb::test
