// The architecture's SMP core: CPU maps, the secondary start-up and the cross-CPU TLB flushes.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/smp.h>

struct task_struct;

extern cpumask_t cpu_callin_map;
extern cpumask_t cpu_sibling_setup_map, cpu_core_setup_map;
extern cpumask_t cpu_sibling_map[NR_CPUS];
extern cpumask_t cpu_core_map[NR_CPUS];
extern cpumask_t cpu_foreign_map[NR_CPUS];
extern cpumask_t cpu_coherent_mask;
extern int smp_num_siblings;

// The generic SMP core's architecture calls (smp_prepare_cpus, smp_cpus_done, smp_send_stop) are
// declared in <vorex/smp.h>.
int __cpu_up(unsigned int cpu, struct task_struct *tidle);
extern "C" [[noreturn]] void start_secondary();
// Taking the calling CPU offline (inside stop_machine, on that CPU): 0 or a negative errno; and
// the controlling CPU's part once it reached its idle death.
int __cpu_disable();
void __cpu_die(unsigned int cpu);
int setup_profiling_timer(unsigned int multiplier);
void calculate_cpu_foreign_map();
void smp_send_reschedule(int cpu);

// How long __cpu_up waits for a started CPU to call in.
#define CPU_CALLIN_TIMEOUT_US 1000000u

// Platform part (the TLMIPS core).
extern cpumask_t tlmips_booted_mask;
extern unsigned long tlmips_smp_boot_sp, tlmips_smp_boot_gp;
void play_dead();
