// Stand-ins for the architecture's kernel code that is not built yet: the cycle-counter reader,
// the trap handlers' neighbours (the oops report, address errors, signal delivery, the branch
// decoder, system-call tracing), the stack unwinder, the vDSO and the restart record. Each goes
// when its real definition lands.
#include <asm/cpu-info.h>
#include <asm/debug.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/init.h>
#include <vorex/irq.h>
#include <vorex/standin.h>
#include <vorex/task_work.h>

#include <asm/bootinfo.h>
#include <asm/bugs.h>
#include <asm/cacheflush.h>
#include <asm/cpu-probe.h>
#include <asm/mipsregs.h>
#include <asm/qbl.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/tlmd.h>
#include <asm/traps.h>
#include <vorex/irq.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/timekeeping.h>
#include <vorex/sched.h>
#include <vorex/jiffies.h>
#include <vorex/timekeeper_internal.h>
#include <vorex/topology.h>
#include <asm/timex.h>
#include <vorex/errno.h>
#include <vorex/restart_block.h>
#include <vorex/kdebug.h>
#include <vorex/preempt.h>
#include <vorex/signal.h>
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>

// The cycle counter's reader, until the timer code provides it: the tick count.
VX_STANDIN(arch/mips/kernel) unsigned long random_get_entropy() { return jiffies; }

// The trap handlers' neighbours that arrive with the next wave.

// The oops report: the header line and the registers, then the task ends (or, in interrupt
// context, the system stops).
static int die_counter;
VX_STANDIN(arch/mips/kernel) void show_regs(struct pt_regs *regs) {
  for (int i = 0; i < 32; i += 4)
    printk("$%2d   : %08x %08x %08x %08x\n", i, regs->regs[i], regs->regs[i + 1], regs->regs[i + 2],
           regs->regs[i + 3]);
  printk("Hi    : %08x\nLo    : %08x\nepc   : %08x\nra    : %08x\nStatus: %08x\nCause : %08x\n",
         regs->hi, regs->lo, regs->cp0_epc, regs->regs[31], regs->cp0_status, regs->cp0_cause);
}
VX_STANDIN(arch/mips/kernel) void show_code(unsigned int *) {}
[[noreturn]] VX_STANDIN(arch/mips/kernel) void die(const char *str, struct pt_regs *regs) {
  int sig = SIGSEGV;
  if (notify_die(DIE_OOPS, str, regs, 0, (int)((regs->cp0_cause & 0x7C) >> 2), SIGSEGV) == NOTIFY_STOP)
    sig = 0;
  printk("%s[#%d]:\n", str, ++die_counter);
  show_regs(regs);
  if (preempt_count() & 0x1FFF00) panic("Fatal exception in interrupt");
  do_exit(sig);
}

// Address errors (unaligned access emulation): a plain SIGBUS, or an oops in kernel mode.
extern "C" VX_STANDIN(arch/mips/kernel) void do_ade(struct pt_regs *regs) {
  if (!user_mode(regs)) die("Unhandled kernel unaligned access", regs);
  force_sig(SIGBUS, current);
}

extern "C" VX_STANDIN(arch/mips/kernel) void syscall_trace_leave(struct pt_regs *) {}

// System-call tracing, auditing and secure computing refuse nothing yet: the call goes on under
// its own number.
extern "C" VX_STANDIN(arch/mips/kernel) long syscall_trace_enter(struct pt_regs *, long syscall) { return syscall; }

VX_STANDIN_SETUP(arch/mips/kernel, "raw_show_trace", standin_raw_show_trace);

// The stack unwinder is not built yet: the report says so instead of a trace.
VX_STANDIN(arch/mips/kernel) void dump_stack() { printk(KERN_DEFAULT "Call Trace: (not available)\n"); }

// The architecture's debugfs directory "mips" comes with debugfs: none exists yet.
VX_STANDIN(arch/mips/kernel) struct dentry *mips_debugfs_dir;

VX_STANDIN(arch/mips/kernel) void show_stack(struct task_struct *, unsigned long *) { dump_stack(); }
