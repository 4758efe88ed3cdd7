// Thread state that user programs see: the thread pointer set by set_thread_area and read back
// with RDHWR 29, and the FP context a task gets at its first FP instruction on the FPU-less core.
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>

#include "user_mode.h"

using namespace ktest_user;

// set_thread_area(0x12345678), then RDHWR 29: t1 = its v0, t2 = its a3, t3 = the value read.
extern "C" const u32 snip_tls[], snip_tls_end[];
// The first FP instruction (mfc1 t0, $f0, as a word: the kernel builds soft-float).
extern "C" const u32 snip_cop1[], snip_cop1_end[];
__asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n\t.set mips32r2\n"
        "snip_tls:\n"
        "\tli $2, 4283\n\tlui $4, 0x1234\n\tori $4, $4, 0x5678\n\tsyscall\n"
        "\tmove $9, $2\n\tmove $10, $7\n\trdhwr $3, $29\n\tmove $11, $3\n"
        "\tli $2, 0x7E57\n\tsyscall\n"
        "snip_tls_end:\n"
        "snip_cop1:\n"
        "\t.word 0x44080000\n\tli $2, 0x7E57\n\tsyscall\n"
        "snip_cop1_end:\n"
        "\t.set pop\n\t.popsection\n");

namespace {
struct task_struct user_task;
}  // namespace

KTEST_LATE(user_thread, rdhwr_29_reads_the_thread_area) {
  memset(&user_task, 0, sizeof(user_task));
  user_program p = snippet{snip_tls, snip_tls_end}.program();
  p.real_syscalls = true;
  p.task = &user_task;
  p.tls = 0x0BAD0BADu;
  user_result r = run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[9]);
  KEXPECT_EQ(0u, r.regs[10]);
  KEXPECT_EQ(0x12345678u, r.regs[11]);
}

// The first COP1 instruction gives the task its FP context (flag 0x2000, every register both
// halves 0x7FF80000) and passes the instruction to the emulator, which reads it (MFC1 t0, $f0); a
// second one finds the context and leaves the registers alone.
KTEST_LATE(user_thread, first_cop1_instruction_gets_an_fp_context) {
  memset(&user_task, 0, sizeof(user_task));
  user_program p = snippet{snip_cop1, snip_cop1_end}.program();
  p.real_syscalls = true;
  p.task = &user_task;
  user_result r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0, r.signals);
  KEXPECT_EQ(0x7FF80000u, r.regs[8]);
  KEXPECT_EQ(0x2000u, user_task.flags & 0x2000u);
  int fresh = 0;
  for (u64 f : user_task.thread.fpu.fpr) fresh += f == 0x7FF800007FF80000ull;
  KEXPECT_EQ((int)(sizeof(user_task.thread.fpu.fpr) / sizeof(u64)), fresh);

  user_task.thread.fpu.fpr[0] = 0x1234;
  r = run_user(p);
  KEXPECT_EQ(0, r.signals);
  KEXPECT_EQ(0x1234u, r.regs[8]);
  KEXPECT_EQ(0x1234ull, user_task.thread.fpu.fpr[0]);
}
