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

