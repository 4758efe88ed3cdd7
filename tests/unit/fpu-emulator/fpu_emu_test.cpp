// The FPU emulator's decoding and its branch decoding, natively: the test plays the current task
// (its saved FP context is the one the emulator and the IEEE library work on), and user memory
// is a pair of host pages mapped at the same low address a MIPS program would use.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>
#include <vorex/sched.h>
#include <vorex/signal.h>

#include "kernel_fixture.h"

namespace {

struct task_struct task;

// Delay-slot frames: the calls the emulator made and what they answer.
struct dsemul_call {
  u32 ir;
  unsigned long branch, cont;
};
std::vector<dsemul_call> dsemul_calls;
int dsemul_answer;

}  // namespace

struct task_struct *get_current() { return &task; }

int mips_dsemul(struct pt_regs *regs, u32 ir, unsigned long branch_pc, unsigned long cont_pc) {
  dsemul_calls.push_back({ir, branch_pc, cont_pc});
  if (ir == 0) return -1;  // nothing to run
  if (dsemul_answer == 0) regs->cp0_epc = 0x7FFF0000;  // "the frame"
  return dsemul_answer;
}

namespace {

constexpr u32 kCode = 0x20000000, kData = kCode + 4096;

// ---- encoders ----
enum : u32 { S = 0, D = 1, W = 4, L = 5 };
constexpr u32 special(u32 rs, u32 rt, u32 rd, u32 fn) { return (rs << 21) | (rt << 16) | (rd << 11) | fn; }
constexpr u32 itype(u32 op, u32 rs, u32 rt, u32 imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return special(rs, rt, rd, 0x21); }
constexpr u32 fpop(u32 fmt, u32 fd, u32 fs, u32 ft, u32 fn) {
  return (17u << 26) | ((16 + fmt) << 21) | (ft << 16) | (fs << 11) | (fd << 6) | fn;
}
constexpr u32 add_fmt(u32 fmt, u32 fd, u32 fs, u32 ft) { return fpop(fmt, fd, fs, ft, 0); }
constexpr u32 div_fmt(u32 fmt, u32 fd, u32 fs, u32 ft) { return fpop(fmt, fd, fs, ft, 3); }
constexpr u32 mov_fmt(u32 fmt, u32 fd, u32 fs) { return fpop(fmt, fd, fs, 0, 6); }
constexpr u32 c_cond(u32 fmt, u32 cond, u32 cc, u32 fs, u32 ft) { return fpop(fmt, cc << 2, fs, ft, 48 + cond); }
constexpr u32 cop1_move(u32 rs, u32 rt, u32 fs) { return (17u << 26) | (rs << 21) | (rt << 16) | (fs << 11); }
constexpr u32 mfc1(u32 rt, u32 fs) { return cop1_move(0, rt, fs); }
constexpr u32 cfc1(u32 rt, u32 fs) { return cop1_move(2, rt, fs); }
constexpr u32 mfhc1(u32 rt, u32 fs) { return cop1_move(3, rt, fs); }
constexpr u32 mtc1(u32 rt, u32 fs) { return cop1_move(4, rt, fs); }
constexpr u32 dmtc1(u32 rt, u32 fs) { return cop1_move(5, rt, fs); }
constexpr u32 ctc1(u32 rt, u32 fs) { return cop1_move(6, rt, fs); }
constexpr u32 mthc1(u32 rt, u32 fs) { return cop1_move(7, rt, fs); }
constexpr u32 bc1(u32 cc, bool likely, bool tf, s32 off) {
  return (17u << 26) | (8u << 21) | (cc << 18) | ((u32)likely << 17) | ((u32)tf << 16) | ((u32)off & 0xFFFF);
}
constexpr u32 lwc1(u32 ft, u32 base, s32 off) { return itype(49, base, ft, (u32)off); }
constexpr u32 ldc1(u32 ft, u32 base, s32 off) { return itype(53, base, ft, (u32)off); }
constexpr u32 swc1(u32 ft, u32 base, s32 off) { return itype(57, base, ft, (u32)off); }
constexpr u32 madd_d(u32 fd, u32 fr, u32 fs, u32 ft) { return (19u << 26) | (fr << 21) | (ft << 16) | (fs << 11) | (fd << 6) | 33; }

constexpr u32 kOne = 0x3F800000, k1em8 = 0x322BCC77;  // 1.0f, 1e-8f

class FpuEmu : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    void *p = mmap((void *)(unsigned long)kCode, 2 * 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ((void *)(unsigned long)kCode, p) << "cannot map the user pages";
    memset(&task, 0, sizeof(task));
    memset(&regs, 0, sizeof(regs));
    memset(&fpuemustats, 0, sizeof(fpuemustats));
    cpu_data[0].isa_bits = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2;
    cpu_data[0].fir = 0x00F30000;
    cpu_data[0].fcsr_ro_mask = 0x00020000 | FPU_CSR_ABS2008 | FPU_CSR_NAN2008;
    dsemul_calls.clear();
    dsemul_answer = SIGILL;
    regs.cp0_epc = kCode;
  }
  void TearDown() override { munmap((void *)(unsigned long)kCode, 2 * 4096); }

  // Places the words, then an integer instruction, so that every run ends.
  void code(std::initializer_list<u32> words, u32 at = kCode) {
    u32 *p = (u32 *)(unsigned long)at;
    for (u32 w : words) *p++ = w;
    *p = addu(0, 0, 0);
  }
  int run(int has_fpu = 0) {
    fault = (void *)0x5A5A;
    return fpu_emulator_cop1Handler(&regs, &task.thread.fpu, has_fpu, &fault);
  }
  u32 &fcsr() { return task.thread.fpu.fcsr; }
  u64 *fpr() { return task.thread.fpu.fpr; }

  struct pt_regs regs;
  void *fault;
};

// ---- isBranchInstr ----

struct branch_case {
  const char *what;
  u32 isa_bits;
  u32 b;           // branch address
  u32 insn;
  u32 rs_val;      // value of the register the case names (r4, or r31 for the rs = 31 case)
  u32 fcsr;
  int is_branch;
  u32 cont;        // continuation (when a branch)
  int link_reg;    // register that must hold `link` afterwards (-1: no register may change)
  u32 link;
};

TEST_F(FpuEmu, BranchDecoding) {
  constexpr u32 B = 0x00400100, R1 = 0x31, R6 = 0x100;
  static const branch_case cases[] = {
      {"addu is no branch", R1, B, addu(2, 3, 4), 0, 0, 0, 0, -1, 0},
      {"jalr r31, r31 links first", R1, B, special(31, 0, 31, 9), 0x1000, 0, 1, B + 8, 31, B + 8},
      {"jalr rd = 0 links nothing", R1, B, special(4, 0, 0, 9), 0x2000, 0, 1, 0x2000, -1, 0},
      {"bltzal rs = 31 sees the link", R1, B, itype(1, 31, 16, 5), 0x80000000, 0, 1, B + 8, 31, B + 8},
      {"bgezal taken", R1, B, itype(1, 4, 17, 5), 0, 0, 1, B + 4 + 20, 31, B + 8},
      {"beq taken", R1, B, itype(4, 4, 4, 0xFFFF), 7, 0, 1, B, -1, 0},
      {"bne not taken", R1, B, itype(5, 4, 4, 3), 7, 0, 1, B + 8, -1, 0},
      {"blez of a negative", R1, B, itype(6, 4, 0, 3), 0xFFFFFFFF, 0, 1, B + 16, -1, 0},
      {"bgtzl of zero", R1, B, itype(23, 4, 0, 3), 0, 0, 1, B + 8, -1, 0},
      {"j into the next region", R1, 0x0FFFFFFC, (2u << 26) | 0x40, 0, 0, 1, 0x10000100, -1, 0},
      {"jal links", R1, B, (3u << 26) | 0x40, 0, 0, 1, 0x100, 31, B + 8},
      {"bc1t cc 3 reads bit 27", R1, B, bc1(3, false, true, 4), 0, 1u << 27, 1, B + 20, -1, 0},
      {"bc1t cc 3 ignores cc 0", R1, B, bc1(3, false, true, 4), 0, FPU_CSR_COND, 1, B + 8, -1, 0},
      {"bc1fl cc 0 clear", R1, B, bc1(0, true, false, 4), 0, 0, 1, B + 20, -1, 0},
      {"balc is no branch before r6", R1, B, (58u << 26) | 4, 0, 0, 0, 0, -1, 0},
      {"r6: jr is gone", R6, B, special(4, 0, 0, 8), 0x2000, 0, 0, 0, -1, 0},
      {"r6: balc links B + 4", R6, B, (58u << 26) | 4, 0, 0, 1, B + 8, 31, B + 4},
      {"r6: beql is gone", R6, B, itype(20, 4, 4, 3), 0, 0, 0, 0, -1, 0},
      {"r6: bal links, no branch", R6, B, itype(1, 0, 17, 3), 0, 0, 0, 0, 31, B + 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cpu_data[0].isa_bits = (s32)c.isa_bits;
    memset(&regs, 0, sizeof(regs));
    for (int i = 1; i < 32; i++) regs.regs[i] = 0x11110000u + (u32)i;
    regs.regs[4] = c.rs_val;
    if ((c.insn >> 21 & 31) == 31) regs.regs[31] = c.rs_val;
    regs.cp0_epc = c.b;
    fcsr() = c.fcsr;
    struct pt_regs before = regs;
    unsigned long cont = 0xDEAD;
    int got = isBranchInstr(&regs, {c.insn, 0, 4, 4, 0}, &cont);
    EXPECT_EQ(c.is_branch, got);
    if (c.is_branch) EXPECT_EQ(c.cont, cont);
    else EXPECT_EQ(0xDEADul, cont);
    for (int i = 0; i < 32; i++) {
      if (i == c.link_reg) EXPECT_EQ(c.link, regs.regs[i]) << "link register";
      else EXPECT_EQ(before.regs[i], regs.regs[i]) << "register " << i;
    }
  }
}

// ---- runs ----

TEST_F(FpuEmu, NopIsSteppedOverAndARunEndsAtIntegerCode) {
  fpr()[1] = kOne;
  fpr()[2] = kOne;
  code({add_fmt(S, 0, 2, 2), 0, add_fmt(S, 4, 0, 2), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(kCode + 12, regs.cp0_epc);
  EXPECT_EQ(0x40400000ull, fpr()[4] & 0xFFFFFFFF);  // 3.0f
  EXPECT_EQ(3u, fpuemustats.emulated);  // two adds and the refused addu; not the NOP
  EXPECT_EQ(2u, fpuemustats.cp1ops);
}

TEST_F(FpuEmu, InexactCauseFlagsAndTrap) {
  fpr()[2] = kOne;
  fpr()[4] = k1em8;
  fpr()[6] = 0x12345678;
  code({add_fmt(S, 6, 2, 4), mov_fmt(S, 8, 6), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(kOne, (u32)fpr()[6]);
  EXPECT_EQ(FPU_CSR_INE_X | FPU_CSR_INE_S, fcsr());  // MOV.S reported it again
  EXPECT_EQ(2u, fpuemustats.ieee754_inexact);

  // With the enable set: SIGFPE at the ADD.S, fd untouched.
  memset(&task.thread.fpu, 0, sizeof(task.thread.fpu));
  fpr()[2] = kOne;
  fpr()[4] = k1em8;
  fpr()[6] = 0x12345678;
  fcsr() = FPU_CSR_INE_E;
  regs.cp0_epc = kCode;
  EXPECT_EQ(SIGFPE, run());
  EXPECT_EQ(kCode, regs.cp0_epc);
  EXPECT_EQ(0x12345678u, (u32)fpr()[6]);
  EXPECT_EQ(FPU_CSR_INE_E | FPU_CSR_INE_X | FPU_CSR_INE_S, fcsr());
}

TEST_F(FpuEmu, LoadsStoresAndMovesUseTheFr0RegisterFile) {
  u32 *data = (u32 *)(unsigned long)kData;
  data[0] = 0xAAAAAAAA;
  data[2] = 0x54442D18;
  data[3] = 0x400921FB;
  regs.regs[5] = kData;
  regs.regs[8] = 0x54442D18;
  regs.regs[9] = 0x400921FB;
  fpr()[0] = 0x1111111122222222ull;
  code({lwc1(1, 5, 0), ldc1(3, 5, 8), mtc1(8, 10), mthc1(9, 10), mfc1(10, 10), mfhc1(11, 10),
        swc1(1, 5, 16), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(0xAAAAAAAA22222222ull, fpr()[0]);  // LWC1 $f1: the high half of slot 0 only
  EXPECT_EQ(0x400921FB54442D18ull, fpr()[2]);  // LDC1 $f3: slot 2
  EXPECT_EQ(0x400921FB54442D18ull, fpr()[10]);
  EXPECT_EQ(0x54442D18u, regs.regs[10]);
  EXPECT_EQ(0x400921FBu, regs.regs[11]);
  EXPECT_EQ(0xAAAAAAAAu, data[4]);
  EXPECT_EQ(kCode + 28, regs.cp0_epc);
  EXPECT_EQ(2u, fpuemustats.loads);
  EXPECT_EQ(1u, fpuemustats.stores);
}

// MFHC1 and MTHC1 are release-2 instructions: open on this core (isa_bits 0x31), refused on a
// release-1 one.
TEST_F(FpuEmu, HighHalfMovesNeedRelease2) {
  for (u32 insn : {mfhc1(2, 0), mthc1(2, 0)}) {
    cpu_data[0].isa_bits = MIPS_CPU_ISA_M32R1;
    regs.cp0_epc = kCode;
    code({insn});
    EXPECT_EQ(SIGILL, run());
    cpu_data[0].isa_bits = 0x31;
    code({insn, addu(2, 3, 4)});
    EXPECT_EQ(0, run());
    EXPECT_EQ(kCode + 4, regs.cp0_epc);
  }
}

TEST_F(FpuEmu, ControlRegisters) {
  regs.regs[8] = 0x01000F83;
  regs.regs[9] = 4;
  code({cfc1(2, 0), ctc1(8, 31), cfc1(3, 31), ctc1(0, 31), ctc1(9, 28), cfc1(4, 28), cfc1(5, 31),
        addu(6, 0, 0)});
  fcsr() = FPU_CSR_NAN2008;  // a read-only bit keeps its value
  EXPECT_EQ(0, run());
  EXPECT_EQ(0x00F30000u, regs.regs[2]);
  EXPECT_EQ(0x01000F83u | FPU_CSR_NAN2008, regs.regs[3]);
  EXPECT_EQ(4u, regs.regs[4]);
  EXPECT_EQ(FPU_CSR_FS | FPU_CSR_NAN2008, regs.regs[5]);

  // Condition codes through FCCR, flags and causes through FEXR.
  regs.cp0_epc = kCode;
  regs.regs[8] = 0x81;
  regs.regs[9] = 0x0003F07C | 0x80;
  code({ctc1(8, 25), cfc1(2, 25), cfc1(3, 31), ctc1(0, 31), ctc1(9, 26), cfc1(4, 26), addu(6, 0, 0)});
  fcsr() = 0;
  EXPECT_EQ(0, run());
  EXPECT_EQ(0x81u, regs.regs[2]);
  EXPECT_EQ(FPU_CSR_COND | (1u << 31), regs.regs[3]);
  EXPECT_EQ(0x0003F07Cu, regs.regs[4]);

  // A cause set together with its enable: SIGFPE after the write, EPC on the CTC1.
  regs.cp0_epc = kCode;
  fcsr() = 0;
  regs.regs[8] = FPU_CSR_DIV_X | FPU_CSR_DIV_E;
  code({ctc1(8, 31)});
  EXPECT_EQ(SIGFPE, run());
  EXPECT_EQ(FPU_CSR_DIV_X | FPU_CSR_DIV_E, fcsr());
  EXPECT_EQ(kCode, regs.cp0_epc);
}

TEST_F(FpuEmu, FpBranches) {
  u32 *data = (u32 *)(unsigned long)kData;
  data[0] = 0x600DF00D;
  regs.regs[5] = kData;
  // BC1T taken with an LWC1 in its slot: the load is emulated, EPC is the target.
  fcsr() = FPU_CSR_COND;
  code({bc1(0, false, true, 3), lwc1(2, 5, 0), 0, 0, addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(kCode + 16, regs.cp0_epc);
  EXPECT_EQ(0x600DF00Du, (u32)fpr()[2]);
  EXPECT_EQ(0u, regs.cp0_cause & CAUSEF_BD);

  // BC1FL not taken skips its slot; BC1F not taken leaves it to run (natively: integer code).
  regs.cp0_epc = kCode;
  code({bc1(0, true, false, 3), lwc1(4, 5, 0), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(kCode + 8, regs.cp0_epc);
  EXPECT_EQ(0u, (u32)fpr()[4]);
  regs.cp0_epc = kCode;
  code({bc1(0, false, false, 3), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(kCode + 4, regs.cp0_epc);
  EXPECT_EQ(0u, regs.cp0_cause & CAUSEF_BD);

  // Taken with an integer instruction in the slot: a delay-slot frame runs it.
  regs.cp0_epc = kCode;
  code({bc1(0, false, true, 3), addu(2, 3, 4)});
  dsemul_answer = 0;
  EXPECT_EQ(0, run());
  ASSERT_EQ(1u, dsemul_calls.size());
  EXPECT_EQ(addu(2, 3, 4), dsemul_calls[0].ir);
  EXPECT_EQ(kCode, dsemul_calls[0].branch);
  EXPECT_EQ(kCode + 16, dsemul_calls[0].cont);
  EXPECT_EQ(0x7FFF0000u, regs.cp0_epc);
  // No frame to be had: EPC back on the branch, and the frame's signal.
  regs.cp0_epc = kCode;
  regs.cp0_cause = 0;
  dsemul_answer = SIGBUS;
  EXPECT_EQ(SIGBUS, run());
  EXPECT_EQ(kCode, regs.cp0_epc);

  // A backward loop ends the run at each taken branch.
  regs.cp0_epc = kCode + 8;
  regs.cp0_cause = 0;
  code({mtc1(0, 2), bc1(0, false, true, -3), 0}, kCode + 8);
  EXPECT_EQ(0, run());
  EXPECT_EQ(kCode + 4, regs.cp0_epc);
}

// Refused words: SIGILL when one starts the run, a normal end of the run after an emulated one.
TEST_F(FpuEmu, RefusedInstructions) {
  static const struct {
    const char *what;
    u32 first, second;
    bool in_slot;  // `first` is a BEQ and `second` sits in its slot, with BD set
  } cases[] = {
      {"bc1f in the slot of a beq", itype(4, 0, 0, 3), bc1(0, false, false, 2), true},
      {"madd.d (cop1x)", madd_d(0, 2, 4, 6), 0, false},
      {"dmtc1", dmtc1(2, 0), 0, false},
      {"cvt.s.s", fpop(S, 0, 2, 0, 32), 0, false},
      {"cvt.l.d", fpop(D, 0, 2, 0, 37), 0, false},
      {"c.eq.l", fpop(L, 0, 2, 4, 50), 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    regs.cp0_epc = kCode;
    regs.cp0_cause = c.in_slot ? CAUSEF_BD : 0;
    code({c.first, c.second});
    EXPECT_EQ(SIGILL, run());
    EXPECT_EQ(kCode, regs.cp0_epc);
    if (c.in_slot) continue;
    regs.cp0_epc = kCode;
    code({mtc1(0, 0), c.first});
    EXPECT_EQ(0, run());
    EXPECT_EQ(kCode + 4, regs.cp0_epc);
  }
}

TEST_F(FpuEmu, FpInTheSlotOfAnOrdinaryBranch) {
  // BEQ taken with an MTC1 in its slot: emulated, EPC at the target.
  regs.regs[8] = 0x3F800000;
  regs.cp0_cause = CAUSEF_BD;
  code({itype(4, 0, 0, 7), mtc1(8, 2)});
  EXPECT_EQ(0, run(1));
  EXPECT_EQ(kCode + 32, regs.cp0_epc);
  EXPECT_EQ(0x3F800000u, (u32)fpr()[2]);
  EXPECT_EQ(0u, regs.cp0_cause & CAUSEF_BD);
  // BD over a non-branch (the FP word itself at EPC): harmless.
  regs.cp0_epc = kCode;
  regs.cp0_cause = CAUSEF_BD;
  regs.regs[8] = 7;
  code({mtc1(8, 4), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(7u, (u32)fpr()[4]);
  EXPECT_EQ(kCode + 4, regs.cp0_epc);
}

TEST_F(FpuEmu, EnabledExceptionsOfComparesAndDivisions) {
  // C.SEQ.D with a quiet NaN, invalid enabled: SIGFPE, condition code unchanged.
  fpr()[2] = 0x7FF0000000000001ull;  // quiet in the legacy encoding
  fpr()[4] = 0x3FF0000000000000ull;
  fcsr() = FPU_CSR_INV_E | FPU_CSR_COND;
  code({c_cond(D, 10, 0, 2, 4)});
  EXPECT_EQ(SIGFPE, run());
  EXPECT_EQ(FPU_CSR_INV_E | FPU_CSR_COND | FPU_CSR_INV_X | FPU_CSR_INV_S, fcsr());
  EXPECT_EQ(0u, fpuemustats.ieee754_invalidop);  // a signalling compare's invalid is not counted
  // The quiet form raises nothing and clears the condition.
  regs.cp0_epc = kCode;
  code({c_cond(D, 2, 0, 2, 4), addu(2, 3, 4)});
  EXPECT_EQ(0, run());
  EXPECT_EQ(FPU_CSR_INV_E | FPU_CSR_INV_S, fcsr());

  // DIV.D by zero with its enable: SIGFPE at the DIV.D, fd unchanged.
  regs.cp0_epc = kCode;
  fpr()[4] = 0;
  fpr()[6] = 0x1234;
  fcsr() = FPU_CSR_DIV_E;
  code({div_fmt(D, 6, 2 + 0, 4)});
  fpr()[2] = 0x3FF0000000000000ull;
  EXPECT_EQ(SIGFPE, run());
  EXPECT_EQ(kCode, regs.cp0_epc);
  EXPECT_EQ(0x1234ull, fpr()[6]);
  EXPECT_EQ(FPU_CSR_DIV_E | FPU_CSR_DIV_X | FPU_CSR_DIV_S, fcsr());
}

TEST_F(FpuEmu, FailedAccesses) {
  // The instruction fetch: SIGBUS, fault address left alone.
  regs.cp0_epc = 0x7FFFFFFC;
  EXPECT_EQ(SIGBUS, run());
  EXPECT_EQ((void *)0x5A5A, fault);
  // A data address beyond the limit: SIGBUS with the address; a faulting one: SIGSEGV.
  regs.cp0_epc = kCode;
  regs.regs[5] = 0x80000000;
  code({lwc1(0, 5, 4)});
  EXPECT_EQ(SIGBUS, run());
  EXPECT_EQ((void *)0x80000004ul, fault);
  regs.regs[5] = kData;
  fixture::user_bad = (const void *)(unsigned long)(kData + 8);
  fixture::user_bad_len = 4;
  code({ldc1(0, 5, 4)});
  fpr()[0] = 0x77;
  EXPECT_EQ(SIGSEGV, run());
  EXPECT_EQ((void *)(unsigned long)(kData + 4), fault);
  EXPECT_EQ(0x77ull, fpr()[0]);
  EXPECT_EQ(3u, fpuemustats.errors);
  EXPECT_EQ(kCode, regs.cp0_epc);
}

// Release 6 (a faked isa_bits): CMP.condn writes all ones or zero to fd; the negated forms exist
// only for conditions 1 to 3, the others are refused with a message; C.cond is gone.
TEST_F(FpuEmu, Release6Compares) {
  cpu_data[0].isa_bits = MIPS_CPU_ISA_M32R6;
  fpr()[2] = kOne;
  fpr()[4] = kOne;
  fpr()[6] = 0x5555555555555555ull;
  code({fpop(W, 6, 2, 4, 2), fpop(W, 7, 2, 4, 16 + 2)});  // CMP.EQ.S $f6, CMP.NE.S $f7
  EXPECT_EQ(0, run());
  EXPECT_EQ(0x00000000FFFFFFFFull, fpr()[6]);
  regs.cp0_epc = kCode;
  code({fpop(W, 6, 2, 4, 16 + 4)});
  EXPECT_EQ(SIGILL, run());
  EXPECT_NE(std::string::npos, fixture::log().find("Reserved MIPS R6 CMP.condn.S operation\n"));
  regs.cp0_epc = kCode;
  code({c_cond(S, 2, 0, 2, 4)});
  EXPECT_EQ(SIGILL, run());
}

TEST_F(FpuEmu, HardwareFpuEmulatesOneInstruction) {
  regs.regs[8] = 5;
  code({mtc1(8, 0), mtc1(8, 2)});
  EXPECT_EQ(0, run(1));
  EXPECT_EQ(kCode + 4, regs.cp0_epc);
  EXPECT_EQ(0u, (u32)fpr()[2]);
}

}  // namespace
