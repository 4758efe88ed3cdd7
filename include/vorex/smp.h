// SMP core: CPU ids, cross-CPU function calls, bringing up the other CPUs.
#pragma once

// Generic start-up.
void setup_nr_cpu_ids();
void call_function_init();
void smp_init();
// The architecture's part.
void smp_prepare_boot_cpu();
void smp_prepare_cpus();

typedef void (*smp_call_func_t)(void *info);
// Runs func(info) on `cpu`, waiting for it when `wait`; 0, or -ENXIO when the CPU is offline.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Sends `cpu` the function-call interrupt; its handler runs the call queue, then irq_work.
void arch_send_call_function_single_ipi(int cpu);
// Stops the other CPUs (restart, halt, panic): they spin with interrupts off.
void smp_send_stop();
struct cpumask;
// Runs func(info) on every online CPU of `mask` (the calling CPU too, with interrupts off),
// waiting for all of them when `wait`.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
