// SMP core: CPU ids, cross-CPU function calls, bringing up the other CPUs.
#pragma once

// Generic start-up.
void setup_nr_cpu_ids();
void call_function_init();
void smp_init();
// The architecture's part.
void smp_prepare_boot_cpu();
void smp_prepare_cpus(unsigned int max_cpus);
// The most CPUs to bring up ("nosmp": 0, "maxcpus=").
extern unsigned int setup_max_cpus;

typedef void (*smp_call_func_t)(void *info);
// Runs func(info) on `cpu`, waiting for it when `wait`; 0, or -ENXIO when the CPU is offline.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Runs func(info) on every other online CPU (waiting for each), or on every CPU including this one.
int smp_call_function(smp_call_func_t func, void *info, int wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// Makes every other online CPU take a function-call interrupt and waits for them: none of them
// is still inside a section with interrupts off that began before the call.
void kick_all_cpus_sync();
// Brings a present CPU online; 0 or a negative errno.
int cpu_up(unsigned int cpu);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_present(unsigned int cpu, bool present);
void notify_cpu_starting(unsigned int cpu);
struct task_struct;
// The idle task of a secondary CPU, and a task's stack (its thread_info at the base).
struct task_struct *idle_thread_get(unsigned int cpu);
void *task_stack_page(struct task_struct *tsk);
// Sends `cpu` the function-call interrupt; its handler runs the call queue, then irq_work.
void arch_send_call_function_single_ipi(int cpu);
// Stops the other CPUs (restart, halt, panic): they spin with interrupts off.
void smp_send_stop();
struct cpumask;
// Runs func(info) on every online CPU of `mask` (the calling CPU too, with interrupts off),
// waiting for all of them when `wait`.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
