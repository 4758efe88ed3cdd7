// STANDIN: the calls of the start-up sequence into subsystems that are not built yet. Each is
// defined in arch/mips/kernel/bringup_standins.cpp and logs one debug line; the owning
// subsystem replaces it with the real call and removes it from here.
#pragma once

#include <vorex/types.h>

// Declared in the order in which start_kernel in main.cpp calls them, from
// set_task_stack_end_magic to check_bugs.
void set_task_stack_end_magic();
void cgroup_init_early();
void boot_cpu_init();
void init_mm_cpumask_clear();
void setup_nr_cpu_ids();
void setup_per_cpu_areas();
void boot_cpu_state_init();
void smp_prepare_boot_cpu();
void build_all_zonelists();
void page_alloc_init();
void setup_log_buf();
void pidhash_init();
void vfs_caches_init_early();
void sort_main_extable();
void trap_init();
void mem_init();
void kmem_cache_init();
void percpu_init_late();
void vmalloc_init();
void sched_init();
void rcu_init();
void early_irq_init();
void init_IRQ();
void tick_init();
void init_timers();
void hrtimers_init();
void softirq_init();
void timekeeping_init();
void time_init();
void sched_clock_postinit();
void printk_nmi_init();
void call_function_init();
void kmem_cache_init_late();
void console_init();
void setup_per_cpu_pageset();
void sched_clock_init();
void calibrate_delay();
void pidmap_init();
void anon_vma_init();
void cred_init();
void fork_init();
void proc_caches_init();
void buffer_init();
void key_init();
void vfs_caches_init();
void signals_init();
void page_writeback_init();
void proc_root_init();
void nsfs_init();
void cpuset_init();
void cgroup_init();
void check_bugs();
// From here the order follows the calls made by rest_init and then by the first thread, ending
// with those kernel_init makes around free_initmem.
void rcu_scheduler_starting();
// Defined in main.cpp, where it waits on the completion that rest_init signals.
void wait_for_kthreadd();
void allow_all_nodes_and_cpus();
void smp_prepare_cpus();
void smp_init();
void sched_init_smp();
void page_alloc_init_late();
void cpuset_init_smp();
void shmem_init();
void driver_init();
void init_irq_proc();
void usermodehelper_enable();
void random_int_secret_init();
void prepare_namespace();
// Called both by populate_rootfs, when an initrd was given, and at the end of
// kernel_init_freeable.
void load_default_elevator_module();
void async_synchronize_full();
void free_initmem();
void flush_delayed_fput();
void rcu_end_inkernel_boot();

// Defined in main.cpp and null unless something sets it; start_kernel calls it only when it is
// non-null.
extern void (*late_time_init)();
extern unsigned int gfp_allowed_mask;
[[noreturn]] void cpu_startup_entry();
int open_console();
// kernel_init_freeable calls it with mode 0 and treats any nonzero result as the file being
// absent.
int sys_access(const char *filename, int mode);
// The argument and environment arrays end at a null pointer; run_init_process passes a 0 result
// back as success.
int do_execve(const char *filename, const char *const *argv, const char *const *envp);
