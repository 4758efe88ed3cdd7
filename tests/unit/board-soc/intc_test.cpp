// L1 interrupt controllers and the host-interface second level: levels, per-block masks and
// the CPU lines they drive.
#include <gtest/gtest.h>

#include "fake_host.h"

namespace vxb::test {
namespace {

constexpr uint32_t kL1[2] = {0x411400, 0x411600};
constexpr uint32_t kHif = 0x411000;
constexpr uint32_t kUart0 = 0x406800;
// Line 62 (UART 0): word 1, bit 29.
constexpr uint32_t kUartBit = 1u << 29;

struct SocIntc : ::testing::Test {
  SocRig r;
  void raise_uart0() { r.wr(kUart0 + 0x04, 0x02); }  // THRE interrupt, pending at once
};

TEST_F(SocIntc, LevelsMasksAndCpuLines) {
  for (uint32_t b : kL1)
    for (uint32_t w = 0; w < 3; w++) EXPECT_EQ(r.rd(b + 0x0c + 4 * w), 0xffffffffu);
  raise_uart0();
  // Both blocks see the level; nothing reaches the CPUs while it is masked.
  for (uint32_t b : kL1) {
    EXPECT_EQ(r.rd(b + 0x00), 0u);
    EXPECT_EQ(r.rd(b + 0x04), kUartBit);
    EXPECT_EQ(r.rd(b + 0x08), 0u);
  }
  EXPECT_EQ(r.soc.ip_lines(0), 0u);

  struct Step { int block; uint32_t reg; uint32_t ip; };
  const Step steps[] = {
      {1, 0x28, 0x8},   // unmask at CPU 1's block: IP3 on both threads
      {0, 0x28, 0xc},   // and at CPU 0's: IP2 as well
      {1, 0x1c, 0x4},   // mask at CPU 1 again
      {0, 0x1c, 0x0},
  };
  for (const Step &s : steps) {
    r.wr(kL1[s.block] + s.reg, kUartBit);
    EXPECT_EQ(r.rd(kL1[s.block] + s.reg), r.rd(kL1[s.block] + 0x10));  // read-back = mask
    EXPECT_EQ(r.soc.ip_lines(0), s.ip);
    EXPECT_EQ(r.soc.ip_lines(1), s.ip);
  }
}

TEST_F(SocIntc, LevelTriggeredLineFollowsSource) {
  r.wr(kL1[0] + 0x28, kUartBit);
  EXPECT_EQ(r.soc.ip_lines(0), 0u);
  raise_uart0();
  EXPECT_EQ(r.soc.ip_lines(0), 0x4u);
  EXPECT_EQ(r.rd(kL1[0] + 0x04), kUartBit);    // reading L1 status changes nothing
  EXPECT_EQ(r.soc.ip_lines(0), 0x4u);
  EXPECT_EQ(r.rd(kUart0 + 0x08) & 0x0f, 0x02u);  // the IIR read acknowledges THRE
  EXPECT_EQ(r.soc.ip_lines(0), 0u);
  EXPECT_EQ(r.rd(kL1[0] + 0x04), 0u);
  r.wr(kL1[0] + 0x04, 0xffffffff);             // status is read-only
  EXPECT_EQ(r.rd(kL1[0] + 0x04), 0u);
}

TEST_F(SocIntc, ResetMasksEverything) {
  r.wr(kL1[0] + 0x24, 0xffffffff);
  r.wr(kHif + 0x14, 0xffffffff);
  r.soc.reset(true);
  EXPECT_EQ(r.rd(kL1[0] + 0x0c), 0xffffffffu);
  EXPECT_EQ(r.rd(kHif + 0x0c), 0xffffffffu);
}

TEST_F(SocIntc, HostInterfaceBootSequence) {
  // The kernel masks and clears all of it, reading each write back.
  r.wr(kHif + 0x14, 0x01000000);
  EXPECT_EQ(r.rd(kHif + 0x0c), 0xfeffffffu);
  r.wr(kHif + 0x10, 0xffffffff);
  EXPECT_EQ(r.rd(kHif + 0x10), 0xffffffffu);
  r.wr(kHif + 0x08, 0xffffffff);
  EXPECT_EQ(r.rd(kHif + 0x08), 0u);
  EXPECT_EQ(r.rd(kHif + 0x00), 0u);
  EXPECT_EQ(r.rd(kL1[0] + 0x00), 0u);  // line 31 low
}

// The test register block: any line in any word, seen by both L1 blocks; per-thread counts of
// software interrupts taken, restarted by a write; absent unless configured.
TEST(SocTestBlock, DrivesLinesAndCountsSoftInterrupts) {
  constexpr uint32_t kTest = 0x4FF000;
  {
    FakeHost host;
    Soc soc(host, SocConfig{});
    uint32_t v;
    EXPECT_TRUE(soc.read(kTest, 4, &v));  // unmapped: reads 0, logged
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(host.logs.size(), 1u);
  }
  SocConfig cfg;
  cfg.test_block = true;
  SocRig r(cfg);

  const struct { uint32_t word, bit; } lines[] = {{0, 1u << 0}, {1, 1u << 31}, {2, 1u << 5}};
  for (const auto &l : lines) {
    r.wr(kTest + 4 * l.word, l.bit);
    EXPECT_EQ(r.rd(kTest + 4 * l.word), l.bit);
    for (uint32_t b : kL1) EXPECT_EQ(r.rd(b + 4 * l.word), l.bit);
    r.wr(kL1[1] + 0x24 + 4 * l.word, l.bit);  // unmasked at CPU 1's block: IP3
    EXPECT_EQ(r.soc.ip_lines(0), 0x8u);
    r.wr(kL1[1] + 0x18 + 4 * l.word, l.bit);
    r.wr(kTest + 4 * l.word, 0);
    EXPECT_EQ(r.rd(kL1[0] + 4 * l.word), 0u);
  }

  // Counts since reset, then since a write to the thread's word.
  r.host.soft[0] = 8;
  r.host.soft[1] = 9;
  EXPECT_EQ(r.rd(kTest + 0x10), 8u);
  EXPECT_EQ(r.rd(kTest + 0x14), 9u);
  r.wr(kTest + 0x14, 0x1234);
  r.host.soft[1] = 10;
  EXPECT_EQ(r.rd(kTest + 0x10), 8u);
  EXPECT_EQ(r.rd(kTest + 0x14), 1u);
}

}  // namespace
}  // namespace vxb::test
