// Benchmark of the FPU emulator ("ktest=bench_fpu", make bench), in emulated instructions: a
// DAXPY loop over 1,000 doubles in user mode, against the same loop with its FP instructions
// replaced by NOPs. Count runs at half the instruction rate and CPU 0 stays busy, so two
// instructions per Count step. (The library's own operations: bench_ieee754.)
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "user_mode.h"

using namespace ktest_user;

namespace {

u32 insns_since(u32 count0) { return (read_c0_count() - count0) * 2; }

}  // namespace

// y[i] = a * x[i] + y[i] over 250 doubles (x at USER_DATA, y 2,000 bytes on), four passes: 1,000
// elements, 5 FP instructions each, one trap per element (the run ends at the addiu). The
// set-up fills x[i] = i and a = 2.5 in both variants.
extern "C" const u32 bsnip_daxpy[], bsnip_daxpy_end[], bsnip_daxpy_nop[], bsnip_daxpy_nop_end[];
#define DAXPY_SETUP                                                                            \
  "\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\taddiu $6, $5, 2000\n\tmove $7, $0\n"                \
  "1:\tmtc1 $7, $f6\n\tcvt.d.w $f6, $f6\n\tsdc1 $f6, 0($5)\n\taddiu $7, $7, 1\n"              \
  "\taddiu $5, $5, 8\n\tbne $5, $6, 1b\n\tnop\n"                                               \
  "\tlui $8, 0x4004\n\tmtc1 $0, $f0\n\tmthc1 $8, $f0\n\tli $16, 4\n"
#define DAXPY_PASS(a, b, c, d, e)                                                              \
  "2:\tlui $5, 0x40\n\tori $5, $5, 0x1000\n"                                                   \
  "3:\t" a "\n\t" b "\n\t" c "\n\t" d "\n\t" e "\n"                                            \
  "\taddiu $5, $5, 8\n\tbne $5, $6, 3b\n\tnop\n"                                               \
  "\taddiu $16, $16, -1\n\tbnez $16, 2b\n\tnop\n\tsyscall\n"
__asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n\t.set hardfloat\n"
        "\t.set mips32r2\n"
        "bsnip_daxpy:\n" DAXPY_SETUP
        DAXPY_PASS("ldc1 $f2, 0($5)", "ldc1 $f4, 2000($5)", "mul.d $f2, $f2, $f0", "add.d $f4, $f4, $f2",
                   "sdc1 $f4, 2000($5)")
        "bsnip_daxpy_end:\n"
        "bsnip_daxpy_nop:\n" DAXPY_SETUP DAXPY_PASS("nop", "nop", "nop", "nop", "nop")
        "bsnip_daxpy_nop_end:\n"
        "\t.set pop\n\t.popsection\n");

namespace {

constexpr u32 kElements = 1000, kFpPerElement = 5;

struct task_struct daxpy_task;

u32 daxpy(const u32 *start, const u32 *end, bool *ok) {
  memset(&daxpy_task, 0, sizeof(daxpy_task));
  daxpy_task.flags = TF_USED_MATH;
  user_program p = snippet{start, end}.program();
  p.task = &daxpy_task;
  u32 c0 = read_c0_count();
  user_result r = run_user(p);
  u32 n = insns_since(c0);
  *ok = r.by_syscall && r.signals == 0;
  return n;
}

}  // namespace

KTEST_ALONE(bench_fpu, daxpy) {
  bool ok_base, ok_fp;
  u32 base = daxpy(bsnip_daxpy_nop, bsnip_daxpy_nop_end, &ok_base);
  struct mips_fpu_emulator_stats before = *this_cpu_ptr(&fpuemustats);
  u32 fp = daxpy(bsnip_daxpy, bsnip_daxpy_end, &ok_fp);
  u32 emulated = this_cpu_ptr(&fpuemustats)->emulated - before.emulated;
  KASSERT_TRUE(ok_base && ok_fp && fp > base);
  // The last y: 4 passes of 2.5 * 249 added to 0.
  KEXPECT_EQ(0x40A3740000000000ull, daxpy_task.thread.fpu.fpr[4]);  // 2490.0
  // Every element's five FP instructions and the addiu that ends its run, after the set-up's
  // 250 runs of three and its run of two (each with the integer word that ends it).
  KEXPECT_EQ(kElements * (kFpPerElement + 1), emulated - 250 * 4 - 3);
  u32 cost = fp - base;
  printk("ktest: bench fpu daxpy %u instructions per FP instruction, %u per trap\n",
         cost / (kElements * kFpPerElement), cost / kElements);
}
