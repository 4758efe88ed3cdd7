// Stand-ins for the architecture's kernel code that is not built yet: the cycle-counter reader,
// the trap handlers' neighbours (signal delivery, system-call tracing), the debugfs directory and
// the restart record. Each goes when its real definition lands.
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


// The architecture's debugfs directory "mips" comes with debugfs: none exists yet.
VX_STANDIN(arch/mips/kernel) struct dentry *mips_debugfs_dir;


// /proc/cpuinfo's full description is not built: one "processor" line per online CPU.
#include <vorex/cpumask.h>
#include <vorex/seq_file.h>
#include <asm/processor.h>
namespace {
void *standin_c_start(struct seq_file *, loff_t *pos) {
  unsigned int cpu = cpumask_next((int)*pos - 1, cpu_online_mask);
  if (cpu >= nr_cpu_ids) return nullptr;
  *pos = cpu;
  return (void *)(unsigned long)(cpu + 1);
}
void *standin_c_next(struct seq_file *m, void *, loff_t *pos) {
  ++*pos;
  return standin_c_start(m, pos);
}
void standin_c_stop(struct seq_file *, void *) {}
int standin_show_cpuinfo(struct seq_file *m, void *v) {
  seq_printf(m, "processor\t: %lu\n\n", (unsigned long)v - 1);
  return 0;
}
}  // namespace
// VX_STANDIN(arch/mips/kernel): cpuinfo_op prints one processor line per online CPU until the
// real /proc/cpuinfo iterator replaces this table.
const struct seq_operations cpuinfo_op = {standin_c_start, standin_c_stop, standin_c_next,
                                                                       standin_show_cpuinfo};
