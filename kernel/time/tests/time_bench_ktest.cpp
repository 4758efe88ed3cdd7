// Benchmarks ("ktest=bench_time", make bench): the clock-reading system calls from user mode, in
// emulated instructions per call, beside the round trip of an unimplemented row in the same run.
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>

#include "../../tests/support/user_mode.h"

using namespace ktest_user;

namespace {

constexpr u32 kRuns = 1000;

// 1000 calls of one row with a0 = `a0` (the clock id, or 0: no pointer) and a1 = the data page,
// counted in s0; the empty loop has the same shape without the call.
#define TBENCH_LOOP(name, nr, a0, call)                                                              \
  "tbench_" #name ":\n\tli $16, 1000\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n"                      \
  "1:\tli $2, " #nr "\n\tli $4, " #a0 "\n\t" call "\n\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n" \
  "\tli $2, 0x7E57\n\tsyscall\ntbench_" #name "_end:\n"
extern "C" const u32 tbench_none[], tbench_none_end[], tbench_ni[], tbench_ni_end[], tbench_gettime[],
    tbench_gettime_end[], tbench_time[], tbench_time_end[];
__asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n"
        TBENCH_LOOP(none, 4017, 1, "nop") TBENCH_LOOP(ni, 4017, 1, "syscall")
        TBENCH_LOOP(gettime, 4263, 1, "syscall") TBENCH_LOOP(time, 4013, 0, "syscall") "\t.set pop\n\t.popsection\n");

struct task_struct bench_task;

u32 user_loop(const u32 *start, const u32 *end) {
  return syscall_snippet_instructions(snippet{start, end}, &bench_task);
}

}  // namespace

KTEST_ALONE(bench_time, clock_calls) {
  u32 base = user_loop(tbench_none, tbench_none_end);
  u32 ni = user_loop(tbench_ni, tbench_ni_end);
  u32 gettime = user_loop(tbench_gettime, tbench_gettime_end);
  u32 time = user_loop(tbench_time, tbench_time_end);
  KASSERT_TRUE(base && ni > base && gettime > ni && time > ni);
  printk("ktest: bench empty system call %u instructions per call\n", (ni - base) / kRuns);
  printk("ktest: bench clock_gettime(CLOCK_MONOTONIC) system call %u instructions per call\n",
         (gettime - base) / kRuns);
  printk("ktest: bench time system call %u instructions per call\n", (time - base) / kRuns);
}
