// Floating-point user code on the FPU-less core: every FP instruction traps (coprocessor 1
// unusable), and the emulator performs it on the task's saved context. User snippets, assembled
// by GNU as, run through the kernel's real exception entry and return (late stage).
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/processor.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>

#include "user_mode.h"

using namespace ktest_user;

// A snippet `name` ends with its label name_end; a label name_mark inside it marks the
// instruction a case looks at.
#define FP_SNIPPET(name, body)                                                                    \
  extern "C" const u32 fsnip_##name[], fsnip_##name##_end[], fsnip_##name##_mark[];              \
  __asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.set push\n\t.set noreorder\n"              \
          "\t.set noat\n\t.set hardfloat\n\t.set mips32r2\n\t.align 2\nfsnip_" #name ":\n" body    \
          "\nfsnip_" #name "_end:\n\t.set pop\n\t.popsection\n");                                 \
  static const snippet name = {fsnip_##name, fsnip_##name##_end};                                 \
  [[maybe_unused]] static u32 name##_mark() { return USER_CODE + 4 * (u32)(fsnip_##name##_mark - fsnip_##name); }

// $5 = USER_DATA
#define DATA_BASE "\tlui $5, 0x40\n\tori $5, $5, 0x1000\n"

// 1 + 1 = 2, a NOP, 2 + 1 = 3; the trap's run ends at the syscall.
FP_SNIPPET(adds, "\tlui $8, 0x3f80\n\tmtc1 $8, $f2\n\tadd.s $f0, $f2, $f2\n\tnop\n"
                 "\tadd.s $f4, $f0, $f2\nfsnip_adds_mark:\n\tsyscall")
// 1 + 1e-8 (inexact), then MOV.S and a read of the FCSR.
FP_SNIPPET(inexact, "\tlui $8, 0x3f80\n\tlui $9, 0x322b\n\tori $9, $9, 0xcc77\n\tmtc1 $8, $f2\n"
                    "\tmtc1 $9, $f4\nfsnip_inexact_mark:\n\tadd.s $f6, $f2, $f4\n\tmov.s $f8, $f6\n"
                    "\tcfc1 $10, $31\n\tsyscall")
// Loads into the odd half, a doubleword load into slot 2 (ldc1 $f3, 8($5), as a word: the
// assembler wants an even register), and 0x400921FB54442D18 through the
// GPR pair and back (MTC1/MTHC1, MFC1/MFHC1).
FP_SNIPPET(moves, DATA_BASE "\tlui $8, 0xaaaa\n\tori $8, $8, 0xaaaa\n\tsw $8, 0($5)\n"
                  "\tlui $8, 0x5444\n\tori $8, $8, 0x2d18\n\tlui $9, 0x4009\n\tori $9, $9, 0x21fb\n"
                  "\tsw $8, 8($5)\n\tsw $9, 12($5)\n"
                  "\tlwc1 $f1, 0($5)\n\t.word 0xd4a30008\n\tmtc1 $8, $f10\n\tmthc1 $9, $f10\n"
                  "\tmfc1 $10, $f10\n\tmfhc1 $11, $f10\n\tswc1 $f1, 16($5)\n\tlw $12, 16($5)\n"
                  "fsnip_moves_mark:\n\tsyscall")
// FIR, the FCSR written and read back, FS through FENR.
FP_SNIPPET(control, "\tcfc1 $2, $0\n\tlui $8, 0x0100\n\tori $8, $8, 0x0f83\n\tctc1 $8, $31\n"
                    "\tcfc1 $3, $31\n\tctc1 $0, $31\n\tli $9, 4\n\tctc1 $9, $28\n\tcfc1 $4, $31\n"
                    "fsnip_control_mark:\n\tsyscall")
// A cause bit written together with its enable (divide by zero).
FP_SNIPPET(ctc1_trap, "\tli $8, 0x8400\nfsnip_ctc1_trap_mark:\n\tctc1 $8, $31\n\tsyscall")
// BC1T taken (0 == 0) with an LWC1 in its slot: the addiu is jumped over.
FP_SNIPPET(bc1t_load, DATA_BASE "\tli $8, 0x600d\n\tsw $8, 0($5)\n\tc.eq.s $f0, $f0\n\tbc1t 1f\n"
                      "\tlwc1 $f2, 0($5)\n\taddiu $12, $0, 1\n1:\nfsnip_bc1t_load_mark:\n\tsyscall")
// BC1FL not taken: its slot is skipped. BC1F not taken: its slot runs (natively).
FP_SNIPPET(bc1fl, "\tc.eq.s $f0, $f0\n\tbc1fl 1f\n\taddiu $12, $0, 1\n\taddiu $13, $0, 1\n1:\n"
                  "fsnip_bc1fl_mark:\n\tsyscall")
FP_SNIPPET(bc1f, "\tc.eq.s $f0, $f0\n\tbc1f 1f\n\taddiu $12, $0, 1\n\taddiu $13, $0, 1\n1:\n"
                 "fsnip_bc1f_mark:\n\tsyscall")
// BC1T taken with an integer instruction in its slot, run without an address space.
FP_SNIPPET(bc1t_int, "\tc.eq.s $f0, $f0\nfsnip_bc1t_int_mark:\n\tbc1t 1f\n\taddiu $12, $0, 1\n1:\n\tsyscall")
// Refused: first in a run, and after an emulated MTC1.
FP_SNIPPET(beq_bc1f, "fsnip_beq_bc1f_mark:\n\tbeq $0, $0, 1f\n\tbc1f 1f\n1:\n\tsyscall")
FP_SNIPPET(madd, "fsnip_madd_mark:\n\tmadd.d $f0, $f2, $f4, $f6\n\tsyscall")
FP_SNIPPET(dmtc1, "fsnip_dmtc1_mark:\n\t.word 0x44a20000\n\tsyscall")  // dmtc1 $2, $f0
FP_SNIPPET(cvt_s_s, "fsnip_cvt_s_s_mark:\n\t.word 0x46001020\n\tsyscall")  // cvt.s.s $f0, $f2
FP_SNIPPET(cvt_l_d, "fsnip_cvt_l_d_mark:\n\tcvt.l.d $f0, $f2\n\tsyscall")
FP_SNIPPET(late_beq_bc1f, "\tmtc1 $0, $f0\nfsnip_late_beq_bc1f_mark:\n\tbeq $0, $0, 1f\n\tbc1f 1f\n1:\n\tsyscall")
FP_SNIPPET(late_madd, "\tmtc1 $0, $f0\nfsnip_late_madd_mark:\n\tmadd.d $f0, $f2, $f4, $f6\n\tsyscall")
FP_SNIPPET(late_dmtc1, "\tmtc1 $0, $f0\nfsnip_late_dmtc1_mark:\n\t.word 0x44a20000\n\tsyscall")
FP_SNIPPET(late_cvt_s_s, "\tmtc1 $0, $f0\nfsnip_late_cvt_s_s_mark:\n\t.word 0x46001020\n\tsyscall")
FP_SNIPPET(late_cvt_l_d, "\tmtc1 $0, $f0\nfsnip_late_cvt_l_d_mark:\n\tcvt.l.d $f0, $f2\n\tsyscall")
// C.SEQ.D of a quiet NaN (0x7FF0000000000001, legacy encoding) with invalid enabled, after
// C.EQ.S set condition code 0.
FP_SNIPPET(cseq_nan, "\tli $11, 0x800\n\tctc1 $11, $31\n\tc.eq.s $f0, $f0\n\tli $9, 1\n\tmtc1 $9, $f2\n"
                     "\tlui $8, 0x7ff0\n\tmthc1 $8, $f2\n\tlui $10, 0x3ff0\n\tmtc1 $0, $f4\n"
                     "\tmthc1 $10, $f4\nfsnip_cseq_nan_mark:\n\tc.seq.d $f2, $f4\n\tsyscall")
// 1.0 / 0.0 with the divide-by-zero enable.
FP_SNIPPET(div_zero, "\tlui $10, 0x3ff0\n\tmtc1 $0, $f4\n\tmthc1 $10, $f4\n\tmtc1 $0, $f6\n"
                     "\tmthc1 $0, $f6\n\tli $11, 0x400\n\tctc1 $11, $31\n"
                     "fsnip_div_zero_mark:\n\tdiv.d $f8, $f4, $f6\n\tsyscall")

namespace {

struct task_struct fp_task;

// The snippet as the FP-using task `fp_task`, whose context starts zeroed and already in use
// (so the first trap does not replace it with the fresh-context pattern).
user_result run_fp(const snippet &s, u32 fcsr = 0, void (*prepare)(struct mips_fpu_struct *) = nullptr) {
  memset(&fp_task, 0, sizeof(fp_task));
  fp_task.flags = TF_USED_MATH;
  fp_task.thread.fpu.fcsr = fcsr;
  if (prepare) prepare(&fp_task.thread.fpu);
  user_program p = s.program();
  p.task = &fp_task;
  return run_user(p);
}

struct mips_fpu_emulator_stats stats_now() { return *this_cpu_ptr(&fpuemustats); }

u32 lo(u64 v) { return (u32)v; }

}  // namespace

KTEST_LATE(fpu_emu, a_run_steps_over_nops) {
  struct mips_fpu_emulator_stats before = stats_now();
  user_result r = run_fp(adds);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0, r.signals);
  KEXPECT_EQ(adds_mark(), r.epc);
  KEXPECT_EQ(0x40400000u, lo(fp_task.thread.fpu.fpr[4]));
  // MTC1, two ADD.S and the syscall that ends the run; the NOP is not counted.
  KEXPECT_EQ(4u, stats_now().emulated - before.emulated);
  KEXPECT_EQ(2u, stats_now().cp1ops - before.cp1ops);
}

KTEST_LATE(fpu_emu, inexact_with_and_without_its_trap) {
  struct mips_fpu_emulator_stats before = stats_now();
  user_result r = run_fp(inexact);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0x3F800000u, lo(fp_task.thread.fpu.fpr[6]));
  KEXPECT_EQ(FPU_CSR_INE_X | FPU_CSR_INE_S, r.regs[10]);  // MOV.S reported it again
  KEXPECT_EQ(2u, stats_now().ieee754_inexact - before.ieee754_inexact);

  r = run_fp(inexact, FPU_CSR_INE_E, [](struct mips_fpu_struct *c) { c->fpr[6] = 0x1234; });
  KASSERT_TRUE(!r.by_syscall);
  KEXPECT_EQ(1, r.signals);
  KEXPECT_EQ(SIGFPE, r.last.si_signo);
  KEXPECT_EQ(FPE_FLTRES, r.last.si_code);
  KEXPECT_EQ(inexact_mark(), (u32)(unsigned long)r.last.si_addr);
  KEXPECT_EQ(inexact_mark(), r.epc);
  KEXPECT_EQ(0x1234ull, fp_task.thread.fpu.fpr[6]);
  KEXPECT_EQ(FPU_CSR_INE_E | FPU_CSR_INE_S, fp_task.thread.fpu.fcsr);  // the cause is cleared
}

KTEST_LATE(fpu_emu, loads_stores_and_moves) {
  user_result r = run_fp(moves, 0, [](struct mips_fpu_struct *c) { c->fpr[0] = 0x1111111122222222ull; });
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0, r.signals);
  KEXPECT_EQ(0xAAAAAAAA22222222ull, fp_task.thread.fpu.fpr[0]);  // LWC1 $f1: slot 0's high half
  KEXPECT_EQ(0x400921FB54442D18ull, fp_task.thread.fpu.fpr[2]);  // LDC1 $f3: slot 2
  KEXPECT_EQ(0x400921FB54442D18ull, fp_task.thread.fpu.fpr[10]);
  KEXPECT_EQ(0x54442D18u, r.regs[10]);
  KEXPECT_EQ(0x400921FBu, r.regs[11]);
  KEXPECT_EQ(0xAAAAAAAAu, r.regs[12]);
}

KTEST_LATE(fpu_emu, control_registers) {
  const u32 ro = boot_cpu_data.fcsr_ro_mask;
  user_result r = run_fp(control);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(boot_cpu_data.fir, r.regs[2]);
  KEXPECT_EQ(0x01000F83u & ~ro, r.regs[3]);
  KEXPECT_EQ(FPU_CSR_FS, r.regs[4]);

  r = run_fp(ctc1_trap);
  KASSERT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGFPE, r.last.si_signo);
  KEXPECT_EQ(FPE_FLTDIV, r.last.si_code);
  KEXPECT_EQ(ctc1_trap_mark(), r.epc);
  KEXPECT_EQ(FPU_CSR_DIV_E & ~ro, fp_task.thread.fpu.fcsr & FPU_CSR_ALL_E);
}

KTEST_LATE(fpu_emu, fp_branches) {
  user_result r = run_fp(bc1t_load);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(bc1t_load_mark(), r.epc);
  KEXPECT_EQ(0u, r.regs[12]);
  KEXPECT_EQ(0x600Du, lo(fp_task.thread.fpu.fpr[2]));

  r = run_fp(bc1fl);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[12]);
  KEXPECT_EQ(1u, r.regs[13]);
  r = run_fp(bc1f);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(1u, r.regs[12]);
  KEXPECT_EQ(1u, r.regs[13]);

  // The addiu needs a delay-slot frame, and the run has no address space to hold one: SIGBUS
  // with EPC back on the branch (frames themselves are tested in dsemul_ktest).
  r = run_fp(bc1t_int);
  KASSERT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGBUS, r.last.si_signo);
  KEXPECT_EQ(bc1t_int_mark(), r.epc);
}

// Refused words give SIGILL at their own address, whether they start a run or end one (then the
// CPU runs them, and their own trap refuses them).
KTEST_LATE(fpu_emu, refused_instructions) {
  static const struct {
    const char *what;
    const snippet *s;
    u32 (*mark)();
    bool late;  // an emulated MTC1 $0, $f0 comes first
  } cases[] = {
      {"bc1f in the slot of a beq", &beq_bc1f, beq_bc1f_mark, false},
      {"madd.d", &madd, madd_mark, false},
      {"dmtc1", &dmtc1, dmtc1_mark, false},
      {"cvt.s.s", &cvt_s_s, cvt_s_s_mark, false},
      {"cvt.l.d", &cvt_l_d, cvt_l_d_mark, false},
      {"bc1f in the slot of a beq, after mtc1", &late_beq_bc1f, late_beq_bc1f_mark, true},
      {"madd.d after mtc1", &late_madd, late_madd_mark, true},
      {"dmtc1 after mtc1", &late_dmtc1, late_dmtc1_mark, true},
      {"cvt.s.s after mtc1", &late_cvt_s_s, late_cvt_s_s_mark, true},
      {"cvt.l.d after mtc1", &late_cvt_l_d, late_cvt_l_d_mark, true},
  };
  for (const auto &c : cases) {
    user_result r = run_fp(*c.s, 0, [](struct mips_fpu_struct *f) { f->fpr[0] = 0x77; });
    if (r.by_syscall || r.signals != 1 || r.last.si_signo != SIGILL || r.epc != c.mark()) {
      ktest_fail(ctx, __FILE__, __LINE__, c.what, r.epc, c.mark(), true);
      continue;
    }
    KEXPECT_EQ(c.late ? 0ull : 0x77ull, fp_task.thread.fpu.fpr[0]);
  }
}

KTEST_LATE(fpu_emu, enabled_exceptions) {
  user_result r = run_fp(cseq_nan);
  KASSERT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGFPE, r.last.si_signo);
  KEXPECT_EQ(FPE_FLTINV, r.last.si_code);
  KEXPECT_EQ(cseq_nan_mark(), r.epc);
  KEXPECT_EQ(FPU_CSR_COND, fp_task.thread.fpu.fcsr & FPU_CSR_COND);  // condition code unchanged

  r = run_fp(div_zero, 0, [](struct mips_fpu_struct *c) { c->fpr[8] = 0x1234; });
  KASSERT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGFPE, r.last.si_signo);
  KEXPECT_EQ(FPE_FLTDIV, r.last.si_code);
  KEXPECT_EQ(div_zero_mark(), (u32)(unsigned long)r.last.si_addr);
  KEXPECT_EQ(0x1234ull, fp_task.thread.fpu.fpr[8]);
}

// One trap per run of FP code. The board model counts the CpU exceptions of a boot that runs
// only this suite (its --stats line): 1 for the straight run, 5 for the loop (one per taken
// backward branch, and the run that leaves it), 6 in all.
FP_SNIPPET(straight, "\tlui $8, 0x3f80\n\tmtc1 $8, $f2\n\tmtc1 $8, $f4\n"
                     "\t.rept 49\n\tadd.s $f0, $f2, $f4\n\tmul.s $f6, $f0, $f2\n\t.endr\n"
                     "fsnip_straight_mark:\n\tsyscall")
// f0 += 1 while f0 < 5: the first trap covers the set-up and the first pass.
FP_SNIPPET(loop, "\tlui $9, 0x3f80\n\tlui $10, 0x40a0\n\tmtc1 $9, $f2\n\tmtc1 $10, $f4\n"
                 "1:\tadd.s $f0, $f0, $f2\n\tc.lt.s $f0, $f4\n\tbc1t 1b\n\tnop\n"
                 "fsnip_loop_mark:\n\tsyscall")

KTEST_LATE(fpu_emu_traps, one_trap_per_run) {
  struct mips_fpu_emulator_stats before = stats_now();
  user_result r = run_fp(straight);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0x40000000u, lo(fp_task.thread.fpu.fpr[6]));  // (1 + 1) * 1
  // 100 FP instructions and the syscall that ends the run.
  KEXPECT_EQ(101u, stats_now().emulated - before.emulated);

  r = run_fp(loop);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(loop_mark(), r.epc);
  KEXPECT_EQ(0x40A00000u, lo(fp_task.thread.fpu.fpr[0]));  // 5.0
}
