// Stand-ins for the kernel core (task creation, control groups, CPU sets, CPU hot-plug, SMP
// calls, process ids, the exception table, soft interrupts, credentials, signals, user-mode
// helpers, asynchronous calls, the resource tree, panic, symbol names, static keys, capabilities
// and workqueues), which is not built yet. Each goes when its real definition lands.
#include <vorex/async.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/console.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/extable.h>
#include <vorex/kdebug.h>
#include <vorex/notifier.h>
#include <asm/thread_info_offsets.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/ioport.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/jump_label.h>
#include <vorex/kallsyms.h>
#include <vorex/kmod.h>
#include <vorex/module.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/pid.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/cpu.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/standin.h>
#include <vorex/stop_machine.h>
#include <vorex/workqueue.h>
#include <vorex/kstrtox.h>
#include <vorex/registry.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>

// Signals: a forced signal is recorded (number, code, address) and marked pending on the
// running thread, so that the way back to user mode runs its work loop.
VX_STANDIN(kernel) struct siginfo standin_forced_signal;
VX_STANDIN(kernel) int standin_forced_count;
VX_STANDIN(kernel) int force_sig_info(int sig, struct siginfo *info, struct task_struct *) {
  standin_forced_signal = *info;
  standin_forced_signal.si_signo = sig;
  standin_forced_count++;
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  volatile u32 *flags = (volatile u32 *)(gp + TI_FLAGS);
  *flags = *flags | (1u << TIF_SIGPENDING);
  return 0;
}
VX_STANDIN(kernel) void force_sig(int sig, struct task_struct *t) {
  struct siginfo info = {};
  info.si_signo = sig;
  force_sig_info(sig, &info, t);
}

// Tasks do not exist yet: an exit goes to the hook a test harness set, or stops the kernel.
VX_STANDIN(kernel) void (*standin_exit_hook)(long code);
[[noreturn]] VX_STANDIN(kernel) void do_exit(long code) {
  if (standin_exit_hook) standin_exit_hook(code);
  panic("STANDIN: do_exit(%ld) with no tasks", code);
}

VX_STANDIN_STEP(kernel, set_task_stack_end_magic)
VX_STANDIN_STEP(kernel, cgroup_init_early)
VX_STANDIN_STEP(kernel, boot_cpu_init)
VX_STANDIN_STEP(kernel, setup_nr_cpu_ids)
VX_STANDIN_STEP(kernel, boot_cpu_state_init)
VX_STANDIN_STEP(kernel, pidhash_init)
VX_STANDIN_STEP(kernel, call_function_init)
VX_STANDIN_STEP(kernel, pidmap_init)
VX_STANDIN_STEP(kernel, cred_init)
VX_STANDIN_STEP(kernel, fork_init)
VX_STANDIN_STEP(kernel, proc_caches_init)
VX_STANDIN_STEP(kernel, signals_init)
VX_STANDIN_STEP(kernel, cpuset_init)
VX_STANDIN_STEP(kernel, cgroup_init)
VX_STANDIN_STEP(kernel, cpuset_init_smp)
VX_STANDIN_STEP(kernel, usermodehelper_enable)
VX_STANDIN_STEP(kernel, async_synchronize_full)

VX_STANDIN(kernel) int panic_timeout;

// The resource tree: the root of memory space, and claims that always succeed.
VX_STANDIN(kernel) struct resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM};
VX_STANDIN(kernel) int request_resource(struct resource *, struct resource *) { return 0; }

// The possible CPUs, as the architecture set-up marks them.
static unsigned int cpu_possible_bits;
VX_STANDIN(kernel) unsigned int possible_cpu_bits() { return cpu_possible_bits; }
VX_STANDIN(kernel) void set_cpu_possible(unsigned int cpu, bool possible) {
  if (possible) cpu_possible_bits |= 1u << cpu;
  else cpu_possible_bits &= ~(1u << cpu);
}

// The number of possible CPU numbers (capped by the architecture's possible map) and the online
// and present masks.
VX_STANDIN(kernel) unsigned int nr_cpu_ids = NR_CPUS;
VX_STANDIN(kernel) struct cpumask __cpu_online_mask = {{1}};
static struct cpumask cpu_present_standin;
VX_STANDIN(kernel) void set_cpu_online(unsigned int cpu, bool online) {
  if (online) cpumask_set_cpu(cpu, &__cpu_online_mask);
  else cpumask_clear_cpu((int)cpu, &__cpu_online_mask);
}
VX_STANDIN(kernel) void set_cpu_present(unsigned int cpu, bool present) {
  if (present) cpumask_set_cpu(cpu, &cpu_present_standin);
  else cpumask_clear_cpu((int)cpu, &cpu_present_standin);
}
// No hot-plug state machine yet: nothing runs when a CPU starts.
VX_STANDIN(kernel) void notify_cpu_starting(unsigned int) {}

// The most CPUs to bring up: "nosmp" makes it 0, "maxcpus=N" N.
VX_STANDIN(kernel) unsigned int setup_max_cpus = NR_CPUS;
VX_STANDIN(kernel) int __init standin_nosmp(char *) {
  setup_max_cpus = 0;
  return 0;
}
early_param("nosmp", standin_nosmp);
VX_STANDIN_ENTRY("kernel", "option", "nosmp");
VX_STANDIN(kernel) int __init standin_maxcpus(char *str) {
  if (str) setup_max_cpus = (unsigned int)simple_strtoul(str, nullptr, 0);
  return 0;
}
early_param("maxcpus", standin_maxcpus);
VX_STANDIN_ENTRY("kernel", "option", "maxcpus");

// No task records yet: the second CPU's idle task is a bare, aligned stack whose thread_info
// names the CPU; the task pointer is the stack's own address.
alignas(8192) static unsigned long idle1_stack[8192 / sizeof(unsigned long)];
VX_STANDIN(kernel) struct task_struct *idle_thread_get(unsigned int cpu) {
  if (cpu != 1) return nullptr;
  u32 *ti = reinterpret_cast<u32 *>(idle1_stack);
  ti[TI_TASK / 4] = (u32)(unsigned long)idle1_stack;
  ti[TI_CPU / 4] = cpu;
  ti[TI_PRE_COUNT / 4] = 0;
  ti[TI_FLAGS / 4] = 0;
  return reinterpret_cast<struct task_struct *>(idle1_stack);
}
VX_STANDIN(kernel) void *task_stack_page(struct task_struct *tsk) { return tsk; }

// CPU bring-up without the hot-plug state machine: start the CPU and mark it online.
VX_STANDIN(kernel) int cpu_up(unsigned int cpu) {
  if (cpu_online(cpu)) return 0;
  if (!(cpu_present_standin.bits[0] & (1u << cpu))) return -EINVAL;
  return __cpu_up(cpu, idle_thread_get(cpu));
}
VX_STANDIN(kernel) void smp_init() {
  for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
    if (num_online_cpus() >= setup_max_cpus) break;
    if (!cpu_online(cpu)) cpu_up(cpu);
  }
}

// Cross-CPU calls: one pending call per target CPU, raised with the call IPI and run by the
// target's IPI handler. A waiting caller keeps the call on its stack and spins until it has run;
// a caller that does not wait hands it over in a per-target slot and spins only until the target
// has taken it.
struct standin_call {
  smp_call_func_t func;
  void *info;
  volatile int done;
};
static struct standin_call *volatile standin_call_slot[NR_CPUS];
static struct standin_call standin_async_call[NR_CPUS];
static DEFINE_SPINLOCK(standin_call_lock);
VX_STANDIN(kernel) void generic_smp_call_function_single_interrupt() {
  int cpu = smp_processor_id();
  struct standin_call *c = standin_call_slot[cpu];
  if (!c) return;
  standin_call_slot[cpu] = nullptr;
  smp_call_func_t func = c->func;
  void *info = c->info;
  if (c == &standin_async_call[cpu]) {
    __atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
    func(info);
    return;
  }
  func(info);
  __atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
}
static void standin_call_remote(int cpu, smp_call_func_t func, void *info, int wait) {
  struct standin_call on_stack = {func, info, 0};
  struct standin_call *c = wait ? &on_stack : &standin_async_call[cpu];
  for (;;) {
    {
      spin_guard_irqsave guard(&standin_call_lock);
      if (!standin_call_slot[cpu]) {
        c->func = func;
        c->info = info;
        c->done = 0;
        standin_call_slot[cpu] = c;
        mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION);
        break;
      }
    }
  }
  while (!__atomic_load_n(&c->done, __ATOMIC_ACQUIRE)) {
  }
}
VX_STANDIN(kernel) int smp_call_function(smp_call_func_t func, void *info, int wait) {
  int self = smp_processor_id();
  int cpu;
  for_each_online_cpu(cpu) {
    if ((int)cpu != self) standin_call_remote((int)cpu, func, info, wait);
  }
  return 0;
}
VX_STANDIN(kernel) int on_each_cpu(smp_call_func_t func, void *info, int wait) {
  smp_call_function(func, info, wait);
  unsigned long flags;
  local_irq_save(flags);
  func(info);
  local_irq_restore(flags);
  return 0;
}

// CPUs never go away until the hot-plug core exists, so the chain never runs.
VX_STANDIN(kernel) int register_cpu_notifier(struct notifier_block *) { return 0; }

// Static keys without code patching: the count alone says whether a key is on.
VX_STANDIN(kernel) bool static_key_initialized;
VX_STANDIN(kernel) void static_key_slow_dec(struct static_key *key) {
  if (!static_key_initialized)
    warn_slowpath_fmt("include/vorex/jump_label", 202, "%s used before call to jump_label_init",
                      "static_key_slow_dec");
  __atomic_fetch_sub(&key->enabled, 1, __ATOMIC_SEQ_CST);
}

// No symbol table in the image yet, so no address has a name.
VX_STANDIN(kernel) const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *) {
  return nullptr;
}

// No credentials yet; until tasks carry them nobody holds a capability (so nobody is trusted
// with kernel addresses), and the credentials read are the boot task's all-zero ids.
VX_STANDIN(kernel) bool has_capability_noaudit(struct task_struct *, int) { return false; }
static const struct cred boot_cred_standin = {};
VX_STANDIN(kernel) const struct cred *current_cred() { return &boot_cred_standin; }

// No workqueues yet: nothing is queued (callers see "not queued", which their designs
// tolerate), so nothing is ever pending or running.
VX_STANDIN(kernel) struct workqueue_struct *system_wq;
VX_STANDIN(kernel) bool queue_work_on(int, struct workqueue_struct *, struct work_struct *) { return false; }
VX_STANDIN(kernel) bool cancel_work_sync(struct work_struct *) { return false; }

VX_STANDIN_SETUP(kernel, "coredump_filter=", standin_coredump_filter);
VX_STANDIN_EARLY_PARAM(kernel, "oops", standin_oops);
VX_STANDIN_SETUP(kernel, "iomem=", standin_iomem);
VX_STANDIN_SETUP(kernel, "reserve=", standin_reserve);
VX_STANDIN_SETUP(kernel, "print-fatal-signals=", standin_print_fatal_signals);
VX_STANDIN_SETUP(kernel, "reboot=", standin_reboot);
VX_STANDIN_EARLY_PARAM(kernel, "nr_cpus", standin_nr_cpus);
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

// No CPU comes or goes yet, so the hotplug read lock has nothing to hold off.
VX_STANDIN(kernel) void get_online_cpus() {}
VX_STANDIN(kernel) void put_online_cpus() {}
// No module loader yet: nothing is loaded.
VX_STANDIN(kernel) void print_modules() { printk(KERN_DEFAULT "Modules linked in:\n"); }
// No module loader: every record's owner is built in, so a reference is always taken.
VX_STANDIN(kernel) bool try_module_get(struct module *) { return true; }
VX_STANDIN(kernel) void module_put(struct module *) {}

// One CPU online: stopping the others means running with interrupts off here.
VX_STANDIN(kernel) int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = fn(data);
  local_irq_restore(flags);
  return ret;
}

// Cross-CPU calls arrive with the SMP bring-up: only this CPU can be reached.
VX_STANDIN(kernel) int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait) {
  if (cpu != smp_processor_id()) {
    if (!cpu_online((unsigned int)cpu)) return -ENXIO;
    standin_call_remote(cpu, func, info, wait);
    return 0;
  }
  unsigned long flags;
  local_irq_save(flags);
  func(info);
  local_irq_restore(flags);
  return 0;
}

// No irq_work yet.
VX_STANDIN(kernel) void irq_work_tick() {}
