// The identity, name and personality calls and task work, from user mode through the o32 table
// and the real return path.
#include <asm/thread_info_offsets.h>
#include <vorex/fs_struct.h>
#include <vorex/ktest.h>
#include <vorex/personality.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/task_work.h>

#include "support/user_mode.h"

using namespace ktest_user;

#define SNIPPET(name, body) USER_SNIPPET(syssnip, name, body)

// uname(USER_DATA): v0 to t1; then the words of "Vore", of "mips" (offset 260) and the bytes of
// the release's "4.8" (offsets 130, 132) to t2-t5.
SNIPPET(newuname,
        "\tli $2, 4122\n\tlui $4, 0x40\n\tori $4, $4, 0x1000\n\tsyscall\n\tmove $9, $2\n"
        "\tlw $10, 0($4)\n\tlw $11, 260($4)\n\tlbu $12, 130($4)\n\tlbu $13, 132($4)\n"
        "\tli $2, 0x7E57\n\tsyscall")
// getpid, then personality(0xffffffff) and personality(a0): results to s1, s2, s3 (a system
// call keeps only the saved registers).
SNIPPET(pid_and_personality,
        "\tmove $16, $4\n\tli $2, 4020\n\tsyscall\n\tmove $17, $2\n"
        "\tli $2, 4136\n\tli $4, -1\n\tsyscall\n\tmove $18, $2\n"
        "\tli $2, 4136\n\tmove $4, $16\n\tsyscall\n\tmove $19, $2\n"
        "\tli $2, 0x7E57\n\tsyscall")
// getcpu(USER_DATA, USER_DATA + 4, 0): v0 to t1, the two words to t2, t3.
SNIPPET(getcpu,
        "\tli $2, 4312\n\tlui $4, 0x40\n\tori $4, $4, 0x1000\n\taddiu $5, $4, 4\n\tmove $6, $0\n"
        "\tli $10, 0x55\n\tsw $10, 0($4)\n\tsw $10, 4($4)\n"
        "\tsyscall\n\tmove $9, $2\n\tlw $10, 0($4)\n\tlw $11, 4($4)\n"
        "\tli $2, 0x7E57\n\tsyscall")
// getpid, then the exit call with t1 = 1 once back in user mode.
SNIPPET(one_call, "\tli $2, 4020\n\tsyscall\n\tli $9, 1\n\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(sys_calls, uname_from_user_mode) {
  user_result r = run_user([] {
    user_program p = newuname.program();
    p.real_syscalls = true;
    return p;
  }());
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[9]);
  KEXPECT_EQ(0x65726f56u, r.regs[10]);  // "Vore"
  KEXPECT_EQ(0x7370696du, r.regs[11]);  // "mips"
  KEXPECT_EQ((u32)'4', r.regs[12]);
  KEXPECT_EQ((u32)'8', r.regs[13]);

  // Under UNAME26 the release reads 2.6.68.
  unsigned int saved = current->personality;
  current->personality = UNAME26;
  user_program p = newuname.program();
  p.real_syscalls = true;
  r = run_user(p);
  current->personality = saved;
  KEXPECT_EQ((u32)'2', r.regs[12]);
  KEXPECT_EQ((u32)'6', r.regs[13]);
}

KTEST_LATE(sys_calls, pid_personality_and_cpu) {
  unsigned int saved = current->personality;
  user_program p = pid_and_personality.program();
  p.real_syscalls = true;
  p.a0 = 0x0400000;
  user_result r = run_user(p);
  unsigned int after = current->personality;
  current->personality = saved;
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ((u32)current->tgid, r.regs[17]);
  KEXPECT_EQ(saved, r.regs[18]);  // the query returns the word and changes nothing
  KEXPECT_EQ(saved, r.regs[19]);
  KEXPECT_EQ(0x0400000u, after);

  p = getcpu.program();
  p.real_syscalls = true;
  r = run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[9]);
  KEXPECT_TRUE(r.regs[10] == 0 || r.regs[10] == 1);
  KEXPECT_EQ(0u, r.regs[11]);
}

namespace {
int work_runs;
u32 work_flags_seen;
void count_work(struct rcu_head *) {
  work_runs++;
  work_flags_seen = *current_thread_info_word(TI_FLAGS);
}
}  // namespace

// A notify-resume on the way out of a system call runs the task's queued work before the
// program's next instruction; without the flag the work waits.
KTEST_LATE(sys_calls, task_work_on_return_to_user) {
  static struct rcu_head work;
  init_task_work(&work, count_work);
  KASSERT_EQ(0, task_work_add(current, &work, false));
  work_runs = 0;
  user_program p = one_call.program();
  p.real_syscalls = true;
  user_result r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0, work_runs);

  p.ti_flags = 1u << TIF_NOTIFY_RESUME;
  r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(1u, r.regs[9]);
  KEXPECT_EQ(1, work_runs);
  KEXPECT_EQ(0u, work_flags_seen & (1u << TIF_NOTIFY_RESUME));  // cleared before the run
  KEXPECT_TRUE(current->task_works == nullptr);
  current->task_works = nullptr;
}

// Benchmark ("ktest=bench_sys", make bench): getrusage(RUSAGE_SELF) from user mode, in emulated
// instructions per call beyond an unimplemented row's round trip (the same loop). Count runs at
// half the instruction rate while the CPU is busy.
SNIPPET(bench_getrusage,
        "\tli $16, 1000\n1:\tli $2, 4077\n\tmove $4, $0\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tsyscall\n"
        "\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tli $2, 0x7E57\n\tsyscall")
SNIPPET(bench_empty_call,
        "\tli $16, 1000\n1:\tli $2, 4017\n\tmove $4, $0\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tsyscall\n"
        "\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tli $2, 0x7E57\n\tsyscall")

namespace {
u32 bench_loop(const snippet &s) {
  user_program p = s.program();
  p.real_syscalls = true;
  p.sp = USER_DATA + 4096 - 32;
  return user_instructions(p);
}
}  // namespace

KTEST_ALONE(bench_sys, getrusage) {
  u32 base = bench_loop(bench_empty_call);
  u32 calls = bench_loop(bench_getrusage);
  KASSERT_TRUE(base && calls > base);
  printk("ktest: bench getrusage %u instructions per call beyond an empty call\n", (calls - base) / 1000);
}
