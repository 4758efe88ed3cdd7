// The oops report's text for frames of known values, its side effects, stack dumps on one and
// on two CPUs, and the memory report.
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vorex/cpumask.h>
#include <vorex/debug_locks.h>
#include <vorex/kdebug.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/jiffies.h>
#include <vorex/timer.h>

#include "log_scan.h"
#include "user_mode.h"

using namespace ktest_user;

namespace {

// Two pages of stack words: 0x5A000000 + i in the first, 0x5B000000 + i in the second.
alignas(8192) u32 fake_stack[2048];
// Nine instruction words around code[3].
u32 code[9];

struct pt_regs *oops_frame;
void die_with_frame(void *) { die("oops-probe", oops_frame); }

// A report for `frame`; the log position before it.
u64 oops_with(struct pt_regs *frame, long *code_out = nullptr) {
  oops_frame = frame;
  long code = 0;
  u64 seq = log_seq_now();
  bool returned = run_kernel(die_with_frame, nullptr, &code);
  if (code_out) *code_out = returned ? -1 : code;
  return seq;
}

void fill() {
  for (u32 i = 0; i < 1024; i++) fake_stack[i] = 0x5A000000u + i, fake_stack[1024 + i] = 0x5B000000u + (i % 1024);
  for (u32 i = 0; i < 9; i++) code[i] = 0xC0DE0000u + i;
}

// A kernel frame whose registers are 0x01010101 * n.
struct pt_regs known_frame() {
  struct pt_regs r = {};
  for (u32 i = 0; i < 32; i++) r.regs[i] = 0x01010101u * i;
  r.hi = 0xABCD;
  r.lo = 0x1234;
  r.cp0_status = ST0_CU0 | ST0_EXL | ST0_IE;
  r.cp0_cause = 5u << 2;
  r.cp0_badvaddr = 0x12345679;
  r.cp0_epc = (u32)(unsigned long)&code[3];
  r.regs[29] = (u32)(unsigned long)&fake_stack[1024 - 12];  // 12 words below a 4 KB boundary
  return r;
}

bool has_fmt(u64 seq, const char *fmt, unsigned long v) {
  char text[48];
  scnprintf(text, sizeof(text), fmt, (void *)v);
  return log_has(seq, text);
}

// The number in the first "oops-probe[#N]:" since seq, 0 when none.
int report_number(u64 seq) {
  int n = 0;
  log_each_since(seq, [&](const char *t, size_t len) {
    if (n || len < 12 || memcmp(t, "oops-probe[#", 12)) return;
    for (size_t i = 12; i < len && t[i] >= '0' && t[i] <= '9'; i++) n = n * 10 + (t[i] - '0');
  });
  return n;
}

int stop_oops(struct notifier_block *, unsigned long event, void *) {
  return event == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
}
struct notifier_block stop_oops_nb = {stop_oops, nullptr, 0};

}  // namespace

KTEST_LATE(oops, register_block_of_known_frames) {
  fill();
  struct pt_regs k = known_frame();
  u64 seq = oops_with(&k);
  static const char *const kernel_lines[] = {
      "$ 0   : 00000000 01010101 02020202 03030303",
      "$20   : 14141414 15151515 16161616 17171717",
      "$24   : 18181818 19191919                  ",
      " 1e1e1e1e 1f1f1f1f",
      "Hi    : 0000abcd",
      "Lo    : 00001234",
      "ra    : 1f1f1f1f ",
      "Status: 10000003\tKERNEL EXL IE ",
      "Cause : 00000014 (ExcCode 05)",
      "BadVA : 12345679",
      "PrId  : 0002a044 (Talmerid TLMIPSC)",
  };
  for (const char *l : kernel_lines)
    if (!log_has(seq, l)) ktest_fail(ctx, __FILE__, __LINE__, l, 0, 0, false);
  char epc[24];
  scnprintf(epc, sizeof(epc), "epc   : %08lx ", (unsigned long)&code[3]);
  KEXPECT_TRUE(log_has(seq, epc));
  KEXPECT_TRUE(has_fmt(seq, "task=%p, tls=", (unsigned long)current));
  KEXPECT_TRUE(log_has(seq, "Modules linked in:"));

  // A user-mode frame of a system call: no bad address.
  struct pt_regs u = known_frame();
  u.cp0_status = 0x10 | ST0_EXL | ST0_IE;
  u.cp0_cause = 8u << 2;
  seq = oops_with(&u);
  KEXPECT_TRUE(log_has(seq, "Status: 00000013\tUSER EXL IE "));
  KEXPECT_TRUE(log_has(seq, "Cause : 00000020 (ExcCode 08)"));
  KEXPECT_TRUE(!log_has(seq, "BadVA"));
}

KTEST_LATE(oops, stack_and_code_dumps) {
  fill();
  unsigned long text = (unsigned long)&show_code;
  struct pt_regs k = known_frame();
  u64 seq = oops_with(&k);
  // 12 words up to the 4 KB boundary; a text word on the stack is in the raw trace (EPC is
  // outside kernel text).
  KEXPECT_TRUE(log_has(seq, "Stack : 5a0003f4 5a0003f5 5a0003f6 5a0003f7 5a0003f8 5a0003f9 5a0003fa 5a0003fb"));
  KEXPECT_TRUE(log_has(seq, "\t  5a0003fc 5a0003fd 5a0003fe 5a0003ff"));
  KEXPECT_TRUE(!log_has(seq, "5b000000"));
  KEXPECT_TRUE(!log_has(seq, " ..."));
  KEXPECT_TRUE(log_has(seq, "Code: c0de0000  c0de0001  c0de0002 <c0de0003> c0de0004  c0de0005  c0de0006  "
                            "c0de0007  c0de0008 "));
  // An odd EPC is a compressed-ISA one: 16-bit halfwords around it.
  k.cp0_epc = (u32)(unsigned long)&code[3] + 1;
  seq = oops_with(&k);
  KEXPECT_TRUE(log_has(seq, "Code: c0de  0002  c0de <0003> c0de  0004  c0de  0005  c0de "));
  k.cp0_epc = (u32)(unsigned long)&code[3];

  fake_stack[1024 - 12 + 2] = (u32)text;
  seq = oops_with(&k);
  KEXPECT_TRUE(has_fmt(seq, "[<%p>] ", text));

  // 40 words from just past the start of the second page, then " ...".
  k.regs[29] = (u32)(unsigned long)&fake_stack[1025];
  fake_stack[1024 + 3] = (u32)text;
  k.cp0_epc = (u32)(unsigned long)&show_regs;  // in kernel text: the unwound trace
  seq = oops_with(&k);
  KEXPECT_TRUE(log_has(seq, "\t  5b000021 5b000022 5b000023 5b000024 5b000025 5b000026 5b000027 5b000028 ..."));
  KEXPECT_TRUE(!log_has(seq, "5b000029"));
  KEXPECT_TRUE(has_fmt(seq, "[<%p>] ", (unsigned long)&show_regs));
  KEXPECT_TRUE(!has_fmt(seq, "[<%p>] ", text));
  // The same frame with "raw_show_trace": every text word on the stack.
  raw_show_trace = 1;
  seq = oops_with(&k);
  raw_show_trace = 0;
  KEXPECT_TRUE(has_fmt(seq, "[<%p>] ", text));

  // An unmapped stack and EPC.
  k.regs[29] = 0x00700010;
  k.cp0_epc = 0x00700010;
  seq = oops_with(&k);
  KEXPECT_TRUE(log_has(seq, "Stack : (Bad stack address)"));
  KEXPECT_TRUE(log_has(seq, "Code: (Bad address in epc)"));
}

KTEST_LATE(oops, counter_taint_notifier_and_oops_mode) {
  fill();
  struct pt_regs k = known_frame();
  unsigned long taints = tainted_mask;
  tainted_mask &= ~(1ul << TAINT_DIE);
  int busy = oops_in_progress;
  long code = 0;
  u64 seq = oops_with(&k, &code);
  int first = report_number(seq);
  KEXPECT_EQ((long)SIGSEGV, code);
  KEXPECT_TRUE(first > 0);
  KEXPECT_TRUE(test_taint(TAINT_DIE));
  KEXPECT_EQ(0, debug_locks);
  KEXPECT_EQ(busy, oops_in_progress);  // the report is over: printk keeps its locks again
  tainted_mask = taints | (1ul << TAINT_DIE);

  KASSERT_EQ(0, register_die_notifier(&stop_oops_nb));
  seq = oops_with(&k, &code);
  unregister_die_notifier(&stop_oops_nb);
  KEXPECT_EQ(first + 1, report_number(seq));
  KEXPECT_EQ(0l, code);  // a notifier's stop makes the exit code 0; the report still happens
}

// ---- dump_stack ----

namespace {

// Record kinds of a stack dump, for the order check: H the task line, S a stack line, C the
// trace head, T a trace line, E the empty line that ends it.
char kind_of(const char *t, size_t len) {
  if (len >= 5 && !memcmp(t, "CPU: ", 5)) return 'H';
  if ((len >= 7 && !memcmp(t, "Stack :", 7)) || (len >= 3 && !memcmp(t, "\t  ", 3))) return 'S';
  if (len >= 11 && !memcmp(t, "Call Trace:", 11)) return 'C';
  if (len >= 2 && !memcmp(t, "[<", 2)) return 'T';
  if (len == 0) return 'E';
  return 0;
}

volatile int go, ipi_done;
void dump_on_signal(void *) {
  while (!go) {
  }
  dump_stack();
  ipi_done = 1;
}

unsigned long ra_into[3];
noinline void chain_4() {
  ra_into[0] = (unsigned long)__builtin_return_address(0);
  dump_stack();
  __asm__ __volatile__("" ::: "memory");
}
noinline void chain_3() {
  ra_into[1] = (unsigned long)__builtin_return_address(0);
  chain_4();
  __asm__ __volatile__("" ::: "memory");
}
noinline void chain_2() {
  ra_into[2] = (unsigned long)__builtin_return_address(0);
  chain_3();
  __asm__ __volatile__("" ::: "memory");
}

}  // namespace

KTEST_LATE(dump_stack, nested_on_one_cpu_goes_on) {
  unsigned long flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  atomic_set(&dump_lock, cpu);  // as if this CPU were inside a dump already
  u64 seq = log_seq_now();
  dump_stack();
  int held = atomic_read(&dump_lock);
  atomic_set(&dump_lock, -1);
  arch_local_irq_restore(flags);
  KEXPECT_EQ(cpu, held);  // the inner dump leaves the outer one's lock alone
  KEXPECT_TRUE(log_has(seq, "Call Trace:"));
}

KTEST_LATE(dump_stack, two_cpus_print_whole_traces) {
  KASSERT_TRUE(cpu_online(1));
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  go = 0;
  ipi_done = 0;
  u64 seq = log_seq_now();
  KASSERT_EQ(0, smp_call_function_single(1, dump_on_signal, nullptr, 0));
  go = 1;
  dump_stack();
  while (!ipi_done) {
  }
  (void)set_cpus_allowed_ptr(current, &saved);

  char kinds[64];
  int n = 0, cpus = 0;
  log_each_since(seq, [&](const char *t, size_t len) {
    char k = kind_of(t, len);
    if (k && n < (int)sizeof(kinds) - 1) kinds[n++] = k;
    if (k == 'H') cpus |= 1 << (t[5] - '0');
  });
  kinds[n] = 0;
  KEXPECT_EQ(3, cpus);
  // H S+ C T* E, twice: nothing of one dump inside the other.
  int i = 0;
  for (int d = 0; d < 2; d++) {
    bool whole = kinds[i++] == 'H';
    int s = 0;
    while (kinds[i] == 'S') i++, s++;
    whole = whole && s > 0 && kinds[i++] == 'C';
    while (kinds[i] == 'T') i++;
    whole = whole && kinds[i++] == 'E';
    if (!whole) ktest_fail(ctx, __FILE__, __LINE__, kinds, d, i, true);
  }
  KEXPECT_EQ(n, i);
}

KTEST_LATE(dump_stack, known_chain_in_order) {
  // Named frames come with the symbol table; the raw trace lists the return addresses now.
  raw_show_trace = 1;
  u64 seq = log_seq_now();
  chain_2();
  raw_show_trace = 0;
  int at[3] = {-1, -1, -1}, idx = 0;
  char want[3][24];
  for (int i = 0; i < 3; i++) scnprintf(want[i], sizeof(want[i]), "[<%p>]", (void *)ra_into[i]);
  log_each_since(seq, [&](const char *t, size_t len) {
    for (int i = 0; i < 3; i++)
      if (at[i] < 0 && log_text_contains(t, len, want[i], strlen(want[i]))) at[i] = idx;
    idx++;
  });
  KEXPECT_TRUE(at[0] >= 0 && at[0] < at[1] && at[1] < at[2]);
}

// ---- show_mem ----

KTEST_LATE(show_mem, page_totals) {
  u64 seq = log_seq_now();
  show_mem(0);
  char reserved[40];
  scnprintf(reserved, sizeof(reserved), "%lu pages reserved", 131072ul - totalram_pages);
  KEXPECT_TRUE(log_has(seq, "Mem-Info:"));
  KEXPECT_TRUE(log_has(seq, "131072 pages RAM"));  // 512 MB of 4 KB pages
  KEXPECT_TRUE(log_has(seq, "0 pages HighMem/MovableOnly"));
  KEXPECT_TRUE(log_has(seq, reserved));
}

// ---- Fatal oopses, each in a boot of its own (boot cases): an oops in a timer callback panics
// with "Fatal exception in interrupt"; under "oops=panic" an oops in a kernel thread panics with
// "Fatal exception".

namespace {

struct timer_list oops_timer;

// An unaligned load from an unmapped address with no fix-up: "Unhandled kernel unaligned access".
void oops_in_timer(unsigned long) {
  u32 v;
  __asm__ __volatile__("lw %0, 1(%1)" : "=r"(v) : "r"(0x00700000ul) : "memory");
  (void)v;
}

int oops_in_thread(void *) {
  __asm__ __volatile__("break 12");  // "Kernel bug detected"
  return 0;
}

}  // namespace

KTEST_ALONE(oops_fatal, in_timer_callback) {
  setup_timer(&oops_timer, oops_in_timer, 0);
  mod_timer(&oops_timer, jiffies + 1);
  msleep(1000);
  KEXPECT_TRUE(false);  // not reached: the system stopped
}

KTEST_ALONE(oops_fatal, in_kernel_thread) {
  KASSERT_TRUE(kernel_thread(oops_in_thread, nullptr, 0) > 0);
  msleep(1000);
  KEXPECT_TRUE(false);  // not reached with "oops=panic"
}
