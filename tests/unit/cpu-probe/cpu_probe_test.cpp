// CPU identification as a function of the registers it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>

namespace {

// The board model's registers, changed per case.
struct fake_cpu {
  // Registers are keyed by reg * 8 + sel, so board() puts prid at register 15 select 0 and config0
  // to config3 at register 16 selects 0 to 3; any key never stored reads as 0.
  std::map<unsigned, u32> c0;
  // fcsr_writable marks the FCSR bits a write may change; all others keep the value set here,
  // which is how a test models stuck bits.
  u32 fcsr = 0, fcsr_writable = 0, fir = 0;
};
// The io callbacks are plain function pointers, so they reach the current case's registers through
// this global, which probe() sets before each decode.
fake_cpu *cur;

u32 rd(unsigned reg, unsigned sel) { return cur->c0.count(reg * 8 + sel) ? cur->c0[reg * 8 + sel] : 0; }
void wr(unsigned reg, unsigned sel, u32 v) { cur->c0[reg * 8 + sel] = v; }
u32 rd_fcr(unsigned reg) { return reg == 0 ? cur->fir : cur->fcsr; }
// Only writable bits take the new value. In FpuWritableBitsAndFixedNan, fcsr is 1 << 18 and bit 18
// is outside the writable mask, so writing 0 still reads back 1 << 18.
void wr_fcr(unsigned, u32 v) { cur->fcsr = (cur->fcsr & ~cur->fcsr_writable) | (v & cur->fcsr_writable); }
const cpu_probe_io io = {rd, wr, rd_fcr, wr_fcr};

fake_cpu board(u32 prid = 0x0002A044, u32 config0 = 0x80000483) {
  fake_cpu f;
  f.c0[15 * 8] = prid;
  f.c0[16 * 8 + 0] = config0;
  f.c0[16 * 8 + 1] = 0xFE6B3580;
  f.c0[16 * 8 + 2] = 0x80000000;
  f.c0[16 * 8 + 3] = 0x00001000;
  return f;
}

int probe(fake_cpu &f) {
  cur = &f;
  // cpu_data[0] is zeroed before every decode so that option bits or names from an earlier case
  // cannot satisfy the next case's checks.
  memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
  return cpu_probe_decode(&io, 0);
}

class CpuProbe : public ::testing::Test {
 protected:
  // These globals outlive a test and some tests set them, so each test starts from 0.
  void SetUp() override { ieee754 = 0, mips_fpu_disabled = mips_dsp_disabled = mips_htw_disabled = 0; }
};

TEST_F(CpuProbe, KindsByPrid) {
  static const struct {
    u32 prid;
    u32 type;
    const char *name;
    bool runs;
  } cases[] = {
      {0x0002A040, 59, "Talmerid TLMIPSC", true},
      {0x0002A06F, 59, "Talmerid TLMIPSC", true},
      {0x0002A03F, 58, "Talmerid TLMIPSB", false},
      {0x0002A070, 58, "Talmerid TLMIPSB", false},
      {0x00025A00, 60, "Talmerid TLMIPSD", false},
      {0x00025B00, 60, "Talmerid TLMIPSE", false},
      {0x00029000, 57, "Talmerid TLMIPSA", false},
      {0x00024000, 56, "Talmerid TLMIPS32", false},
      {0x00027700, 0, nullptr, false},  // unknown implementation: no name
      {0x00019300, 0, nullptr, false},  // another company's core
  };
  // The case runs (returns 0) only for the rows marked runs; every other row expects -19 while
  // still recording its type and name.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prid);
    fake_cpu f = board(c.prid);
    // With config3 zeroed, any RIXI option can come only from the type, and the check at the end
    // of the loop expects it exactly for types 59 and 60.
    f.c0[16 * 8 + 3] = 0;  // read-inhibit from the kind alone
    EXPECT_EQ(c.runs ? 0 : -19, probe(f));
    EXPECT_EQ(c.type, cpu_data[0].cpu_type);
    if (c.name)
      EXPECT_STREQ(c.name, __cpu_name[0]);
    else
      EXPECT_EQ(nullptr, __cpu_name[0]);
    EXPECT_EQ(c.type == 59 || c.type == 60, (cpu_data[0].option_bits & CPU_OPT_RIXI) != 0);
  }
  fake_cpu f = board(0x0002A040);
  probe(f);
  EXPECT_STREQ("tlmipsc", __elf_platform);
}

TEST_F(CpuProbe, IsaLevelFromConfig0) {
  static const struct { u32 at, ar; s32 isa; } cases[] = {
      {0, 0, 0x11}, {0, 1, 0x31}, {0, 2, 0x100}, {2, 0, 0x5F}, {2, 1, 0xFF}, {2, 2, 0x300},
  };
  for (const auto &c : cases) {
    // at is placed at bit 13 and ar at bit 10 of a fixed config0.
    fake_cpu f = board(0x0002A044, 0x80000083 | (c.at << 13) | (c.ar << 10));
    probe(f);
    EXPECT_EQ(c.isa, cpu_data[0].isa_bits) << c.at << "/" << c.ar;
  }
  // An at of 1 with ar 0 has no row above and must end the process with this message.
  fake_cpu bad = board(0x0002A044, 0x80000083 | (1u << 13));
  EXPECT_DEATH(probe(bad), "Unsupported ISA type, c0.config0: ");
  // The same config0 with its top bit cleared makes the probe return -19.
  fake_cpu no_m = board(0x0002A044, 0x00000483);
  EXPECT_EQ(-19, probe(no_m));
}

TEST_F(CpuProbe, BoardRecord) {
  fake_cpu f = board();
  ASSERT_EQ(0, probe(f));
  const cpuinfo_mips &c = cpu_data[0];
  EXPECT_EQ(0x31, c.isa_bits);
  EXPECT_EQ(64, c.tlb_entries);
  EXPECT_EQ(0x0081228Bu, (u32)c.option_bits);
  EXPECT_EQ(0x400u, c.wc_cache_attr);
  EXPECT_TRUE(c.l2_cache.flags & MIPS_CACHE_NOT_PRESENT);
  // No FPU: the made-up FIR of a release-2-level ISA, with both NaN encodings allowed (strict).
  EXPECT_EQ(0x730000u | (1u << 23), c.fir);
  // With no FPU and ieee754 left at 0 by SetUp, both NaN encodings are accepted and both globals
  // are set.
  EXPECT_TRUE(c.option_bits & CPU_OPT_NAN_LEGACY);
  EXPECT_TRUE(c.option_bits & CPU_OPT_NAN_2008);
  EXPECT_EQ(1, mips_use_nan_legacy);
  EXPECT_EQ(1, mips_use_nan_2008);
}

TEST_F(CpuProbe, NanPolicyWithoutFpu) {
  static const struct { int mode; bool legacy, n2008; u32 fixed, ro; } cases[] = {
      {1, true, false, 0, 0xC0000},
      {2, false, true, 0xC0000, 0xC0000},
      {3, true, true, 0, 0},
  };
  for (const auto &c : cases) {
    ieee754 = c.mode;
    fake_cpu f = board();
    ASSERT_EQ(0, probe(f));
    const cpuinfo_mips &r = cpu_data[0];
    EXPECT_EQ(c.legacy, (r.option_bits & CPU_OPT_NAN_LEGACY) != 0) << c.mode;
    EXPECT_EQ(c.n2008, (r.option_bits & CPU_OPT_NAN_2008) != 0) << c.mode;
    // The mask 0xC0000 selects FCSR bits 18 and 19.
    EXPECT_EQ(c.fixed, r.fcsr_fixed & 0xC0000) << c.mode;
    EXPECT_EQ(c.ro, r.fcsr_ro_mask & 0xC0000) << c.mode;
  }
}

TEST_F(CpuProbe, FpuWritableBitsAndFixedNan) {
  fake_cpu f = board();
  f.c0[16 * 8 + 1] |= 1;  // an FPU
  f.fir = 0x00F30000;     // Has2008, release-2 formats
  f.fcsr = 1u << 18;      // NAN2008 stuck at 1, ABS2008 writable
  f.fcsr_writable = 0x0183FFFF | (1u << 19);
  ASSERT_EQ(0, probe(f));
  const cpuinfo_mips &c = cpu_data[0];
  EXPECT_EQ(0x00F30000u, c.fir);
  EXPECT_TRUE(c.option_bits & CPU_OPT_FPU);
  EXPECT_TRUE(c.option_bits & CPU_OPT_NAN_2008);
  EXPECT_FALSE(c.option_bits & CPU_OPT_NAN_LEGACY);
  EXPECT_EQ(1u << 18, c.fcsr_fixed & (3u << 18));        // the hardware's value of the stuck bit
  EXPECT_EQ(1u << 18, c.fcsr_ro_mask & (3u << 18));      // user space cannot change it
  // cur still points at f, so this reads f's Status, which board() never set. Bit 29 must be 0
  // again after the probe.
  EXPECT_EQ(0u, rd(12, 0) & (1u << 29));                 // Status put back

  mips_fpu_disabled = 1;  // "nofpu"
  fake_cpu g = board();
  g.c0[16 * 8 + 1] |= 1;
  ASSERT_EQ(0, probe(g));
  EXPECT_FALSE(cpu_data[0].option_bits & CPU_OPT_FPU);
  // With the FPU present but disabled, the FIR is the same made-up value as in BoardRecord.
  EXPECT_EQ(0x730000u | (1u << 23), cpu_data[0].fir);
}

}  // namespace
