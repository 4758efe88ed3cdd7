// The EPC advance over a branch, natively: the test plays the current task (its saved FCSR and
// DSP control are what the decoder reads), records the signals the decoder sends, and places
// branch words in a host page at a low address, as a MIPS program would have them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include <asm/branch.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/signal.h>

#include "kernel_fixture.h"

namespace {
struct task_struct task;
std::vector<int> signals;
}  // namespace

struct task_struct *get_current() { return &task; }
void force_sig(int sig, struct task_struct *t) {
  EXPECT_EQ(&task, t);
  signals.push_back(sig);
}

namespace {

constexpr u32 kCode = 0x21000000;
constexpr u32 R1 = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2, R6 = MIPS_CPU_ISA_M32R6;

constexpr u32 special(u32 rs, u32 rt, u32 rd, u32 fn) { return (rs << 21) | (rt << 16) | (rd << 11) | fn; }
constexpr u32 itype(u32 op, u32 rs, u32 rt, u32 imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
constexpr u32 regimm(u32 rs, u32 rt, u32 imm) { return itype(1, rs, rt, imm); }
constexpr u32 bc1(u32 cc, bool likely, bool tf, u32 off) {
  return (17u << 26) | (8u << 21) | (cc << 18) | ((u32)likely << 17) | ((u32)tf << 16) | (off & 0xFFFF);
}

class Branch : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    memset(&task, 0, sizeof(task));
    strcpy(task.comm, "prog");
    signals.clear();
    cpu_data[0].isa_bits = (s32)R1;
    cpu_data[0].ase_bits = 0;
  }
  void TearDown() override { cpu_data[0].isa_bits = 0; }
};

struct epc_case {
  const char *what;
  u32 isa;
  u32 insn;
  u32 a0, a1;      // r4, r5
  u32 fcsr;
  int result;
  u32 epc;         // EPC afterwards
  int link_reg;    // register that must hold `link` afterwards (-1: none may change)
  u32 link;
  int sig;         // signal sent (0: none)
  const char *msg; // text the log must hold (null: nothing logged)
};

// Branch at B, registers r1..r31 preset to recognisable values, r0 set to a restart marker.
TEST_F(Branch, ContinuationLinksAndRefusals) {
  constexpr u32 B = 0x00400100, T = B + 4 + 12;  // T: the target of offset 3
  static const epc_case cases[] = {
      {"beq taken", R1, itype(4, 4, 5, 3), 7, 7, 0, 0, T, -1, 0, 0, nullptr},
      {"beq not taken", R1, itype(4, 4, 5, 3), 7, 8, 0, 0, B + 8, -1, 0, 0, nullptr},
      {"beql taken runs its slot", R1, itype(20, 4, 5, 3), 7, 7, 0, 1, T, -1, 0, 0, nullptr},
      {"beql not taken", R1, itype(20, 4, 5, 3), 7, 8, 0, 0, B + 8, -1, 0, 0, nullptr},
      {"bne taken backwards", R1, itype(5, 4, 5, 0xFFFF), 1, 2, 0, 0, B, -1, 0, 0, nullptr},
      {"jalr ra, a0", R1, special(4, 0, 31, 9), 0x00401000, 0, 0, 0, 0x00401000, 31, B + 8, 0, nullptr},
      {"jalr rd = 0 keeps regs[0]", R1, special(4, 0, 0, 9), 0x00401000, 0, 0, 0, 0x00401000, -1, 0, 0, nullptr},
      {"jr", R1, special(5, 0, 0, 8), 0, 0x00402000, 0, 0, 0x00402000, -1, 0, 0, nullptr},
      {"other SPECIAL is no branch", R1, special(4, 5, 6, 0x21), 0, 0, 0, 0, B, -1, 0, 0, nullptr},
      {"bltz of a negative", R1, regimm(4, 0, 3), 0x80000000, 0, 0, 0, T, -1, 0, 0, nullptr},
      {"bgez of a negative", R1, regimm(4, 1, 3), 0x80000000, 0, 0, 0, B + 8, -1, 0, 0, nullptr},
      {"bltzl not taken", R1, regimm(4, 2, 3), 0, 0, 0, 0, B + 8, -1, 0, 0, nullptr},
      {"bgezl taken", R1, regimm(4, 3, 3), 0, 0, 0, 1, T, -1, 0, 0, nullptr},
      {"bltzal links when not taken", R1, regimm(4, 16, 3), 1, 0, 0, 0, B + 8, 31, B + 8, 0, nullptr},
      {"bal (bgezal zero)", R1, regimm(0, 17, 3), 0, 0, 0, 0, T, 31, B + 8, 0, nullptr},
      {"nal (bltzal zero) is taken", R1, regimm(0, 16, 3), 0, 0, 0, 0, T, 31, B + 8, 0, nullptr},
      {"bgezall taken", R1, regimm(4, 19, 3), 5, 0, 0, 1, T, 31, B + 8, 0, nullptr},
      {"other REGIMM is no branch", R1, regimm(4, 12, 3), 0, 0, 0, 0, B, -1, 0, 0, nullptr},
      {"j keeps the region of the slot", R1, (2u << 26) | 0x40, 0, 0, 0, 0, 0x100, -1, 0, 0, nullptr},
      {"jal links", R1, (3u << 26) | 0x40, 0, 0, 0, 0, 0x100, 31, B + 8, 0, nullptr},
      {"blez of zero", R1, itype(6, 4, 0, 3), 0, 0, 0, 0, T, -1, 0, 0, nullptr},
      {"bgtz of a negative", R1, itype(7, 4, 0, 3), 0xFFFFFFFF, 0, 0, 0, B + 8, -1, 0, 0, nullptr},
      {"bgtzl taken", R1, itype(23, 4, 0, 3), 1, 0, 0, 1, T, -1, 0, 0, nullptr},
      {"bc1t cc 3 reads bit 27", R1, bc1(3, false, true, 3), 0, 0, 1u << 27, 0, T, -1, 0, 0, nullptr},
      {"bc1t cc 3 ignores cc 0 (bit 23)", R1, bc1(3, false, true, 3), 0, 0, 1u << 23, 0, B + 8, -1, 0, 0, nullptr},
      {"bc1f cc 0 on a clear bit 23", R1, bc1(0, false, false, 3), 0, 0, 1u << 27, 0, T, -1, 0, 0, nullptr},
      {"bc1tl taken runs its slot", R1, bc1(1, true, true, 3), 0, 0, 1u << 25, 1, T, -1, 0, 0, nullptr},
      {"other COP1 is no branch", R1, (17u << 26) | (16u << 21), 0, 0, 0, 0, B, -1, 0, 0, nullptr},
      {"opcode 50 cannot have branched", R1, (50u << 26) | 3, 0, 0, 0, -SIGILL, B, -1, 0, 0, nullptr},
      {"opcode 58 cannot have branched", R1, (58u << 26) | 3, 0, 0, 0, -SIGILL, B, -1, 0, 0, nullptr},
      {"POP10 cannot have branched", R1, itype(8, 0, 4, 3), 0, 0, 0, -SIGILL, B, -1, 0, 0, nullptr},
      {"bposge32 without DSP", R1, regimm(0, 28, 3), 0, 0, 0, -EFAULT, B, -1, 0, SIGBUS,
       "prog: DSP branch but not DSP ASE - sending SIGBUS.\n"},
      {"r6: bltzall refused silently", R6, regimm(4, 18, 3), 0, 0, 0, -SIGILL, B, -1, 0, 0, nullptr},
      {"r6: bltzal rs != 0 refused", R6, regimm(4, 16, 3), 0, 0, 0, -SIGILL, B, -1, 0, 0, nullptr},
      {"r6: nal links", R6, regimm(0, 16, 3), 0, 0, 0, 0, T, 31, B + 8, 0, nullptr},
      {"r6: jr refused", R6, special(4, 0, 0, 8), 0x1000, 0, 0, -EFAULT, B, -1, 0, SIGILL,
       "prog: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n"},
      {"r6: beql refused", R6, itype(20, 4, 5, 3), 0, 0, 0, -EFAULT, B, -1, 0, SIGILL, "r2-to-r6"},
      {"r6: bgtzl rt = 0 refused", R6, itype(23, 4, 0, 3), 0, 0, 0, -EFAULT, B, -1, 0, SIGILL, "r2-to-r6"},
      {"r6: blezc-family steps over", R6, itype(22, 4, 5, 3), 0, 0, 0, 0, B + 8, -1, 0, 0, nullptr},
      {"r6: blezalc links B + 4", R6, itype(6, 0, 5, 3), 0, 0, 0, 0, B + 8, 31, B + 4, 0, nullptr},
      {"r6: balc to the target", R6, (58u << 26) | 3, 0, 0, 0, 0, T, 31, B + 4, 0, nullptr},
      {"r6: jialc links", R6, itype(62, 4, 5, 3), 0, 0, 0, 0, B + 8, 31, B + 4, 0, nullptr},
      {"r6: beqzalc links", R6, itype(8, 0, 5, 3), 0, 0, 0, 0, B + 8, 31, B + 4, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::clear_log();
    signals.clear();
    cpu_data[0].isa_bits = (s32)c.isa;
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.regs[0] = 0x5E57A27;  // the system-call restart marker the entry keeps in regs[0]
    for (int i = 1; i < 32; i++) regs.regs[i] = 0x11110000u + (u32)i;
    regs.regs[4] = c.a0;
    regs.regs[5] = c.a1;
    regs.cp0_epc = B;
    task.thread.fpu.fcsr = c.fcsr;
    const struct pt_regs before = regs;
    EXPECT_EQ(c.result, __compute_return_epc_for_insn(&regs, c.insn));
    EXPECT_EQ(c.epc, regs.cp0_epc);
    for (int i = 0; i < 32; i++) {
      if (i == c.link_reg) EXPECT_EQ(c.link, regs.regs[i]) << "link register";
      else EXPECT_EQ(before.regs[i], regs.regs[i]) << "register " << i;
    }
    EXPECT_EQ(c.sig ? std::vector<int>{c.sig} : std::vector<int>{}, signals);
    if (c.msg) EXPECT_NE(std::string::npos, fixture::log().find(c.msg)) << fixture::log();
    else EXPECT_EQ("", fixture::log());
  }
}

TEST_F(Branch, DspBranchWithTheExtensionReadsThePositionField) {
  cpu_data[0].ase_bits = CPU_ASE_DSP;
  struct pt_regs regs = {};
  for (u32 pos : {31u, 32u}) {
    regs.cp0_epc = 0x1000;
    task.thread.dsp.control = pos;
    EXPECT_EQ(0, __compute_return_epc_for_insn(&regs, regimm(0, 28, 3)));
    EXPECT_EQ(pos >= 32 ? 0x1010u : 0x1008u, regs.cp0_epc);
  }
  EXPECT_TRUE(signals.empty());
}

// The advance as the trap handlers call it: the word is read from EPC only for a delay slot.
TEST_F(Branch, AdvanceReadsTheBranchOnlyForADelaySlot) {
  void *p = mmap((void *)(unsigned long)kCode, 4096, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ((void *)(unsigned long)kCode, p) << "cannot map the user page";
  ((u32 *)p)[0] = itype(4, 0, 0, 7);  // beq zero, zero, +7: always taken

  struct pt_regs regs = {};
  regs.cp0_epc = kCode;
  EXPECT_EQ(0, compute_return_epc(&regs));
  EXPECT_EQ(kCode + 4, regs.cp0_epc) << "no delay slot: the next word";

  regs.cp0_epc = kCode;
  regs.cp0_cause = CAUSEF_BD;
  EXPECT_EQ(0, compute_return_epc(&regs));
  EXPECT_EQ(kCode + 4 + 28, regs.cp0_epc);
  EXPECT_TRUE(signals.empty());

  // A branch address that cannot be read: SIGSEGV, the frame untouched.
  fixture::user_bad = (const void *)(unsigned long)(kCode + 4096);
  fixture::user_bad_len = 4096;
  regs.cp0_epc = kCode + 4096;
  EXPECT_EQ(-EFAULT, compute_return_epc(&regs));
  EXPECT_EQ(kCode + 4096, regs.cp0_epc);
  EXPECT_EQ(std::vector<int>{SIGSEGV}, signals);
  munmap(p, 4096);
}

TEST_F(Branch, UnalignedEpcSendsSigbus) {
  struct pt_regs regs = {};
  regs.cp0_epc = 0x00400002;
  regs.cp0_cause = CAUSEF_BD;
  EXPECT_EQ(-EFAULT, compute_return_epc(&regs));
  EXPECT_EQ(0x00400002u, regs.cp0_epc);
  EXPECT_EQ(std::vector<int>{SIGBUS}, signals);
  EXPECT_NE(std::string::npos, fixture::log().find("prog: unaligned epc - sending SIGBUS.\n"));
}

}  // namespace

namespace {

// The microMIPS form knows no branches: it steps over the instruction at EPC and the next, each
// 2 or 4 bytes long by its first halfword, and keeps the ISA bit.
TEST_F(Branch, MicroMipsStepsOverTwoInstructions) {
  void *p = mmap((void *)(unsigned long)kCode, 4096, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ((void *)(unsigned long)kCode, p) << "cannot map the user page";
  u16 *h = (u16 *)p;
  h[0] = 0x0C00;  // bits 12..10 = 3: 16 bits
  h[1] = 0x0000;  // 32 bits (two halfwords)
  h[2] = 0x1234;
  struct pt_regs regs = {};
  regs.cp0_epc = kCode | 1;
  EXPECT_EQ(0, __microMIPS_compute_return_epc(&regs));
  EXPECT_EQ(kCode + 6 + 1, regs.cp0_epc);
  EXPECT_EQ(0, __mm_isBranchInstr(&regs, 0, 0, nullptr));

  // The second halfword of the last instruction lies beyond what can be read: SIGSEGV.
  h[2047] = 0x0000;  // a 32-bit instruction in the page's last halfword
  fixture::user_bad = (const void *)(unsigned long)(kCode + 4096);
  fixture::user_bad_len = 4096;
  regs.cp0_epc = kCode + 4094 - 2 + 1;
  h[2046] = 0x0C00;
  EXPECT_EQ(-EFAULT, __microMIPS_compute_return_epc(&regs));
  EXPECT_EQ(std::vector<int>{SIGSEGV}, signals);
  munmap(p, 4096);
}

}  // namespace
