// The debugger's watch settings checked against a CPU record that has watch registers (the board's
// CPU has none, so the kernel refuses both requests before these checks there).
#include <gtest/gtest.h>

#include <cstring>

#include <asm/cpu-info.h>
// The host's <sched.h> (through the test framework) spells this clone flag its own way.
#undef CLONE_SETTLS
#include <asm/processor.h>
#include <asm/ptrace_user.h>
#include <vorex/errno.h>

namespace {

struct cpuinfo_mips watch_cpu() {
  struct cpuinfo_mips c;
  memset(&c, 0, sizeof(c));
  c.option_bits = CPU_OPT_WATCH;
  c.watch_usable = 2;
  c.watch_masks[0] = 0x0ffb;
  c.watch_masks[1] = 0x0ff8;
  return c;
}

TEST(PtraceWatch, SettingsCheckedAgainstTheMaskBits) {
  struct cpuinfo_mips c = watch_cpu();
  struct cpuinfo_mips none = c;
  none.option_bits = 0;
  EXPECT_TRUE(watch_regs_usable(&c));
  EXPECT_FALSE(watch_regs_usable(&none));
  none = c;
  none.watch_usable = 0;
  EXPECT_FALSE(watch_regs_usable(&none));

  const struct {
    u32 lo;
    u16 hi;
    int want;
  } table[] = {
      {0x00400001, 0x0008, 0},        // a mask bit inside 11-3
      {0x00400001, 0x0ff8, 0},
      {0x00400001, 0x0001, -EINVAL},  // outside the mask bits
      {0x00400001, 0x1000, -EINVAL},
      {0x80000004, 0x0000, -EINVAL},  // a kernel address
  };
  for (const auto &row : table) {
    struct pt_watch_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.watchlo[1] = row.lo;
    regs.watchhi[1] = row.hi;
    EXPECT_EQ(row.want, watch_regs_check(&c, &regs)) << std::hex << row.lo << " " << row.hi;
  }
  // Pairs beyond the usable count are not looked at.
  struct pt_watch_regs regs;
  memset(&regs, 0, sizeof(regs));
  regs.watchhi[2] = 0x0001;
  EXPECT_EQ(0, watch_regs_check(&c, &regs));
}

TEST(PtraceWatch, StoreAndReadBack) {
  struct cpuinfo_mips c = watch_cpu();
  struct mips3264_watch_reg_state st;
  memset(&st, 0, sizeof(st));
  struct pt_watch_regs in;
  memset(&in, 0, sizeof(in));
  in.watchlo[0] = 0x00400000;  // no enable bit
  in.watchhi[0] = 0x0008;
  EXPECT_FALSE(watch_regs_store(&c, &in, &st));
  in.watchlo[1] = 0x00400002;  // R
  EXPECT_TRUE(watch_regs_store(&c, &in, &st));

  struct pt_watch_regs out;
  memset(&out, 0xaa, sizeof(out));
  st.watchhi[0] |= 0xf000;  // bits the register does not report
  watch_regs_fill(&c, &st, &out);
  EXPECT_EQ(0u, out.style);
  EXPECT_EQ(2u, out.num_valid);
  EXPECT_EQ(0x00400000u, out.watchlo[0]);
  EXPECT_EQ(0x0008, out.watchhi[0]);
  EXPECT_EQ(0x00400002u, out.watchlo[1]);
  EXPECT_EQ(0x0ffb, out.watch_masks[0]);
  EXPECT_EQ(0x0ff8, out.watch_masks[1]);
  for (int i = 2; i < 8; i++) EXPECT_EQ(0u, out.watchlo[i] | out.watchhi[i] | out.watch_masks[i]) << i;
}

TEST(PtraceRegoffset, NamesAndOffsets) {
  const struct {
    const char *name;
    int offset;
  } table[] = {{"r0", 32}, {"r31", 156}, {"c0_status", 160}, {"hi", 164}, {"lo", 168},
               {"c0_badvaddr", 172}, {"c0_cause", 176}, {"c0_epc", 180}, {"r32", -EINVAL}, {"", -EINVAL}};
  for (const auto &row : table) EXPECT_EQ(row.offset, regs_query_register_offset(row.name)) << row.name;
}

}  // namespace
