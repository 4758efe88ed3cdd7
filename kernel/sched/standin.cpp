// Stand-ins for the scheduler, which is not built yet. Each goes when its real definition lands.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_clock.h>
#include <vorex/standin.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>
#include <vorex/cpumask.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/thread_info_offsets.h>

void arch_cpu_idle_dead();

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

// The boot CPU's idle loop does not exist yet; a secondary CPU idles in WAIT between
// interrupts, and hands itself to the hot-unplug path once it is taken offline.
[[noreturn]] VX_STANDIN(kernel/sched) void cpu_startup_entry() {
  if (smp_processor_id() == 0) panic("STANDIN: the boot CPU's idle loop is not built yet; start-up ends here");
  for (;;) {
    if (!cpu_online((unsigned int)smp_processor_id())) arch_cpu_idle_dead();
    arch_local_irq_disable();
    arch_cpu_idle();
  }
}
// A reschedule request has nothing to switch to; the interrupt return path sees the flag.
VX_STANDIN(kernel/sched) void scheduler_ipi() {}
// The idle task of an offline CPU has no address space to drop yet.
VX_STANDIN(kernel/sched) void idle_task_exit() {}

// No tasks yet; the initcalls run on the boot task.
VX_STANDIN(kernel/sched) int initcall_caller_pid() { return 0; }

// The preemption counter: the running thread's word in its thread_info (each CPU runs its own
// thread, so the two never share a counter).
static inline volatile u32 *boot_preempt_word() { return current_thread_info_word(TI_PRE_COUNT); }
VX_STANDIN(kernel/sched) unsigned int preempt_count() { return *boot_preempt_word(); }
VX_STANDIN(kernel/sched) void preempt_count_add(unsigned int val) { *boot_preempt_word() = *boot_preempt_word() + val; }
VX_STANDIN(kernel/sched) void preempt_count_sub(unsigned int val) { *boot_preempt_word() = *boot_preempt_word() - val; }
VX_STANDIN(kernel/sched) void preempt_disable() { *boot_preempt_word() = *boot_preempt_word() + 1; }
VX_STANDIN(kernel/sched) void preempt_enable_no_resched() { *boot_preempt_word() = *boot_preempt_word() - 1; }
VX_STANDIN(kernel/sched) void preempt_enable() { *boot_preempt_word() = *boot_preempt_word() - 1; }

// The current task's active address space, one per CPU.
static struct mm_struct *active_mm_standin[NR_CPUS];
VX_STANDIN(kernel/sched) struct mm_struct *current_active_mm() { return active_mm_standin[smp_processor_id()]; }
VX_STANDIN(kernel/sched) void set_current_active_mm(struct mm_struct *mm) { active_mm_standin[smp_processor_id()] = mm; }

// One flow of control and no scheduler: there is no task to name, nothing to yield to, and a
// "sleep" returns at once; callers re-test their condition (another CPU must make it true).
VX_STANDIN(kernel/sched) void set_current_state(long) { barrier(); }
VX_STANDIN(kernel/sched) bool need_resched() { return false; }
// The boot task becomes the idle task only when the scheduler exists.
VX_STANDIN(kernel/sched) bool is_idle_task(const struct task_struct *) { return false; }
VX_STANDIN(kernel/sched) int _cond_resched() { return 0; }
VX_STANDIN(kernel/sched) int wake_up_process(struct task_struct *) { return 0; }
// Nobody can sleep, so a sleep ends at once as if interrupted: the caller reports
// -ERESTARTSYS instead of hanging.
VX_STANDIN(kernel/sched) int signal_pending_state(long state, struct task_struct *) { return state != TASK_RUNNING; }

// Nothing sleeps yet, so nothing is ever woken.
VX_STANDIN(kernel/sched) void __set_current_state(long) {}
VX_STANDIN(kernel/sched) int try_to_wake_up(struct task_struct *, unsigned int, int) { return 0; }
VX_STANDIN(kernel/sched) int wake_up_state(struct task_struct *, unsigned int) { return 0; }
VX_STANDIN(kernel/sched) int default_wake_function(struct wait_queue_entry *, unsigned, int, void *) { return 0; }
// A sleep ends at once, its time used up.
VX_STANDIN(kernel/sched) long io_schedule_timeout(long) { return 0; }
// No kernel threads yet.
VX_STANDIN(kernel/sched) bool is_kthread_should_stop() { return false; }

// The page-fault-disabled count belongs to the task; until tasks exist one boot-wide count
// stands for it. Unbalanced enables are reported under the line the warning has always carried.
static int pagefault_disabled_standin;
VX_STANDIN(kernel/sched) void pagefault_disable() {
  pagefault_disabled_standin++;
  barrier();
}
VX_STANDIN(kernel/sched) void pagefault_enable() {
  barrier();
  if (--pagefault_disabled_standin < 0) {
    pagefault_disabled_standin = 0;
    warn_slowpath_null("include/vorex/uaccess.h", 15);
  }
}

VX_STANDIN_SETUP(kernel/sched, "relax_domain_level=", standin_relax_domain_level);
VX_STANDIN_SETUP(kernel/sched, "isolcpus=", standin_isolcpus);



// The scheduler's tick, the CPU-time charge and the load average arrive with their owners.
VX_STANDIN(kernel/sched) void scheduler_tick() {}
VX_STANDIN(kernel/sched) void account_process_tick(struct task_struct *, int) {}
VX_STANDIN(kernel/sched) void calc_global_load(unsigned long) {}
