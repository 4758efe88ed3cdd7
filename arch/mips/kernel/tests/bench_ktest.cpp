// Benchmarks ("ktest=bench_kernel", make bench): costs of the kernel's hot paths in emulated
// instructions, each averaged over many runs in one boot. Count runs at half the instruction
// rate, and every measured stretch keeps CPU 0 busy (no WAIT), so two instructions per Count step.
// Each figure takes an empty loop of the same shape as its baseline where one exists.
#include <asm/mipsregs.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/uaccess.h>

#include "user_mode.h"

using namespace ktest_user;


namespace {

constexpr u32 kRuns = 1000;

u32 insns_since(u32 count0) { return (read_c0_count() - count0) * 2; }

extern "C" const u32 bsnip_sys[], bsnip_sys_end[], bsnip_nop[], bsnip_nop_end[];
// 1000 calls of an unimplemented row (the shortest real path through the entry and table), and
// the same loop without the call. The count lives in s0: a call may change the temporaries.
__asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.align 2\n\t.set push\n\t.set noreorder\n"
        "bsnip_sys:\n\tli $16, 1000\n1:\tli $2, 4017\n\tsyscall\n\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n"
        "\tli $2, 0x7E57\n\tsyscall\nbsnip_sys_end:\n"
        "bsnip_nop:\n\tli $16, 1000\n1:\tli $2, 4017\n\tnop\n\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n"
        "\tli $2, 0x7E57\n\tsyscall\nbsnip_nop_end:\n"
        "\t.set pop\n\t.popsection\n");

struct task_struct bench_task;

u32 user_loop(const u32 *start, const u32 *end) {
  return syscall_snippet_instructions(snippet{start, end}, &bench_task);
}

}  // namespace

KTEST_ALONE(bench_kernel, system_call_round_trip) {
  u32 base = user_loop(bsnip_nop, bsnip_nop_end);
  u32 calls = user_loop(bsnip_sys, bsnip_sys_end);
  KASSERT_TRUE(base && calls > base);
  printk("ktest: bench system call round trip %u instructions per call\n", (calls - base) / kRuns);
}

namespace {

struct pingpong {
  struct completion go[2];
  struct completion done;
  int finished;
};

template <int Me>
int pinger(void *arg) {
  auto *p = static_cast<pingpong *>(arg);
  for (u32 i = 0; i < kRuns; i++) {
    if (Me == 0) {
      complete(&p->go[1]);
      wait_for_completion(&p->go[0]);
    } else {
      wait_for_completion(&p->go[1]);
      complete(&p->go[0]);
    }
  }
  if (__atomic_add_fetch(&p->finished, 1, __ATOMIC_SEQ_CST) == 2) complete(&p->done);
  ktest_park();
}

}  // namespace

// Two threads on CPU 0 hand over through completions: two switches per round, each with its
// completion's wake-up.
KTEST_ALONE(bench_kernel, context_switch) {
  static pingpong p;
  init_completion(&p.go[0]);
  init_completion(&p.go[1]);
  init_completion(&p.done);
  p.finished = 0;
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));  // children are forked on this CPU
  u32 c0 = read_c0_count();
  KASSERT_TRUE(kernel_thread(pinger<0>, &p, 0) > 0);
  KASSERT_TRUE(kernel_thread(pinger<1>, &p, 0) > 0);
  wait_for_completion(&p.done);
  u32 n = insns_since(c0);
  (void)set_cpus_allowed_ptr(current, &saved);
  printk("ktest: bench context switch %u instructions per switch (completion hand-over included)\n",
         n / (2 * kRuns));
}

namespace {

// UART 1's transmit-empty interrupt, line 63, raised by enabling it.
constexpr u32 kIer = TLMD_UART1 + 4;
volatile u32 served;
irqreturn_t lower_line(int, void *) {
  tlmd_reg_write_sync(kIer, 0);
  served = served + 1;
  return IRQ_HANDLED;
}
int dev;

void nothing(void *) {}

}  // namespace

// An L1 line raised with interrupts on, to its handler and back.
KTEST_ALONE(bench_kernel, l1_line_to_handler) {
  KASSERT_EQ(0, request_irq(63, lower_line, 0, "bench63", &dev));
  served = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    tlmd_reg_write_sync(kIer, 2);
    while (served != i + 1) {
    }
  }
  u32 n = insns_since(c0);
  (void)free_irq(63, &dev);
  printk("ktest: bench L1 line to handler %u instructions per interrupt\n", n / kRuns);
}

// A waited cross-call to CPU 1 (which idles in WAIT): CPU 0's instructions from the call to its
// return.
KTEST_ALONE(bench_kernel, ipi_round_trip) {
  KASSERT_TRUE(cpu_online(1));
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) KASSERT_EQ(0, smp_call_function_single(1, nothing, nullptr, 1));
  printk("ktest: bench IPI round trip %u instructions per call\n", insns_since(c0) / kRuns);
}

// A kernel access to an unmapped user address, fixed up (refill, page fault, fix-up table), against
// the same copy from a mapped kernel word.
KTEST_ALONE(bench_kernel, fixed_up_kernel_fault) {
  u32 word = 0, src = 1;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) (void)copy_from_user(&word, &src, 4);
  u32 base = insns_since(c0);
  c0 = read_c0_count();
  unsigned long left = 0;
  for (u32 i = 0; i < kRuns; i++) left += copy_from_user(&word, (const void *)0x00500000ul, 4);
  u32 faults = insns_since(c0);
  KEXPECT_EQ((unsigned long)4 * kRuns, left);
  printk("ktest: bench fixed-up kernel fault %u instructions per fault\n", (faults - base) / kRuns);
}
