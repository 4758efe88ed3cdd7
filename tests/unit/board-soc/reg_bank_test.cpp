// The register-bank table: read-only bits keep their value, write-1-to-clear clears only the
// bits written as 1, narrow widths and byte lanes, and hooks that see the old and new values.
#include <gtest/gtest.h>

#include "fake_host.h"
#include "reg_bank.h"

namespace vxb::soc {
namespace {

TEST(BoardRegBank, BitsAndHooks) {
  std::vector<std::string> seen;
  uint32_t reads = 0;
  RegBank b(0x20, {
      {.off = 0x0, .reset = 0xa5a5a5a5, .ro = 0xff000000},
      {.off = 0x4, .reset = 0x0000000f, .ro = 0xfffffff0, .w1c = 0x0000000f},
      {.off = 0x8, .count = 2, .reset = 0x1ff, .ones = 0x80, .zeros = 0x1, .width = 8},
      {.off = 0x10,
       .read = [&](RegBank &, uint32_t off, uint32_t v) { reads++; return v + off; },
       .write = [&](RegBank &, uint32_t off, uint32_t old, uint32_t now) {
         seen.push_back(std::to_string(off) + ":" + std::to_string(old) + "->" + std::to_string(now));
       }},
  });
  auto rd = [&](uint32_t off) {
    uint32_t v = 0xdead;
    EXPECT_TRUE(b.read(off, ~0u, &v));
    return v;
  };
  b.write(0x0, 0x12345678, ~0u);
  EXPECT_EQ(rd(0x0), 0xa5345678u);  // the read-only byte kept its value
  b.write(0x4, 0x00000005, ~0u);
  EXPECT_EQ(rd(0x4), 0x0000000au);  // only the bits written as 1 cleared
  b.write(0x4, 0xfffffff0, ~0u);
  EXPECT_EQ(rd(0x4), 0x0000000au);  // and a 0 or a bit outside the field changes nothing
  EXPECT_EQ(rd(0x8), 0xfeu);        // 8 bits wide, bit 7 held at 1, bit 0 at 0
  EXPECT_EQ(rd(0xc), 0xfeu);
  b.write(0xc, 0x12345600, 0x0000ff00);  // a lane above the width: nothing
  EXPECT_EQ(rd(0xc), 0xfeu);
  b.write(0x10, 0x0000aa00, 0x0000ff00);  // one byte lane
  b.write(0x10, 0x000000bb, 0x000000ff);
  EXPECT_EQ(seen, (std::vector<std::string>{"16:0->43520", "16:43520->43707"}));
  EXPECT_EQ(rd(0x10), 0xaabbu + 0x10);
  EXPECT_EQ(reads, 1u);
  uint32_t v;
  EXPECT_FALSE(b.read(0x14, ~0u, &v));  // not in the table
  EXPECT_FALSE(b.write(0x40, 0, ~0u));
  b.reset(false);
  EXPECT_EQ(rd(0x0), 0xa5a5a5a5u);
  EXPECT_EQ(rd(0x4), 0xfu);
}

}  // namespace
}  // namespace vxb::soc
