// The TLMIPSC core set-up against a fake core (register 22 and the core block), the divider's
// figures and its register sequence, and the decoding of the emulated instructions.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <asm/tlmips-core.h>

namespace {

// Register 22 and the core block as the set-up sees them; every block access is logged.
struct FakeCore {
  u32 prid_ = 0;
  bool rixi = true;
  // Select 0 starts at 0x40 and select 6 at 0x1FF00000, the base that the ProgramSequence test
  // turns into the block's uncached address; select 5 is the divider register.
  u32 r22[8] = {0x40, 0, 0, 0, 0, 0, 0x1FF00000u, 0};
  // Block words that were never written read as 0, because std::map's operator[] inserts a zero
  // entry on first access.
  std::map<u32, u32> blk;
  // Each block read and write, divider write, slot wait and sync is appended in call order, so a
  // test can compare the whole sequence with one vector.
  std::vector<std::string> log;
  u32 prid() { return prid_; }
  u32 read22(int sel) { return r22[sel]; }
  void write22(int sel, u32 v) { r22[sel] = v; }
  bool has_rixi() { return rixi; }
  u32 read_blk(u32 a) {
    log.push_back(fmt("r", a));
    return blk[a];
  }
  void write_blk(u32 a, u32 v) {
    log.push_back(fmt("w", a));
    blk[a] = v;
  }
  // The divider's register.
  u32 read5() { return r22[5]; }
  void write5(u32 v) {
    r22[5] = v;
    log.push_back(fmt("5=", v));
  }
  void slots(int n) { log.push_back("slots " + std::to_string(n)); }
  void sync() { log.push_back("sync"); }
  // The prefix is followed by eight zero-padded lowercase hex digits, e.g. fmt("r", 0x9FF00004)
  // gives "r9ff00004", the form the expected logs use.
  static std::string fmt(const char *what, u32 v) {
    char b[32];
    snprintf(b, sizeof b, "%s%08x", what, v);
    return b;
  }
};

// Only the four listed revisions have bits 24 to 26 of the word at 0x9FF0000C cleared, so
// 0xFFFFFFFF becomes 0xF8FFFFFF; near neighbours such as 0x0002A041 and 0x0002A046 keep the word.
TEST(TlmipsCoreSetup, BlockWordClearedOnListedRevisionsOnly) {
  const struct {
    u32 prid;
    bool cleared;
  } rows[] = {{0x0002A040, true}, {0x0002A042, true}, {0x0002A044, true}, {0x0002A060, true},
              {0x0002A046, false}, {0x00019300, false}, {0x0002A041, false}};
  for (const auto &r : rows) {
    FakeCore c;
    c.prid_ = r.prid;
    c.blk[0x9FF0000Cu] = 0xFFFFFFFFu;
    tlmips_core_setup(c);
    EXPECT_EQ(c.blk[0x9FF0000Cu], r.cleared ? 0xF8FFFFFFu : 0xFFFFFFFFu) << std::hex << r.prid;
    if (!r.cleared) {
      // An unlisted revision must not touch the block at all. An empty log also rules out a read
      // followed by a write-back of the unchanged value.
      EXPECT_TRUE(c.log.empty()) << std::hex << r.prid;
    }
  }
}

// Bit 21 of select 0 is cleared in both cores and the other bits (0x40, 0x30000) stay. The RIXI
// bits in selects 0 and 2 are set only when has_rixi answers true. The second core's prid is 0,
// which is off the revision list, so this handling does not depend on it.
TEST(TlmipsCoreSetup, CoreBitsWithAndWithoutRixi) {
  FakeCore c;
  c.prid_ = 0x0002A044;
  c.r22[0] = 0x40 | TLCORE0_BIT21 | 0x30000;
  c.r22[2] = 1;
  tlmips_core_setup(c);
  EXPECT_EQ(c.r22[0], 0x40u | 0x30000u | TLCORE0_RIXI);
  EXPECT_EQ(c.r22[2], 1u | TLCORE2_RIXI);

  FakeCore n;
  n.rixi = false;
  n.r22[0] = TLCORE0_BIT21;
  tlmips_core_setup(n);
  EXPECT_EQ(n.r22[0], 0u);
  EXPECT_EQ(n.r22[2], 0u);
}

// Step 5's ratio: a = the reference kHz, f = the measured one, n the new divisor.
TEST(TlmipsDivider, RatioRules) {
  // The result is a / (f × n) in units of 1/65536, truncated. For example 150000 / (100000 × 2) ×
  // 65536 = 49152, and 65536 / 3 = 21845. With fixed set, n is ignored: 150000, 100000, 8 gives
  // 98304, as n = 1 does. A ratio of exactly one, or an f of 0, comes out as 0.
  const struct {
    u32 a, f, n;
    bool fixed;
    u32 want;
  } rows[] = {
      {100000, 100000, 1, false, 0},      {100000, 100000, 2, false, 0x8000},
      {100000, 100000, 4, false, 0x4000}, {100000, 100000, 8, false, 0x2000},
      {100000, 100000, 3, false, 21845},  {100000, 100000, 2, true, 0},
      {100000, 100000, 8, true, 0},       {150000, 100000, 1, false, 98304},
      {150000, 100000, 2, false, 49152},  {150000, 100000, 8, false, 12288},
      {150000, 100000, 8, true, 98304},   {50000, 100000, 4, false, 8192},
      {50000, 100000, 1, true, 32768},    {100000, 0, 2, false, 0},
  };
  for (const auto &r : rows)
    EXPECT_EQ(tlmd_div_ratio(r.a, r.f, r.n, r.fixed), r.want)
        << r.a << " " << r.f << " n=" << r.n << " fixed=" << r.fixed;
}

TEST(TlmipsDivider, DelayValuesAndPendingCompare) {
  // Delay values: halved at the reference clock, scaled by k2/k1 otherwise.
  EXPECT_EQ(tlmd_div_udelay(50000, 2, 100000, 100000, 100000), 25000u);
  EXPECT_EQ(tlmd_div_udelay(50000, 8, 100000, 100000, 100000), 6250u);
  EXPECT_EQ(tlmd_div_udelay(50000, 1, 100000, 100000, 100000), 50000u);
  EXPECT_EQ(tlmd_div_udelay(50000, 2, 100000, 150000, 120000), 37500u);
  // A zero third argument leaves the delay value as given, whatever the divisor.
  EXPECT_EQ(tlmd_div_udelay(50000, 2, 0, 150000, 120000), 50000u) << "no reference yet";
  // Ticks left on a pending Compare: a fixed-rate counter keeps them (same kHz); one that
  // follows the divider runs slower by c/n.
  EXPECT_EQ(tlmd_div_compare_left(1000000, 1, 2, 100000, 100000, true), 1000000u);
  // For a counter that follows the divider, the ticks are scaled by the second argument over the
  // third: 1000000 × 1 / 2 = 500000, and 1000000 × 8 / 4 = 2000000.
  EXPECT_EQ(tlmd_div_compare_left(1000000, 1, 2, 100000, 100000, false), 500000u);
  EXPECT_EQ(tlmd_div_compare_left(1000000, 2, 1, 100000, 100000, false), 2000000u);
  EXPECT_EQ(tlmd_div_compare_left(1000000, 8, 4, 100000, 100000, false), 2000000u);
  EXPECT_EQ(tlmd_div_compare_left(0x7FFFFFFF, 8, 1, 100000, 100000, false), 0xFFFFFFF8u)
      << "64-bit intermediate";
}

// The register sequence of a change, with the write-back at the block's uncached address in
// the mode in force.
TEST(TlmipsDivider, ProgramSequence) {
  // The physical base 0x1FF00000 maps to 0x9FF00000 with XKS01 and to 0xBFF00000 without it, and
  // that address is what tlmd_div_program uses for the block access.
  const u32 xks = tlmips_core_block_uncached(0x1FF00000u, true);
  const u32 kseg1 = tlmips_core_block_uncached(0x1FF00000u, false);
  EXPECT_EQ(xks, 0x9FF00000u) << "with XKS01, 0xbff00000 is cached upper RAM";
  EXPECT_EQ(kseg1, 0xBFF00000u);

  FakeCore c;
  c.r22[5] = 0x0000000Fu;
  // Raising the divider from 0xF runs a sync, then sets the top nibble to 1 with the low bits
  // kept, then two slots. Next the block word at base + 4 is read and written back, then another
  // sync, then the final value 0x3000000F and sixteen slots.
  tlmd_div_program(c, 1, xks);
  const std::vector<std::string> up = {"sync", "5=1000000f", "slots 2", "r9ff00004", "w9ff00004",
                                       "sync", "5=3000000f", "slots 16"};
  EXPECT_EQ(c.log, up);

  FakeCore d;
  d.r22[5] = 0x7000000Fu;
  // Lowering from 0x7000000F runs the steps in another order. The intermediate 0x1000000F and
  // eight slots come first, the final 0x0000000F follows the sync, and the block word is written
  // back only after that.
  tlmd_div_program(d, 0, kseg1);
  const std::vector<std::string> off = {"5=1000000f", "slots 8", "sync", "5=0000000f", "slots 2",
                                        "rbff00004", "wbff00004", "sync"};
  EXPECT_EQ(d.log, off);

  FakeCore e;
  // From a zero register, argument 3 leaves 0x70000000: only the top nibble is set.
  tlmd_div_program(e, 3, xks);
  EXPECT_EQ(e.r22[5], 0x70000000u);
}

// Between -1 and 16, only 1, 2, 4 and 8 are accepted. tlmd_div_log2 gives their exponent, 0 for 1
// and 3 for 8.
TEST(TlmipsDivider, ValidDivisors) {
  for (int n = -1; n <= 16; n++)
    EXPECT_EQ(tlmd_div_valid(n), n == 1 || n == 2 || n == 4 || n == 8) << n;
  EXPECT_EQ(tlmd_div_log2(1), 0u);
  EXPECT_EQ(tlmd_div_log2(8), 3u);
}

// Words from the assembler (mipsel-linux-gnu-as) for the instructions the hook sees.
TEST(TlmipsHook, Recognisers) {
  // The rdhwr check accepts register 29 whatever the target register and bits 6 to 10 hold, with
  // either the 0x7C or the 0xEC top byte but not 0x6C. The PRId check accepts mfc0 of register 15
  // select 0 into any register, and refuses select 1 and register 12.
  const struct {
    u32 word;
    bool rdhwr_tp, mfc0_prid;
    const char *what;
  } rows[] = {
      {0x7C03E83B, true, false, "rdhwr $3,$29"},
      {0x7C05E83B, true, false, "rdhwr $5,$29"},
      {0xEC05E83B, true, false, "rdhwr $5,$29 in the 0x3b form"},
      {0x7C03103B, false, false, "rdhwr $3,$2"},
      {0x7C03E03B, false, false, "rdhwr $3,$28"},
      {0x7C03E97B, true, false, "rdhwr $3,$29 with bits 6-10 set (not tested)"},
      {0x6C05E83B, false, false, "another major opcode"},
      {0x40027800, false, true, "mfc0 $2,$15"},
      {0x401F7800, false, true, "mfc0 $31,$15"},
      {0x40027801, false, false, "mfc0 $2,$15,1 (EBase)"},
      {0x40026000, false, false, "mfc0 $2,$12"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(tlmd_is_rdhwr_tp(r.word), r.rdhwr_tp) << r.what;
    EXPECT_EQ(tlmd_is_mfc0_prid(r.word), r.mfc0_prid) << r.what;
  }
}

TEST(TlmipsUnalignedFp, Decode) {
  // An odd register maps to the even slot below it with offset 4, so $f3 and $f7 give slots 2 and
  // 6. An even register maps to its own slot with offset 0. 8-byte accesses use the even slot at
  // offset 0, so ldc1 $f5 gives slot 4. Anything else, including luxc1 and madd.s, returns -22.
  const struct {
    u32 word;
    int ret;
    u32 size;
    bool load;
    u32 slot, offset;
    const char *what;
  } rows[] = {
      {0xC4830001, 0, 4, true, 2, 4, "lwc1 $f3,1($4)"},
      {0xC4820001, 0, 4, true, 2, 0, "lwc1 $f2,1($4)"},
      {0xD4850003, 0, 8, true, 4, 0, "ldc1 $f5,3($4): the pair's slot"},
      {0xE48A0002, 0, 4, false, 10, 0, "swc1 $f10,2($4)"},
      {0xF4840005, 0, 8, false, 4, 0, "sdc1 $f4,5($4)"},
      {0x4C8501C0, 0, 4, true, 6, 4, "lwxc1 $f7,$5($4)"},
      {0x4C850181, 0, 8, true, 6, 0, "ldxc1 $f6,$5($4)"},
      {0x4C854808, 0, 4, false, 8, 4, "swxc1 $f9,$5($4)"},
      {0x4C854009, 0, 8, false, 8, 0, "sdxc1 $f8,$5($4)"},
      {0x4C4318A0, -22, 0, false, 0, 0, "madd.s $f2,$f2,$f3,$f3"},
      {0x4C850185, -22, 0, false, 0, 0, "luxc1"},
      {0x8C850001, -22, 0, false, 0, 0, "lw"},
  };
  for (const auto &r : rows) {
    tlmd_fp_access a = {};
    EXPECT_EQ(tlmd_fp_decode(r.word, &a), r.ret) << r.what;
    // When a word is rejected, the fields are not compared.
    if (r.ret) continue;
    EXPECT_EQ(a.size, r.size) << r.what;
    EXPECT_EQ(a.load, r.load) << r.what;
    EXPECT_EQ(a.slot, r.slot) << r.what;
    EXPECT_EQ(a.offset, r.offset) << r.what;
  }
}

// A range passes when its last byte, address + size − 1, lies below the third argument: 0x7FFFFFF7
// + 7 = 0x7FFFFFFE passes, while 0x7FFFFFF9 + 7 = 0x80000000 does not. With a third argument of 0,
// the address 0x80000001 passes.
TEST(TlmipsUnalignedFp, RangeCheck) {
  const u32 user = 0x80000000u;
  EXPECT_TRUE(tlmd_fp_range_ok(0x00400001u, 8, user));
  EXPECT_TRUE(tlmd_fp_range_ok(0x7FFFFFF7u, 8, user));
  EXPECT_FALSE(tlmd_fp_range_ok(0x7FFFFFF9u, 8, user)) << "the last byte past the limit";
  EXPECT_FALSE(tlmd_fp_range_ok(0x80000001u, 4, user));
  EXPECT_TRUE(tlmd_fp_range_ok(0x80000001u, 4, 0)) << "kernel limit";
}

}  // namespace
