// Address errors: emulated unaligned loads and stores from user and kernel mode, the signals of
// the accesses that are not emulated, and the kernel's oops texts.
#include <asm/current.h>
#include <asm/debug.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <asm/traps.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>

#include "log_scan.h"
#include "user_mode.h"

using namespace ktest_user;

#define SNIPPET(name, body) USER_SNIPPET(ua, name, body)

// $8 = the data page, which starts 00 81 80 7F 01 BB BB BB CC CC CC CC; $9 = 0x44332211.
#define DATA_SETUP                                                                               \
  "\tlui $8, 0x40\n\tori $8, $8, 0x1000\n\tli $9, 0x7F808100\n\tsw $9, 0($8)\n"                   \
  "\tli $9, 0xBBBBBB01\n\tsw $9, 4($8)\n\tli $9, 0xCCCCCCCC\n\tsw $9, 8($8)\n\tli $9, 0x44332211\n" \
  "\tli $3, 0\n\tli $4, 0\n"

SNIPPET(lw_odd, DATA_SETUP "\tlw $3, 1($8)\n\tsyscall")
SNIPPET(lh_lhu_odd, DATA_SETUP "\tlh $3, 1($8)\n\tlhu $4, 1($8)\n\tsyscall")
SNIPPET(sw_odd, DATA_SETUP "\tsw $9, 5($8)\n\tlw $3, 4($8)\n\tlw $4, 8($8)\n\tsyscall")
SNIPPET(sh_odd, DATA_SETUP "\tsh $9, 5($8)\n\tlw $3, 4($8)\n\tlw $4, 8($8)\n\tsyscall")
// The store sits in a branch delay slot; li $3, 1 runs only when the branch is not taken.
SNIPPET(sw_beq_taken, DATA_SETUP "\tbeq $0, $0, 1f\n\tsw $9, 5($8)\n\tli $3, 1\n1:\tlw $4, 4($8)\n\tsyscall")
SNIPPET(sw_bne_not_taken, DATA_SETUP "\tbne $0, $0, 1f\n\tsw $9, 5($8)\n\tli $3, 1\n1:\tlw $4, 4($8)\n\tsyscall")
SNIPPET(lw_unmapped, DATA_SETUP "\tlui $10, 0x70\n\tlw $3, 1($10)\n\tsyscall")
SNIPPET(lw_kernel, DATA_SETUP "\tlui $10, 0x8000\n\tlw $3, 1($10)\n\tsyscall")
SNIPPET(jump_odd, DATA_SETUP "\taddiu $10, $8, 1\n\tjr $10\n\tnop")
// A faulting store in a BAL's slot: the EPC advance to the target must be undone.
SNIPPET(sw_bal_unmapped, DATA_SETUP "\tlui $10, 0x70\n\tbal 1f\n\tsw $9, 1($10)\n\tnop\n1:\tsyscall")

namespace {

constexpr u32 kFixade = 1u << TIF_FIXADE;

u32 code_addr(const snippet &s, int from_end) { return USER_CODE + 4 * (u32)((s.end - s.start) - from_end); }

// unaligned_action for the scope, put back afterwards.
class action_scope {
 public:
  explicit action_scope(u32 a) : saved_(unaligned_action) { unaligned_action = a; }
  ~action_scope() { unaligned_action = saved_; }

 private:
  u32 saved_;
};

user_result run(const snippet &s, u32 ti_flags = kFixade) {
  user_program p = s.program();
  p.ti_flags = ti_flags;
  return run_user(p);
}

}  // namespace

KTEST_LATE(unaligned_user, loads_and_stores_are_emulated) {
  action_scope quiet(UNALIGNED_ACTION_QUIET);
  static const struct {
    const char *what;
    const snippet *s;
    u32 v0, v1;   // $3 and $4 at the end
    u32 emulated;  // instructions emulated on the way
  } cases[] = {
      {"lw data+1", &lw_odd, 0x017F8081u, 0, 1},
      {"lh/lhu data+1", &lh_lhu_odd, 0xFFFF8081u, 0x00008081u, 2},
      {"sw data+5", &sw_odd, 0x33221101u, 0xCCCCCC44u, 1},
      {"sh data+5", &sh_odd, 0xBB221101u, 0xCCCCCCCCu, 1},
      {"sw in a taken beq's slot", &sw_beq_taken, 0, 0x33221101u, 1},
      {"sw in a not-taken bne's slot", &sw_bne_not_taken, 1, 0x33221101u, 1},
  };
  for (const auto &c : cases) {
    u32 before = unaligned_instructions;
    user_result r = run(*c.s);
    if (!r.by_syscall) ktest_fail(ctx, __FILE__, __LINE__, c.what, 0, 0, false);
    KEXPECT_EQ(c.v0, r.regs[3]);
    KEXPECT_EQ(c.v1, r.regs[4]);
    KEXPECT_EQ(code_addr(*c.s, 1), r.epc);  // every instruction ran, in order, to the syscall
    KEXPECT_EQ(c.emulated, unaligned_instructions - before);
  }
}

KTEST_LATE(unaligned_user, accesses_that_end_in_a_signal) {
  action_scope quiet(UNALIGNED_ACTION_QUIET);
  static const struct {
    const char *what;
    const snippet *s;
    u32 ti_flags;
    int sig;
    u32 epc;  // 0: the instruction before the end (the access); else this address
  } cases[] = {
      {"lw data+1 without the flag", &lw_odd, 0, SIGBUS, 0},
      {"lw from an unmapped page", &lw_unmapped, kFixade, SIGSEGV, 0},
      {"lw from 0x80000001", &lw_kernel, kFixade, SIGBUS, 0},
      {"jump to data+1", &jump_odd, kFixade, SIGBUS, USER_DATA + 1},
  };
  for (const auto &c : cases) {
    u32 before = unaligned_instructions;
    user_result r = run(*c.s, c.ti_flags);
    if (r.by_syscall || r.last.si_signo != c.sig) ktest_fail(ctx, __FILE__, __LINE__, c.what, 0, 0, false);
    KEXPECT_EQ(1, r.signals);
    KEXPECT_EQ(c.epc ? c.epc : code_addr(*c.s, 2), r.epc);
    KEXPECT_EQ(0u, r.regs[3]);  // nothing loaded
    KEXPECT_EQ(0u, unaligned_instructions - before);
  }
}

KTEST_LATE(unaligned_user, fault_in_a_delay_slot_undoes_the_branch) {
  action_scope quiet(UNALIGNED_ACTION_QUIET);
  user_result r = run(sw_bal_unmapped);
  KEXPECT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGSEGV, r.last.si_signo);
  KEXPECT_EQ(code_addr(sw_bal_unmapped, 4), r.epc);  // the BAL, with Cause.BD set
  KEXPECT_TRUE(r.cause & CAUSEF_BD);
  KEXPECT_EQ(code_addr(sw_bal_unmapped, 4) + 8, r.regs[31]);  // the link the BAL itself wrote
}

KTEST_LATE(unaligned_user, action_1_signals_and_action_2_dumps_first) {
  {
    action_scope never(UNALIGNED_ACTION_SIGNAL);
    user_result r = run(lw_odd);
    KEXPECT_TRUE(!r.by_syscall);
    KEXPECT_EQ(SIGBUS, r.last.si_signo);
  }
  static const u32 actions[] = {UNALIGNED_ACTION_SHOW, 7};  // 7 acts as 0
  for (u32 action : actions) {
    action_scope a(action);
    u64 seq = log_seq_now();
    user_result r = run(lw_odd);
    KEXPECT_TRUE(r.by_syscall);
    KEXPECT_EQ(0x017F8081u, r.regs[3]);
    KEXPECT_EQ(action == UNALIGNED_ACTION_SHOW, log_has(seq, " (ExcCode 04)"));
    KEXPECT_EQ(action == UNALIGNED_ACTION_SHOW, log_has(seq, "BadVA : 00401001"));
  }
}

// ---- The opcodes a user frame is not emulated for, and the FP and coprocessor-2 forms, by
// direct calls with a frame (the model raises Coprocessor Unusable before an address error on
// LWC1 and LWC2, and RI on LWU). The running thread is a kernel thread: its address limit lets
// the "user" instruction be read from kernel memory.

namespace {

struct ade_outcome {
  int signals, sig;
  u32 epc, emulated;
};

// Forced signals of a direct call, taken over before they reach the test thread.
struct forced_record {
  int count;
  int last;
};
bool record_forced(void *data, void *args, long *answer) {
  auto *rec = static_cast<forced_record *>(data);
  rec->count++;
  rec->last = static_cast<struct fault_point_force_sig *>(args)->sig;
  *answer = 0;
  return true;
}

// do_ade on a user frame for `insn` (kept at a kernel address) accessing addr, with the
// fix-address-errors flag set; the thread's flags are put back.
ade_outcome direct_ade(u32 insn, unsigned long addr, struct pt_regs *regs_out = nullptr) {
  static u32 code[2];
  code[0] = insn;
  code[1] = 0;
  struct pt_regs regs = {};
  regs.cp0_status = ST0_KSU_USER | ST0_EXL;
  regs.cp0_cause = 4u << 2;
  regs.cp0_epc = (u32)(unsigned long)code;
  regs.cp0_badvaddr = (u32)addr;
  u32 *flags = current_thread_info_word(TI_FLAGS);
  u32 saved = *flags;
  *flags = saved | kFixade;
  forced_record rec = {};
  u32 c0 = unaligned_instructions;
  {
    fault_point_scope forced("signal.force_sig_info", record_forced, &rec);
    do_ade(&regs);
  }
  *flags = saved;
  if (regs_out) *regs_out = regs;
  return {rec.count, rec.count ? rec.last : 0, regs.cp0_epc - (u32)(unsigned long)code,
          unaligned_instructions - c0};
}

constexpr u32 i_type(u32 op, u32 rt) { return (op << 26) | (4u << 21) | (rt << 16) | 1u; }

// Ahead of the default handler (which sends SIGILL); claims the access while armed.
bool cu2_armed;
int cu2_action;
int record_cu2(struct notifier_block *, unsigned long action, void *) {
  if (!cu2_armed) return NOTIFY_DONE;
  cu2_action = (int)action;
  return NOTIFY_STOP;
}
struct notifier_block record_cu2_nb = {record_cu2, nullptr, 10};
bool cu2_registered;

}  // namespace

KTEST_LATE(unaligned_user, opcodes_not_emulated) {
  action_scope quiet(UNALIGNED_ACTION_QUIET);
  alignas(4) static u8 mem[8];
  static const struct {
    u32 op;
    int sig;
  } cases[] = {
      {32, SIGBUS}, {34, SIGBUS}, {36, SIGBUS}, {38, SIGBUS}, {40, SIGBUS}, {42, SIGBUS},
      {46, SIGBUS}, {48, SIGBUS}, {56, SIGBUS}, {26, SIGBUS}, {60, SIGBUS},
      {39, SIGILL},  // LWU
      {47, SIGILL},  // CACHE
      {51, SIGILL},  // PREF
      {55, SIGILL},  // LD
      {31, SIGILL},  // SPECIAL3
      {0, SIGILL},
  };
  for (const auto &c : cases) {
    ade_outcome o = direct_ade(i_type(c.op, 3), (unsigned long)&mem[1]);
    if (o.sig != c.sig) ktest_fail(ctx, __FILE__, __LINE__, "signal of the opcode (got, opcode)", o.sig, c.op, true);
    KEXPECT_EQ(1, o.signals);
    KEXPECT_EQ(0u, o.epc);
    KEXPECT_EQ(0u, o.emulated);
  }
}

KTEST_LATE(unaligned_user, fp_hook_and_coprocessor_2_chain) {
  action_scope quiet(UNALIGNED_ACTION_QUIET);
  u64 saved[32];
  memcpy(saved, current->thread.fpu.fpr, sizeof(saved));
  alignas(4) static u8 mem[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};

  // LWC1 $f2 from mem + 1: loaded, EPC past it, counted.
  current->thread.fpu.fpr[2] = 0;
  ade_outcome o = direct_ade(i_type(49, 2), (unsigned long)&mem[1]);
  KEXPECT_EQ(0, o.signals);
  KEXPECT_EQ(4u, o.epc);
  KEXPECT_EQ(1u, o.emulated);
  KEXPECT_EQ(0x54433221ull, current->thread.fpu.fpr[2] & 0xFFFFFFFFull);

  // MADD.S is COP1X but no access: the hook answers -EINVAL, the task gets SIGBUS.
  o = direct_ade((19u << 26) | (1u << 21) | (2u << 16) | (3u << 11) | (4u << 6) | 0x20, (unsigned long)&mem[1]);
  KEXPECT_EQ(SIGBUS, o.sig);
  KEXPECT_EQ(0u, o.epc);
  KEXPECT_EQ(0u, o.emulated);

  // An unmapped user address: -EFAULT, the fault path: SIGSEGV with EPC at the access.
  o = direct_ade(i_type(49, 2), 0x00700003ul);
  KEXPECT_EQ(SIGSEGV, o.sig);
  KEXPECT_EQ(0u, o.epc);
  KEXPECT_EQ(0u, o.emulated);
  memcpy(current->thread.fpu.fpr, saved, sizeof(saved));

  // LWC2 ... SDC2 reach the coprocessor-2 chain with actions 1 to 4 and are counted.
  if (!cu2_registered) {
    KASSERT_EQ(0, register_cu2_notifier(&record_cu2_nb));
    cu2_registered = true;
  }
  cu2_armed = true;
  static const u32 ops[4] = {50, 54, 58, 62};
  for (int i = 0; i < 4; i++) {
    cu2_action = 0;
    o = direct_ade(i_type(ops[i], 2), (unsigned long)&mem[1]);
    KEXPECT_EQ(i + 1, cu2_action);
    KEXPECT_EQ(0, o.signals);
    KEXPECT_EQ(1u, o.emulated);
  }
  cu2_armed = false;
}

KTEST_LATE(unaligned_user, debugfs_files_need_the_directory) {
  struct dentry *saved = mips_debugfs_dir;
  mips_debugfs_dir = nullptr;
  KEXPECT_EQ(-ENODEV, debugfs_unaligned());
  // A directory that cannot hold files (an error entry, as debugfs hands out when it is off).
  mips_debugfs_dir = (struct dentry *)ERR_PTR(-ENODEV);
  KEXPECT_EQ(-ENOMEM, debugfs_unaligned());
  mips_debugfs_dir = saved;
}

// ---- Kernel mode, through the fixture's escape from die ----

namespace {

alignas(4) u8 kdata[8] = {0x00, 0x81, 0x80, 0x7F, 0x01, 0, 0, 0};
u32 kloaded;
long kerr;

void kernel_lw_odd(void *) {
  u32 v;
  __asm__ __volatile__("lw %0, 1(%1)" : "=r"(v) : "r"(kdata) : "memory");
  kloaded = v;
}

// A word load from user memory with its fix-up entry, as __get_user builds it: -EFAULT when the
// access faults.
void kernel_get_user_odd(void *) {
  long err;
  u32 v = 0;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n"
      "1:\tlw %1, 1(%2)\n\tmove %0, $0\n"
      "2:\n\t.section .fixup, \"ax\"\n"
      "3:\tli %0, -14\n\tj 2b\n\tnop\n\t.previous\n"
      "\t.section __ex_table, \"a\"\n\t.word 1b, 3b\n\t.previous\n\t.set pop"
      : "=&r"(err), "=&r"(v)
      : "r"(0x00700000ul)
      : "memory");
  kerr = err;
  kloaded = v;
}

void kernel_lw_odd_unmapped(void *) {
  u32 v;
  __asm__ __volatile__("lw %0, 1(%1)" : "=r"(v) : "r"(0x00700000ul) : "memory");
  kloaded = v;
}

// Runs fn in kernel mode with the user address limit; the limit must be the user one again
// afterwards, however fn ended.
bool run_with_user_limit(ktest_ctx *ctx, void (*fn)(void *), long *code) {
  unsigned long saved = current_thread_info()->addr_limit;
  current_thread_info()->addr_limit = USER_DS;
  bool returned = run_kernel(fn, nullptr, code);
  KEXPECT_EQ(USER_DS, current_thread_info()->addr_limit);
  current_thread_info()->addr_limit = saved;
  return returned;
}

}  // namespace

KTEST_LATE(unaligned_kernel, emulated_fixed_up_or_oops) {
  long code = 0;
  {
    action_scope quiet(UNALIGNED_ACTION_QUIET);
    u32 before = unaligned_instructions;
    kloaded = 0;
    KEXPECT_TRUE(run_with_user_limit(ctx, kernel_lw_odd, &code));
    KEXPECT_EQ(0x017F8081u, kloaded);
    KEXPECT_EQ(1u, unaligned_instructions - before);

    kerr = 1;
    KEXPECT_TRUE(run_with_user_limit(ctx, kernel_get_user_odd, &code));
    KEXPECT_EQ((long)-EFAULT, kerr);

    u64 seq = log_seq_now();
    KEXPECT_TRUE(!run_with_user_limit(ctx, kernel_lw_odd_unmapped, &code));
    KEXPECT_EQ((long)SIGSEGV, code);
    KEXPECT_TRUE(log_has(seq, "Unhandled kernel unaligned access[#"));
  }
  {
    action_scope never(UNALIGNED_ACTION_SIGNAL);
    u64 seq = log_seq_now();
    u32 before = unaligned_instructions;
    KEXPECT_TRUE(!run_with_user_limit(ctx, kernel_lw_odd, &code));
    KEXPECT_TRUE(log_has(seq, "Kernel unaligned instruction access[#"));
    KEXPECT_EQ(0u, unaligned_instructions - before);
  }
}

// ---- Benchmark ("ktest=bench_unaligned", make bench): an emulated user access from trap to
// return, in emulated instructions, against the same loop with an aligned address.

SNIPPET(loop_lw_odd, DATA_SETUP "\tli $16, 1000\n1:\tlw $3, 1($8)\n\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tsyscall")
SNIPPET(loop_lw_even, DATA_SETUP "\tli $16, 1000\n1:\tlw $3, 0($8)\n\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n\tsyscall")
// The store sits in the slot of the loop's branch (taken on every round but the last).
SNIPPET(loop_sw_slot_odd, DATA_SETUP "\tli $16, 1000\n1:\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tsw $9, 5($8)\n\tsyscall")
SNIPPET(loop_sw_slot_even, DATA_SETUP "\tli $16, 1000\n1:\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tsw $9, 4($8)\n\tsyscall")

namespace {

u32 loop_cost(const snippet &s) {
  user_program p = s.program();
  p.ti_flags = kFixade;
  return user_instructions(p);
}

}  // namespace

KTEST_ALONE(bench_unaligned, user_lw_and_sw_in_delay_slot) {
  action_scope quiet(UNALIGNED_ACTION_QUIET);
  u32 lw_odd = loop_cost(loop_lw_odd), lw_even = loop_cost(loop_lw_even);
  u32 sw_odd = loop_cost(loop_sw_slot_odd), sw_even = loop_cost(loop_sw_slot_even);
  KASSERT_TRUE(lw_even && lw_odd > lw_even && sw_even && sw_odd > sw_even);
  printk("ktest: bench unaligned user LW %u instructions per access (trap to return)\n", (lw_odd - lw_even) / 1000);
  printk("ktest: bench unaligned user SW in a taken branch's delay slot %u instructions per access\n",
         (sw_odd - sw_even) / 1000);
}
