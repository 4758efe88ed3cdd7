// Stand-ins for the scheduler, which is not built yet. Each goes when its real definition lands.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel/sched, sched_init)
VX_STANDIN_STEP(kernel/sched, sched_clock_init)
VX_STANDIN_STEP(kernel/sched, wait_for_kthreadd)
VX_STANDIN_STEP(kernel/sched, allow_all_nodes_and_cpus)
VX_STANDIN_STEP(kernel/sched, sched_init_smp)

// The boot task is the only task: a reschedule has nothing to switch to, so it only drops the
// request (bit 2 of the thread flags at gp + 4).
extern "C" VX_STANDIN(kernel/sched) void schedule() {
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  volatile unsigned int *flags = (volatile unsigned int *)(gp + 4);
  *flags = *flags & ~(1u << 2);
}
extern "C" VX_STANDIN(kernel/sched) void schedule_tail(struct task_struct *) {}

[[noreturn]] VX_STANDIN(kernel/sched) void cpu_startup_entry() {
  panic("STANDIN: the boot CPU's idle loop is not built yet; start-up ends here");
}

// No tasks yet; the initcalls run on the boot task.
VX_STANDIN(kernel/sched) int initcall_caller_pid() { return 0; }

// The preemption counter lives in thread_info, which the thread code brings; until then one
// boot-wide counter stands for it.
static unsigned int boot_preempt_count;
VX_STANDIN(kernel/sched) unsigned int preempt_count() { return boot_preempt_count; }
VX_STANDIN(kernel/sched) void preempt_count_add(unsigned int val) { boot_preempt_count += val; }
VX_STANDIN(kernel/sched) void preempt_count_sub(unsigned int val) { boot_preempt_count -= val; }
VX_STANDIN(kernel/sched) void preempt_disable() { boot_preempt_count++; }
VX_STANDIN(kernel/sched) void preempt_enable_no_resched() { boot_preempt_count--; }
VX_STANDIN(kernel/sched) void preempt_enable() { boot_preempt_count--; }

// The current task's active address space, one per CPU.
static struct mm_struct *active_mm_standin[NR_CPUS];
VX_STANDIN(kernel/sched) struct mm_struct *current_active_mm() { return active_mm_standin[smp_processor_id()]; }
VX_STANDIN(kernel/sched) void set_current_active_mm(struct mm_struct *mm) { active_mm_standin[smp_processor_id()] = mm; }

VX_STANDIN_SETUP(kernel/sched, "relax_domain_level=", standin_relax_domain_level);
VX_STANDIN_SETUP(kernel/sched, "isolcpus=", standin_isolcpus);

VX_STANDIN(kernel/sched) int param_irqtime;

VX_STANDIN_PARAM(kernel/sched, "irqtime", &param_ops_int, 0400, 0, &param_irqtime);
