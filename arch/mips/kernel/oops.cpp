// The oops report and the register, stack and code dumps.
//
// Everything here may run on a broken system: die takes no lock but die_lock, and every stack
// and instruction word is read through the fault-tolerant user-access routines with page faults
// disabled, so an unreadable word is reported in the text instead of faulting a second time.
// Lines are built whole and printed by one printk each, so reports from two CPUs never mix
// within a line.
#include <asm/cpu-info.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vorex/atomic.h>
#include <vorex/debug_locks.h>
#include <vorex/init.h>
#include <vorex/kdebug.h>
#include <vorex/kernel.h>
#include <vorex/notifier.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/uaccess.h>

#include "kernel_limit.h"

int raw_show_trace;

static int __init set_raw_show_trace(char *) {
  raw_show_trace = 1;
  return 1;
}
__setup("raw_show_trace", set_raw_show_trace);

namespace {

constexpr int kField = 8;          // hex digits of a register or address
constexpr int kStackWords = 40;    // words of a stack dump before " ..."
constexpr int kCodeBefore = 3;     // instruction words shown before EPC ...
constexpr int kCodeAfter = 5;      // ... and after it
constexpr u32 kInterruptMask = HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK;
static_assert(kStackWords == 40 && kCodeBefore + 1 + kCodeAfter == 9);
static_assert(kInterruptMask == 0x1FFF00u, "hard and soft interrupt and NMI counts");
static_assert(TAINT_DIE == 7);

bool kernel_text(unsigned long addr) { return addr >= (unsigned long)_text && addr < (unsigned long)_etext; }

// A line under construction: appended to with printf formats, printed whole.
class line_buf {
 public:
  void add(const char *fmt, ...) __printf(2, 3) {
    va_list args;
    va_start(args, fmt);
    len_ += vscnprintf(buf_ + len_, sizeof(buf_) - len_, fmt, args);
    va_end(args);
  }
  // Prints the line (and a newline when asked) and starts an empty one.
  void flush(bool newline = true) {
    printk(newline ? "%s\n" : "%s", buf_);
    len_ = 0;
    buf_[0] = 0;
  }

 private:
  char buf_[128] = {};
  size_t len_ = 0;
};

// One word at addr through the fault-tolerant routines, under the caller's address limit; false
// when it cannot be read. Page faults stay off: a dump may run with interrupts disabled and
// locks held, where the fault handler could not sleep for a page.
template <typename T> bool read_word(const T *addr, T *value) {
  pagefault_disable();
  unsigned long left = copy_from_user(value, addr, sizeof(T));
  pagefault_enable();
  return left == 0;
}

// The raw call trace: every word on the stack from sp to the end of its 8 KB kernel stack that
// is a kernel text address.
void show_raw_backtrace(unsigned long reg29) {
  unsigned long *sp = (unsigned long *)(reg29 & ~3ul);
  printk("Call Trace:\n");
  while ((unsigned long)sp & (THREAD_SIZE - 1)) {
    unsigned long addr;
    if (!read_word(sp++, &addr)) {
      printk(" (Bad stack address)");
      break;
    }
    if (kernel_text(addr)) printk("[<%p>] %pS\n", (void *)addr, (void *)addr);
  }
  printk("\n");
}

void show_backtrace(struct task_struct *task, const struct pt_regs *regs) {
  unsigned long sp = regs->regs[29], ra = regs->regs[31], pc = regs->cp0_epc;
  if (raw_show_trace || user_mode(regs) || !kernel_text(pc)) {
    show_raw_backtrace(sp);
    return;
  }
  if (!task) task = current;
  printk("Call Trace:\n");
  do {
    printk("[<%p>] %pS\n", (void *)pc, (void *)pc);
    pc = unwind_stack(task, &sp, pc, &ra);
  } while (pc);
  printk("\n");
}

// The stack words from the frame's stack pointer up to the next 4 KB boundary (at most 40),
// then the call trace.
void show_stacktrace(struct task_struct *task, const struct pt_regs *regs) {
  const unsigned long *sp = (const unsigned long *)(regs->regs[29] & ~3ul);
  line_buf line;
  line.add("Stack :");
  int i = 0;
  while ((unsigned long)sp & (PAGE_SIZE - 1)) {
    if (i == kStackWords) {
      line.add(" ...");
      break;
    }
    if (i && i % 8 == 0) {
      line.flush();
      line.add("\t ");
    }
    unsigned long word;
    if (!read_word(sp++, &word)) {
      line.add(" (Bad stack address)");
      break;
    }
    line.add(" %0*lx", kField, word);
    i++;
  }
  line.flush();
  show_backtrace(task, regs);
}

void show_status(u32 status) {
  line_buf line;
  line.add("Status: %08x\t", status);
  if (cpu_opt(CPU_OPT_R4K_EXC)) {
    if (status & ST0_KX) line.add("KX ");
    if (status & ST0_SX) line.add("SX ");
    if (status & ST0_UX) line.add("UX ");
    static const char *const modes[4] = {"KERNEL ", "SUPERVISOR ", "USER ", "BAD_MODE "};
    line.add("%s", modes[(status >> 3) & 3]);
    if (status & ST0_ERL) line.add("ERL ");
    if (status & ST0_EXL) line.add("EXL ");
    if (status & ST0_IE) line.add("IE ");
  } else {
    static const char *const bits[6] = {"IEc ", "KUc ", "IEp ", "KUp ", "IEo ", "KUo "};
    for (int b = 5; b >= 0; b--)
      if (status & (1u << b)) line.add("%s", bits[b]);
  }
  line.flush();
}

DEFINE_RAW_SPINLOCK(die_lock);
int die_counter;

}  // namespace

atomic_t dump_lock = ATOMIC_INIT(-1);

void show_regs(struct pt_regs *regs) {
  show_regs_print_info(KERN_DEFAULT);
  for (int i = 0; i < 32; i += 4) {
    line_buf line;
    line.add("$%2d   :", i);
    for (int r = i; r < i + 4; r++) {
      if (r == 26 || r == 27)  // k0 and k1: the exception entry's scratch, meaningless here
        line.add(" %*s", kField, "");
      else
        line.add(" %0*lx", kField, r ? (unsigned long)regs->regs[r] : 0ul);
    }
    line.flush();
  }
  printk("Hi    : %0*lx\n", kField, (unsigned long)regs->hi);
  printk("Lo    : %0*lx\n", kField, (unsigned long)regs->lo);
  printk("epc   : %0*lx %pS\n", kField, (unsigned long)regs->cp0_epc, (void *)(unsigned long)regs->cp0_epc);
  printk("ra    : %0*lx %pS\n", kField, (unsigned long)regs->regs[31], (void *)(unsigned long)regs->regs[31]);
  show_status(regs->cp0_status);
  u32 cause = regs->cp0_cause, code = (cause & 0x7C) >> 2;
  printk("Cause : %08x (ExcCode %02x)\n", cause, code);
  if (code >= 1 && code <= 5) printk("BadVA : %0*lx\n", kField, (unsigned long)regs->cp0_badvaddr);
  printk("PrId  : %08x (%s)\n", read_c0_prid(), __cpu_name[smp_processor_id()]);
}

void show_code(unsigned int *pc) {
  // An odd address is a compressed-ISA one: show 16-bit halfwords.
  const bool half = (unsigned long)pc & 1;
  const u16 *pc16 = (const u16 *)((unsigned long)pc & ~1ul);
  line_buf line;
  line.add("\nCode:");
  for (int i = -kCodeBefore; i <= kCodeAfter; i++) {
    unsigned int insn;
    bool ok;
    if (half) {
      u16 h;
      ok = read_word(pc16 + i, &h);
      insn = h;
    } else {
      ok = read_word(pc + i, &insn);
    }
    if (!ok) {
      line.add(" (Bad address in epc)\n");
      break;
    }
    line.add("%c%0*x%c", i ? ' ' : '<', half ? 4 : 8, insn, i ? ' ' : '>');
  }
  line.flush(false);
}

void show_registers(struct pt_regs *regs) {
  struct thread_info *ti = current_thread_info();
  show_regs(regs);
  print_modules();
  printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", current->comm, current->pid, (void *)ti,
         (void *)current, kField, ti->tls_pointer);
  if (cpu_opt(CPU_OPT_ULRI)) {
    unsigned long tls = read_c0_userlocal();
    if (tls != ti->tls_pointer) printk("*HwTLS: %0*lx\n", kField, tls);
  }
  {
    kernel_limit_if kernel(!user_mode(regs));
    show_stacktrace(current, regs);
    show_code((unsigned int *)(unsigned long)regs->cp0_epc);
    printk("\n");
  }
}

void show_stack(struct task_struct *task, unsigned long *sp) {
  struct pt_regs regs = {};
  regs.cp0_status = ST0_CU0;  // a kernel-mode frame
  if (sp) {
    regs.regs[29] = (unsigned long)sp;
  } else if (task && task != current) {
    regs.regs[29] = task->thread.saved_sp;
    regs.cp0_epc = task->thread.saved_ra;
  } else {
    // Here and now: this function's stack pointer and return address, and a place inside it.
    unsigned long pc, s;
    __asm__ __volatile__("move %0, $sp\n1:\tla %1, 1b" : "=r"(s), "=r"(pc));
    regs.regs[29] = s;
    regs.regs[31] = (unsigned long)__builtin_return_address(0);
    regs.cp0_epc = pc;
  }
  kernel_limit_if limit(true);
  show_stacktrace(task, &regs);
}

void dump_stack() {
  const int none = -1;
  unsigned long flags;
  bool nested;
  for (;;) {
    flags = arch_local_irq_save();
    int cpu = smp_processor_id();
    int old = atomic_cmpxchg(&dump_lock, none, cpu);
    if (old == none || old == cpu) {
      nested = old == cpu;  // a dump inside a dump on this CPU (a notifier, an NMI) goes on
      break;
    }
    arch_local_irq_restore(flags);
    __asm__ __volatile__("" ::: "memory");
  }
  dump_stack_print_info(KERN_DEFAULT);
  show_stack(nullptr, nullptr);
  if (!nested) atomic_set(&dump_lock, none);
  arch_local_irq_restore(flags);
}

[[noreturn]] void die(const char *str, struct pt_regs *regs) {
  int sig = SIGSEGV;
  oops_enter();
  if (notify_die(DIE_OOPS, str, regs, 0, (int)((regs->cp0_cause & 0x7C) >> 2), SIGSEGV) == NOTIFY_STOP) sig = 0;
  if (console_loglevel) console_loglevel = 15;

  _raw_spin_lock_irq(&die_lock);
  bust_spinlocks(1);
  printk("%s[#%d]:\n", str, ++die_counter);
  show_registers(regs);
  add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
  _raw_spin_unlock_irq(&die_lock);
  // The report is out: printk and the scheduler's checks stop breaking locks and keeping quiet
  // for it (left raised, every later report on this system would be treated as part of an oops).
  bust_spinlocks(0);
  oops_exit();

  if (preempt_count() & kInterruptMask) panic("Fatal exception in interrupt");
  if (panic_on_oops) panic("Fatal exception");
  do_exit(sig);
}
