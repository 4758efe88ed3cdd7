// Stand-ins for the kernel core (task creation, control groups, CPU sets, CPU hot-plug, SMP
// calls, process ids, the exception table, soft interrupts, credentials, signals, user-mode
// helpers, asynchronous calls, the resource tree, panic and symbol names), which is not built
// yet. Each goes when its real definition lands.
#include <vorex/async.h>
#include <vorex/cgroup.h>
#include <vorex/console.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/extable.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/ioport.h>
#include <vorex/kallsyms.h>
#include <vorex/kmod.h>
#include <vorex/moduleparam.h>
#include <vorex/pid.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel, set_task_stack_end_magic)
VX_STANDIN_STEP(kernel, cgroup_init_early)
VX_STANDIN_STEP(kernel, boot_cpu_init)
VX_STANDIN_STEP(kernel, setup_nr_cpu_ids)
VX_STANDIN_STEP(kernel, boot_cpu_state_init)
VX_STANDIN_STEP(kernel, pidhash_init)
VX_STANDIN_STEP(kernel, sort_main_extable)
VX_STANDIN_STEP(kernel, softirq_init)
VX_STANDIN_STEP(kernel, call_function_init)
VX_STANDIN_STEP(kernel, pidmap_init)
VX_STANDIN_STEP(kernel, cred_init)
VX_STANDIN_STEP(kernel, fork_init)
VX_STANDIN_STEP(kernel, proc_caches_init)
VX_STANDIN_STEP(kernel, signals_init)
VX_STANDIN_STEP(kernel, cpuset_init)
VX_STANDIN_STEP(kernel, cgroup_init)
VX_STANDIN_STEP(kernel, smp_init)
VX_STANDIN_STEP(kernel, cpuset_init_smp)
VX_STANDIN_STEP(kernel, usermodehelper_enable)
VX_STANDIN_STEP(kernel, async_synchronize_full)

VX_STANDIN(kernel) int panic_timeout;

// The resource tree: the root of memory space, and claims that always succeed.
VX_STANDIN(kernel) struct resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM};
VX_STANDIN(kernel) int request_resource(struct resource *, struct resource *) { return 0; }

// Only CPU 0 is possible until the SMP bring-up marks the second thread.
VX_STANDIN(kernel) unsigned int possible_cpu_bits() { return 1u; }
static unsigned int cpu_possible_bits;
VX_STANDIN(kernel) void set_cpu_possible(unsigned int cpu, bool possible) {
  if (possible) cpu_possible_bits |= 1u << cpu;
  else cpu_possible_bits &= ~(1u << cpu);
}

// No symbol table in the image yet; names print as addresses.
VX_STANDIN(kernel) int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

// Bottom-half disabling. Until soft interrupts exist nothing raises them, so enabling has
// nothing to run and only takes the count back off.
VX_STANDIN(kernel) void __local_bh_disable_ip(unsigned long, unsigned int cnt) { preempt_count_add(cnt); }
VX_STANDIN(kernel) void __local_bh_enable_ip(unsigned long, unsigned int cnt) { preempt_count_sub(cnt); }

VX_STANDIN_SETUP(kernel, "coredump_filter=", standin_coredump_filter);
VX_STANDIN_EARLY_PARAM(kernel, "oops", standin_oops);
VX_STANDIN_SETUP(kernel, "iomem=", standin_iomem);
VX_STANDIN_SETUP(kernel, "reserve=", standin_reserve);
VX_STANDIN_SETUP(kernel, "print-fatal-signals=", standin_print_fatal_signals);
VX_STANDIN_SETUP(kernel, "reboot=", standin_reboot);
VX_STANDIN_EARLY_PARAM(kernel, "maxcpus", standin_maxcpus);
VX_STANDIN_EARLY_PARAM(kernel, "nr_cpus", standin_nr_cpus);
VX_STANDIN_EARLY_PARAM(kernel, "nosmp", standin_nosmp);
VX_STANDIN_SETUP(kernel, "cgroup_no_v1=", standin_cgroup_no_v1);
VX_STANDIN_SETUP(kernel, "cgroup_disable=", standin_cgroup_disable);

VX_STANDIN(kernel) bool param_crash_kexec_post_notifiers;
VX_STANDIN(kernel) int param_panic_on_warn;
VX_STANDIN(kernel) int param_pause_on_oops;
VX_STANDIN(kernel) int param_panic;
VX_STANDIN(kernel) bool param_workqueue__debug_force_rr_cpu;
VX_STANDIN(kernel) bool param_workqueue__power_efficient;
VX_STANDIN(kernel) bool param_workqueue__disable_numa;
VX_STANDIN(kernel) char *param_module_blacklist;
VX_STANDIN(kernel) int param_nomodule;
VX_STANDIN(kernel) bool param_module__sig_enforce;

VX_STANDIN_PARAM(kernel, "crash_kexec_post_notifiers", &param_ops_bool, 0644, 0, &param_crash_kexec_post_notifiers);
VX_STANDIN_PARAM(kernel, "panic_on_warn", &param_ops_int, 0644, 0, &param_panic_on_warn);
VX_STANDIN_PARAM(kernel, "pause_on_oops", &param_ops_int, 0644, 0, &param_pause_on_oops);
VX_STANDIN_PARAM(kernel, "panic", &param_ops_int, 0644, 0, &param_panic);
VX_STANDIN_PARAM(kernel, "workqueue.debug_force_rr_cpu", &param_ops_bool, 0644, 0, &param_workqueue__debug_force_rr_cpu);
VX_STANDIN_PARAM(kernel, "workqueue.power_efficient", &param_ops_bool, 0644, 0, &param_workqueue__power_efficient);
VX_STANDIN_PARAM(kernel, "workqueue.disable_numa", &param_ops_bool, 0644, 0, &param_workqueue__disable_numa);
VX_STANDIN_PARAM(kernel, "module_blacklist", &param_ops_charp, 0400, 0, &param_module_blacklist);
VX_STANDIN_PARAM(kernel, "nomodule", &param_ops_bint, 0, 0, &param_nomodule);
VX_STANDIN_PARAM(kernel, "module.sig_enforce", &param_ops_bool_enable_only, 0644, 0, &param_module__sig_enforce);
