// SMP core: CPU ids, cross-CPU function calls, bringing up the other CPUs.
#pragma once

#include <vorex/cpu.h>
#include <vorex/llist.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/types.h>

// This CPU's number, with preemption off until put_cpu.
static inline int get_cpu() {
  preempt_disable();
  return smp_processor_id();
}
static inline void put_cpu() { preempt_enable(); }

// Generic start-up.
void setup_nr_cpu_ids();
void call_function_init();
void smp_init();
void smp_announce();
void arch_disable_smp_support();
// The architecture's part.
void smp_prepare_boot_cpu();
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
// The most CPUs to bring up ("nosmp": 0, "maxcpus=").
extern unsigned int setup_max_cpus;

typedef void (*smp_call_func_t)(void *info);

// A cross-CPU call request. While CSD_FLAG_LOCK is set the record belongs to its sender's
// request in flight; the target clears it before an asynchronous call and after a synchronous
// one (CSD_FLAG_SYNCHRONOUS: the sender waits for the function to return).
struct call_single_data {
  struct llist_node llist;
  smp_call_func_t func;
  void *info;
  unsigned int flags;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct call_single_data) == 16, "link, function, argument, flags");
#endif
#define CSD_FLAG_LOCK 0x01u
#define CSD_FLAG_SYNCHRONOUS 0x02u

// Runs func(info) on `cpu`, waiting for it when `wait`; 0, or -ENXIO when the CPU is out of
// range or offline. On this CPU it runs at once with interrupts off.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Queues the caller's record (function and argument set) for `cpu` without waiting.
int smp_call_function_single_async(int cpu, struct call_single_data *csd);
struct cpumask;
// On this CPU if the mask holds it, else on the first online CPU of the mask; -ENXIO if none.
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
// On the online CPUs of the mask other than this one.
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// On every other online CPU; 0.
int smp_call_function(smp_call_func_t func, void *info, int wait);
// On every other online CPU, then here with interrupts off; 0.
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// On the mask's other online CPUs, then here (if in the mask) with interrupts off.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// On the online CPUs for which cond_func(cpu, info) is true.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags);
// Returns once every other CPU has taken an interrupt since the call.
void kick_all_cpus_sync();
// Sends every other online CPU that sits in its idle loop a reschedule interrupt.
void wake_up_all_idle_cpus();
// The function-call interrupt's handler: runs this CPU's queue, then the raised irq_work items.
void generic_smp_call_function_single_interrupt();
void flush_smp_call_function_queue(bool warn_cpu_offline);
// Hotplug steps of the call queues.
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

void notify_cpu_starting(unsigned int cpu);
struct task_struct;
// The idle task of a secondary CPU, and a task's stack (its thread_info at the base).
struct task_struct *idle_thread_get(unsigned int cpu);
void *task_stack_page(struct task_struct *tsk);
// Sends `cpu` the function-call interrupt; its handler runs the call queue, then irq_work.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
// Stops the other CPUs (restart, halt, panic): they spin with interrupts off.
void smp_send_stop();
