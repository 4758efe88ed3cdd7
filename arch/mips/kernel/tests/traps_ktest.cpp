// Exception entry, trap handlers, return paths, the wait rollback and the fix-up table on the
// board, after the boot has installed the real vectors (late stage).
#include <asm/cpu-info.h>
#include <asm/current.h>
#include <asm/extable.h>
#include <asm/idle.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info_offsets.h>
#include <asm/tlmd-timer.h>
#include <asm/traps.h>
#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/extable.h>
#include <vorex/jiffies.h>
#include <vorex/kdebug.h>
#include <vorex/kernel_stat.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/string.h>

#include "user_mode.h"

using namespace ktest_user;

// User snippets, assembled by GNU as; each runs from USER_CODE.
#define SNIPPET(name, body) USER_SNIPPET(snip, name, body)

SNIPPET(break7, "\tbreak 7")
SNIPPET(break6, "\tbreak 6")
SNIPPET(break12, "\tbreak 12")
SNIPPET(break3, "\tbreak 3")
SNIPPET(teqi, "\tteqi $0, 0")
SNIPPET(add_overflow, "\tlui $2, 0x7fff\n\tori $2, $2, 0xffff\n\tadd $3, $2, $2")
SNIPPET(rdhwr_tp, "\trdhwr $3, $29\n\tsyscall")
SNIPPET(rdhwr_count, "\trdhwr $3, $2\n\tsyscall")
SNIPPET(rdhwr_4, "\trdhwr $3, $4")
// RDHWR in delay slots: of a taken BEQ (the li is jumped over), and of a JALR to a0.
SNIPPET(rdhwr_in_beq, "\tbeq $0, $0, 1f\n\trdhwr $3, $29\n\tli $3, 0\n1:\tsyscall")
SNIPPET(rdhwr_in_jalr, "\tjalr $31, $4\n\trdhwr $3, $29\n\tli $3, 0\n\tsyscall")
SNIPPET(mfc0_status, "\tmfc0 $2, $12")
SNIPPET(unassigned, "\t.word 0x00000005")
SNIPPET(sync_then_exit, "\tsync\n\tli $2, 42\n\tsyscall")
SNIPPET(break3_then_exit, "\tbreak 3\n\tli $2, 7\n\tsyscall")
// Counts a0 down to 0 (three instructions a round), then exits.
SNIPPET(busy_loop, "1:\taddiu $4, $4, -1\n\tbnez $4, 1b\n\tnop\n\tsyscall")
// Calls the function copied to USER_CODE + 0x100, then exits.
SNIPPET(call_0x100, "\tjal 0x400100\n\tnop\n\tsyscall")

// Integer division as Debian's mipsel gcc compiles it (with its division-by-zero trap).
__attribute__((__noinline__, __section__(".text.ut_gcc_div"))) static int ut_gcc_div(int a, int b) { return a / b; }

namespace {

// A die notifier for the cases: records the frame and message of each event; stops user-mode
// traps (advancing EPC, as a debugger would) and kernel-mode breaks when asked to.
struct {
  bool stop_traps;
  struct pt_regs *regs;
  unsigned long event;
  char oops[48];
} seen;

int record_die(struct notifier_block *, unsigned long event, void *data) {
  struct die_args *args = (struct die_args *)data;
  seen.event = event;
  seen.regs = args->regs;
  if (event == DIE_OOPS) {
    strncpy(seen.oops, args->str, sizeof(seen.oops) - 1);
    return NOTIFY_DONE;
  }
  if (event == DIE_TRAP && seen.stop_traps) {
    args->regs->cp0_epc += 4;
    return NOTIFY_STOP;
  }
  return NOTIFY_DONE;
}
struct notifier_block record_die_nb = {record_die, nullptr, 0};

class die_recorder {
 public:
  explicit die_recorder(bool stop_traps) {
    memset(&seen, 0, sizeof(seen));
    seen.stop_traps = stop_traps;
    register_die_notifier(&record_die_nb);
  }
  ~die_recorder() { unregister_die_notifier(&record_die_nb); }
};

user_program with_gcc_div(int a, int b) {
  static u32 code[0x100 / 4 + 16];
  memset(code, 0, sizeof(code));
  memcpy(code, call_0x100.start, (call_0x100.end - call_0x100.start) * 4);
  memcpy(code + 0x100 / 4, (const void *)&ut_gcc_div, 16 * 4);
  return {code, (unsigned int)(sizeof(code) / 4), (u32)a, (u32)b};
}

}  // namespace

KTEST_LATE(trap_user, signals_of_traps) {
  static const struct {
    const char *what;
    const snippet *s;
    int sig, code;
    unsigned long addr;  // ~0: the faulting instruction (checked through the frame)
  } cases[] = {
      {"break 7", &break7, SIGFPE, FPE_INTDIV, USER_CODE},
      {"break 6", &break6, SIGFPE, FPE_INTOVF, USER_CODE},
      {"add overflow", &add_overflow, SIGFPE, FPE_INTOVF, USER_CODE + 8},
      {"break 12", &break12, SIGTRAP, SI_KERNEL, 0},
      {"break 3", &break3, SIGTRAP, TRAP_BRKPT, 0},
      {"teqi", &teqi, SIGTRAP, SI_KERNEL, 0},
      {"rdhwr $3,$4", &rdhwr_4, SIGILL, 0, ~0ul},
      {"mfc0 of Status", &mfc0_status, SIGILL, SI_KERNEL, ~0ul},
      {"unassigned opcode", &unassigned, SIGILL, 0, ~0ul},
  };
  for (const auto &c : cases) {
    user_result r = run_user(c.s->program());
    if (r.by_syscall || r.signals != 1 || r.last.si_signo != c.sig || r.last.si_code != c.code) {
      ktest_fail(ctx, __FILE__, __LINE__, c.what, r.last.si_signo * 100 + r.last.si_code,
                 c.sig * 100 + c.code, true);
      continue;
    }
    KEXPECT_EQ((long)c.sig, r.exit_code);
    if (c.addr == ~0ul)
      KEXPECT_EQ(USER_CODE, r.epc);  // EPC put back on the instruction
    else
      KEXPECT_EQ(c.addr, (unsigned long)r.last.si_addr);
  }
}

KTEST_LATE(trap_user, gcc_division_by_zero) {
  user_result ok = run_user(with_gcc_div(42, 5));
  KEXPECT_TRUE(ok.by_syscall);
  KEXPECT_EQ(8u, ok.regs[2]);
  user_result r = run_user(with_gcc_div(42, 0));
  KASSERT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGFPE, r.last.si_signo);
  KEXPECT_EQ(FPE_INTDIV, r.last.si_code);
  unsigned long addr = (unsigned long)r.last.si_addr;
  KEXPECT_TRUE(addr >= USER_CODE + 0x100 && addr < USER_CODE + 0x140);
  KEXPECT_EQ(addr, (unsigned long)r.epc);
}

KTEST_LATE(trap_user, rdhwr_and_sync) {
  // The thread pointer comes back in v1 without a frame, and the next instruction runs.
  user_program p = rdhwr_tp.program();
  p.tls = 0x7FFF1234;
  user_result r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0x7FFF1234u, r.regs[3]);
  KEXPECT_EQ(USER_CODE + 4, r.epc);
  KEXPECT_TRUE(!r.frame_built);

  u32 before = read_c0_count();
  r = run_user(rdhwr_count.program());
  u32 after = read_c0_count();
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_TRUE(r.regs[3] - before <= after - before);
  KEXPECT_TRUE(r.frame_built);  // served by do_ri

  r = run_user(sync_then_exit.program());
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(42u, r.regs[2]);
  KEXPECT_EQ(0, r.signals);
}

// An emulated instruction in a delay slot continues where the branch goes, its link written.
KTEST_LATE(trap_user, rdhwr_in_delay_slot) {
  user_program p = rdhwr_in_beq.program();
  p.tls = 0x7FFF5678;
  user_result r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0x7FFF5678u, r.regs[3]);
  KEXPECT_EQ(USER_CODE + 12, r.epc);
  KEXPECT_EQ(0, r.signals);

  p = rdhwr_in_jalr.program();
  p.tls = 0x7FFF9ABC;
  p.a0 = USER_CODE + 12;
  r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0x7FFF9ABCu, r.regs[3]);
  KEXPECT_EQ(USER_CODE + 8, r.regs[31]);
  KEXPECT_EQ(USER_CODE + 12, r.epc);
  KEXPECT_EQ(0, r.signals);
}

// The ticks that interrupt a user-mode loop are charged to the task as user time, not system
// time: 6 million instructions span about 60 ticks.
KTEST_LATE(trap_user, busy_loop_is_charged_user_ticks) {
  user_program p = busy_loop.program();
  p.a0 = 2000000;
  p.irqs_on = true;
  u64 utime = current->utime, stime = current->stime;
  user_result r = run_user(p);
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(0u, r.regs[4]);
  u64 user_ticks = current->utime - utime, system_ticks = current->stime - stime;
  KEXPECT_TRUE(user_ticks >= 20);
  KEXPECT_TRUE(system_ticks < user_ticks / 4);
}

KTEST_LATE(trap_user, notifier_stop_and_frame_position) {
  die_recorder rec(true);
  user_result r = run_user(break3_then_exit.program());
  KEXPECT_TRUE(r.by_syscall);
  KEXPECT_EQ(7u, r.regs[2]);
  KEXPECT_EQ(0, r.signals);
  KEXPECT_EQ((unsigned long)DIE_TRAP, seen.event);
  KEXPECT_EQ(r.frame_addr, (unsigned long)seen.regs);
}

namespace {

// What a trap handler sees of the running program: the CPU and task it reads, the hardware
// thread it really runs on, and whether interrupts taken right there (the handlers enable them)
// were served.
struct {
  int cpu, hw_cpu;
  struct task_struct *task;
  struct pt_regs *regs;
  bool irqs_served;
} in_trap;

int trap_looks_around(struct notifier_block *, unsigned long event, void *data) {
  if (event != DIE_TRAP) return NOTIFY_DONE;
  in_trap.cpu = smp_processor_id();
  in_trap.task = current;
  in_trap.hw_cpu = read_c0_ebase() & 0x3ff;
  in_trap.regs = ((struct die_args *)data)->regs;
  // Two ticks' worth of Count: the local tick comes in on top of this handler.
  unsigned int irqs = READ_ONCE(kstat_cpu(in_trap.hw_cpu).irqs_sum);
  u32 start = read_c0_count();
  while (read_c0_count() - start < 2 * mips_hpt_frequency / HZ) {
  }
  in_trap.irqs_served = READ_ONCE(kstat_cpu(in_trap.hw_cpu).irqs_sum) != irqs;
  in_trap.regs->cp0_epc += 4;
  return NOTIFY_STOP;
}
struct notifier_block trap_looks_around_nb = {trap_looks_around, nullptr, 0};

}  // namespace

// A program runs the same on either CPU: its exceptions take their frame from the kernel stack
// slot of the CPU it runs on, and the handlers, and the interrupts they let in, see that CPU and
// the task running the program.
KTEST_LATE(trap_user, trap_on_each_cpu_sees_its_cpu_and_task) {
  cpumask_t saved = current->cpus_allowed;
  const int home = smp_processor_id();
  register_die_notifier(&trap_looks_around_nb);
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_online(cpu)) continue;
    KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(cpu)));
    memset(&in_trap, 0, sizeof(in_trap));
    in_trap.cpu = -1;
    user_result r = run_user(break3_then_exit.program());
    KEXPECT_TRUE(r.by_syscall);
    KEXPECT_EQ(7u, r.regs[2]);
    KEXPECT_EQ((long)cpu, (long)in_trap.hw_cpu);
    KEXPECT_EQ((long)cpu, (long)in_trap.cpu);
    KEXPECT_TRUE(in_trap.task == current);
    KEXPECT_TRUE(in_trap.irqs_served);
    KEXPECT_EQ(r.frame_addr, (unsigned long)in_trap.regs);
    KEXPECT_EQ((long)cpu, (long)smp_processor_id());
  }
  unregister_die_notifier(&trap_looks_around_nb);
  // Back where it started: later cases may count on the CPU they were left on.
  (void)set_cpus_allowed_ptr(current, cpumask_of(home));
  (void)set_cpus_allowed_ptr(current, &saved);
}

namespace {

void kernel_break7(void *) { __asm__ __volatile__("break 7"); }
void kernel_break12(void *) { __asm__ __volatile__("break 12"); }
void kernel_add_overflow(void *) {
  int x = 0x7FFFFFFF, y;
  __asm__ __volatile__("add %0, %1, %1" : "=r"(y) : "r"(x));
}

}  // namespace

KTEST_LATE(trap_kernel, die_messages) {
  static const struct {
    void (*fn)(void *);
    const char *msg;
  } cases[] = {
      {kernel_break7, "Break instruction in kernel code"},
      {kernel_add_overflow, "Integer overflow"},
      {kernel_break12, "Kernel bug detected"},
  };
  for (const auto &c : cases) {
    die_recorder rec(false);
    long code = 0;
    KEXPECT_TRUE(!run_kernel(c.fn, nullptr, &code));
    KEXPECT_EQ((long)SIGSEGV, code);
    if (strcmp(seen.oops, c.msg)) ktest_fail(ctx, __FILE__, __LINE__, c.msg, 0, 0, false);
  }
}

KTEST_LATE(trap_kernel, frame_below_sp_and_no_schedule) {
  die_recorder rec(true);
  u32 *flags = current_thread_info_word(TI_FLAGS);
  *flags |= 1u << TIF_NEED_RESCHED;
  unsigned long sp;
  __asm__ __volatile__("move %0, $sp\n\tbreak 9" : "=r"(sp) : : "memory");
  bool still_set = *flags & (1u << TIF_NEED_RESCHED);
  *flags &= ~(1u << TIF_NEED_RESCHED);
  KEXPECT_TRUE(still_set);  // a return to kernel mode never schedules
  KEXPECT_EQ((unsigned long)DIE_TRAP, seen.event);
  KEXPECT_EQ(sp - PT_SIZE, (unsigned long)seen.regs);
  KEXPECT_EQ(sp, (unsigned long)seen.regs->regs[29]);
}

// The jump at ebase + 0x200, as GNU as encodes it.
extern "C" const u32 vec_near_expected[], vec_far_expected[];
__asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.set push\n\t.set noreorder\n\t.align 2\n"
        "vec_near_expected:\n\tj rollback_handle_int\n\tnop\n"
        "vec_far_expected:\n\tlui $26, 0x9000\n\tori $26, $26, 0x1234\n\tjr $26\n\tnop\n"
        "\t.set pop\n\t.popsection\n");

KTEST_LATE(trap_vectors, interrupt_jump_forms) {
  const u32 *vec = (const u32 *)(ebase + 0x200);
  KEXPECT_EQ((unsigned long)rollback_handle_int, exception_handlers[0]);
  KEXPECT_EQ(vec_near_expected[0], vec[0]);
  KEXPECT_EQ(vec_near_expected[1], vec[1]);

  unsigned long flags = read_c0_status();
  write_c0_status(flags & ~1u);
  unsigned long old = set_except_vector(0, (void *)0x90001234ul);
  u32 far[4];
  memcpy(far, vec, sizeof(far));
  set_except_vector(0, (void *)old);
  write_c0_status(flags);
  for (int i = 0; i < 4; i++) KEXPECT_EQ(vec_far_expected[i], far[i]);
  KEXPECT_EQ(vec_near_expected[0], vec[0]);
}

// ---- The wait rollback ----

extern "C" {
unsigned int sweep_irqs;
unsigned long sweep_epc;
unsigned long sweep_cpunum;  // EBase CPU number of the thread that sweeps
void sweep_irq_entry();
}
// Taken for the timer interrupt during the sweep: records where it hit, pushes Compare far out,
// requests a reschedule on the interrupted thread, then enters the kernel's real interrupt path.
// The vector is shared by both hardware threads: an interrupt on the other thread (its own tick,
// say) goes straight to the kernel's entry and touches neither the sweep's records nor that
// thread's Compare.
__asm__(".text\n\t.set push\n\t.set noreorder\n\t.set noat\n\t.set mips32r2\n"
        "\t.globl sweep_irq_entry\nsweep_irq_entry:\n"
        "\tmfc0 $26, $15, 1\n\tandi $26, $26, 0x3ff\n"
        "\tlui $27, %hi(sweep_cpunum)\n\tlw $27, %lo(sweep_cpunum)($27)\n"
        "\tbeq $26, $27, 1f\n\tnop\n"
        "\tj rollback_handle_int\n\tnop\n"
        "1:\tlui $26, %hi(sweep_irqs)\n\tlw $27, %lo(sweep_irqs)($26)\n\taddiu $27, $27, 1\n"
        "\tsw $27, %lo(sweep_irqs)($26)\n"
        "\tmfc0 $27, $14\n\tlui $26, %hi(sweep_epc)\n\tsw $27, %lo(sweep_epc)($26)\n"
        "\tmfc0 $26, $9\n\tlui $27, 0x1000\n\taddu $26, $26, $27\n\tmtc0 $26, $11\n"
        "\tlw $26, 4($28)\n\tori $26, $26, 4\n\tsw $26, 4($28)\n"
        "\tj rollback_handle_int\n\tnop\n"
        "\t.set pop\n");

KTEST_LATE(trap_idle, interrupt_in_wait_region_rolls_back) {
  KASSERT_TRUE(cpu_wait == r4k_wait);
  KEXPECT_EQ(32l, (long)(__r4k_wait_end - __r4k_wait));
  KEXPECT_EQ(0ul, (unsigned long)__r4k_wait & 31);
  KEXPECT_EQ(0x42000020u, ((const u32 *)__r4k_wait)[7]);  // WAIT last

  unsigned long status = read_c0_status();
  write_c0_status(status & ~1u);
  sweep_cpunum = read_c0_ebase() & 0x3ff;
  unsigned long old = set_except_vector(0, (void *)sweep_irq_entry);
  u32 *flags = current_thread_info_word(TI_FLAGS);
  u32 hit = 0;  // offsets (words) of the region the interrupt landed on
  int bad = 0;
  // Count runs at half the instruction rate: passes one instruction apart cover every
  // instruction of the region. With the other hardware thread sharing the clock (seeded
  // interleaving) the landing points shift, so a few more passes keep the coverage.
#define SWEEP_ONCE(NOPS)                                                                          \
  __asm__ __volatile__("mfc0 $9, $9\n\taddu $9, $9, %0\n\tmtc0 $9, $11\n\t" NOPS              \
                       "jalr %1\n\tnop"                                                          \
                       : : "r"(delay), "r"(r4k_wait) : "$8", "$9", "$31", "memory")
  for (int pass = 0; pass < 8; pass++) {
    for (u32 delay = 4; delay < 26; delay++) {
      *flags &= ~(1u << TIF_NEED_RESCHED);
      sweep_irqs = 0;
      sweep_epc = 0;
      // Only IM7, interrupts still off: an IPI or a device line taken here would count as
      // the timer's interrupt, or come as a second one once the wait returns.
      write_c0_status((read_c0_status() & ~0xFF01u) | 0x8000u);
      switch (pass & 3) {
        case 0: SWEEP_ONCE(""); break;
        case 1: SWEEP_ONCE("nop\n\t"); break;
        case 2: SWEEP_ONCE("nop\n\tnop\n\t"); break;
        default: SWEEP_ONCE("nop\n\tnop\n\tnop\n\t"); break;
      }
      write_c0_status(read_c0_status() & ~0x8001u);
      unsigned long off = sweep_epc - (unsigned long)__r4k_wait;
      if (sweep_irqs != 1) bad++;  // none, or a second one after the CPU reached WAIT
      if (off < 32) hit |= 1u << (off / 4);
    }
  }
#undef SWEEP_ONCE
  *flags &= ~(1u << TIF_NEED_RESCHED);
  set_except_vector(0, (void *)old);
  write_c0_status(status);
  KEXPECT_EQ(0, bad);
  // The model takes interrupts only at some instruction boundaries (never in a delay slot, and
  // not inside a folded branch): the sweep must at least land on the region's start, its flag
  // test, the last instruction before WAIT and WAIT itself.
  KEXPECT_EQ(0xC3u, hit & 0xC3u);
}

// ---- The fix-up table ----

KTEST_LATE(extable, kernel_table_sorted_and_found) {
  const struct exception_table_entry *e;
  KASSERT_TRUE(__stop___ex_table - __start___ex_table > 100);
  int missing = 0, unsorted = 0;
  for (e = __start___ex_table; e < __stop___ex_table; e++) {
    const struct exception_table_entry *f = search_exception_tables(e->insn);
    if (!f || f->insn != e->insn) missing++;
    if (e > __start___ex_table && e[-1].insn > e->insn) unsorted++;
  }
  KEXPECT_EQ(0, missing);
  KEXPECT_EQ(0, unsorted);
  KEXPECT_TRUE(search_exception_tables((unsigned long)&ut_gcc_div) == nullptr);

  // A fault in a delay slot is looked up at EPC + 4 and resumes at the continuation.
  e = __start___ex_table + (__stop___ex_table - __start___ex_table) / 2;
  struct pt_regs regs = {};
  regs.cp0_epc = e->insn - 4;
  regs.cp0_cause = CAUSEF_BD;
  KEXPECT_EQ(1, fixup_exception(&regs));
  KEXPECT_EQ(e->nextinsn, regs.cp0_epc);
  regs.cp0_epc = e->insn - 4;
  regs.cp0_cause = 0;
  KEXPECT_EQ(search_exception_tables(e->insn - 4) ? 1 : 0, fixup_exception(&regs));
}

// ---- The CPU as probed ----

KTEST_LATE(cpu_probe, board_cpu) {
  const struct cpuinfo_mips &c = cpu_data[0];
  KEXPECT_EQ(0x0002A044u, c.prid);
  KEXPECT_EQ(59u, c.cpu_type);
  KEXPECT_EQ(0x31, c.isa_bits);
  KEXPECT_EQ(64, c.tlb_entries);
  // The cache probe adds the prefetch option later; the rest is what the CPU probe found.
  KEXPECT_EQ(0x0081228Bu, (u32)(c.option_bits & ~CPU_OPT_PREFETCH));
  KEXPECT_EQ(0, strcmp(__cpu_name[0], "Talmerid TLMIPSC"));
  KEXPECT_EQ(0, strcmp(__elf_platform, "tlmipsc"));
  KEXPECT_EQ(0u, c.option_bits & CPU_OPT_FPU);
  KEXPECT_EQ(1, c.shadow_sets);
}

// ---- Machine check, in a boot of its own ("ktest=trap_mcheck"): two TLB entries for one
// page, then an access through it.

KTEST_ALONE(trap_mcheck, two_matching_entries_panic) {
  u32 wired = read_c0_wired();
  u32 lo = ((0x00100000u >> 12) << 6) | (3u << 3) | 0x7;
  for (u32 i = 0; i < 2; i++) {
    write_c0_index(wired + i);
    write_c0_pagemask(0);
    write_c0_entryhi(0x00600000u);
    write_c0_entrylo0(lo);
    write_c0_entrylo1(lo);
    tlb_write_indexed();
  }
  (void)*(volatile u32 *)0x00600000u;
  KEXPECT_TRUE(false);  // not reached
}

// ---- Benchmark ("ktest=bench_traps", make bench): the cost of a user RDHWR 29 and of a trap
// round trip (entry, handler, return) in emulated instructions: Count runs at half the
// instruction rate.

SNIPPET(loop_rdhwr, "\tli $8, 1000\n1:\trdhwr $3, $29\n\taddiu $8, $8, -1\n\tbnez $8, 1b\n\tnop\n\tsyscall")
SNIPPET(loop_nop, "\tli $8, 1000\n1:\tnop\n\taddiu $8, $8, -1\n\tbnez $8, 1b\n\tnop\n\tsyscall")
SNIPPET(loop_trap, "\tli $8, 1000\n1:\tteq $0, $0\n\taddiu $8, $8, -1\n\tbnez $8, 1b\n\tnop\n\tsyscall")

KTEST_ALONE(bench_traps, rdhwr_and_trap_round_trip) {
  die_recorder rec(true);  // the trap is claimed by a notifier, as a debugger would
  u32 base = user_instructions(loop_nop.program());
  u32 rdhwr = user_instructions(loop_rdhwr.program());
  u32 trap = user_instructions(loop_trap.program());
  KASSERT_TRUE(base && rdhwr && trap);
  printk("ktest: bench rdhwr29 %u instructions per read\n", (rdhwr - base) / 1000);
  printk("ktest: bench trap round trip %u instructions per trap\n", (trap - base) / 1000);
}
