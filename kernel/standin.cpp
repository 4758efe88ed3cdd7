// Stand-ins for the parts of the kernel core that are not built yet: signals,
// control groups and CPU sets, namespaces, symbol names, modules, the sysctl handlers and process
// tracing. Each goes when its real definition lands.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/rcupdate.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/console.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/freezer.h>
#include <vorex/fs_struct.h>
#include <vorex/ipc_task.h>
#include <vorex/nsproxy.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/cpuset.h>
#include <vorex/seq_file.h>
#include <vorex/sched/topology.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/extable.h>
#include <vorex/kdebug.h>
#include <vorex/kmsg_dump.h>
#include <asm/reboot.h>
#include <vorex/mutex.h>
#include <vorex/completion.h>
#include <vorex/rwsem.h>
#include <vorex/semaphore.h>
#include <vorex/timer.h>
#include <vorex/ww_mutex.h>
#include <vorex/string.h>
#include <asm/sections.h>
#include <vorex/notifier.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/ioport.h>
#include <vorex/irq_work.h>
#include <vorex/hrtimer.h>
#include <vorex/irqflags.h>
#include <vorex/jump_label.h>
#include <vorex/kallsyms.h>
#include <vorex/module.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/pid.h>
#include <vorex/rcutree.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/ptrace.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/smpboot.h>
#include <vorex/slab.h>
#include <vorex/kthread.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/cpu.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/reboot.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/standin.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>
#include <vorex/kstrtox.h>
#include <vorex/stop_machine.h>
#include <vorex/utsname.h>
#include <vorex/workqueue.h>
#include <vorex/exit.h>
#include <vorex/resource.h>
#include <vorex/task_work.h>
#include <asm/page.h>
#include <vorex/time64.h>
#include <vorex/jiffies.h>
#include <vorex/list.h>
#include <vorex/nsproxy.h>
#include <vorex/string.h>
#include <vorex/fs_struct.h>
#include <vorex/ipc_task.h>
#include <vorex/irq_work.h>
#include <vorex/err.h>
#include <vorex/registry.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>

// Secure computing comes later: no task has a filter, so nothing is refused; the mode reads 0
// and cannot be set.
#include <vorex/seccomp.h>
VX_STANDIN(kernel) int __secure_computing(int) { return 0; }
VX_STANDIN(kernel) long prctl_get_seccomp() { return current->seccomp_mode; }
VX_STANDIN(kernel) long prctl_set_seccomp(unsigned long, void *) { return -EINVAL; }

// Control groups: the one root group keeps no per-task state to drop.
VX_STANDIN(kernel) void cgroup_exit(struct task_struct *) {}

VX_STANDIN_STEP(kernel, cgroup_init_early)
VX_STANDIN_STEP(kernel, cpuset_init)
// The control-group core arrives later; of its start-up only the set-up of the lock that
// creation and exit take against group migration exists.
VX_STANDIN(kernel) void cgroup_init() { BUG_ON(percpu_init_rwsem(&cgroup_threadgroup_rwsem)); }
VX_STANDIN_STEP(kernel, cpuset_init_smp)


VX_STANDIN(kernel) void *task_stack_page(struct task_struct *tsk) { return tsk->stack; }

// Static keys without code patching: the count alone says whether a key is on.
VX_STANDIN(kernel) bool static_key_initialized;
VX_STANDIN(kernel) void static_key_slow_dec(struct static_key *key) {
  if (!static_key_initialized)
    warn_slowpath_fmt("include/vorex/jump_label", 202, "%s used before call to jump_label_init",
                      "static_key_slow_dec");
  __atomic_fetch_sub(&key->enabled, 1, __ATOMIC_SEQ_CST);
}


VX_STANDIN_SETUP(kernel, "cgroup_no_v1=", standin_cgroup_no_v1);
VX_STANDIN_SETUP(kernel, "cgroup_disable=", standin_cgroup_disable);

// CPU sets are not built: the OOM report has no cpuset line to print.
VX_STANDIN(kernel) void cpuset_print_current_mems_allowed() {}


// CPU sets are not built yet: no task is restricted.
VX_STANDIN(kernel) bool cpusets_enabled() { return false; }

// CPU sets are not built yet: the one set holds every online CPU, a task that lost all its CPUs
// falls back to every possible one, and a change of the active CPUs rebuilds the one default
// partition of scheduling domains.
VX_STANDIN(kernel) void cpuset_cpus_allowed(struct task_struct *, struct cpumask *mask) {
  cpumask_copy(mask, cpu_online_mask);
}
VX_STANDIN(kernel) void cpuset_cpus_allowed_fallback(struct task_struct *p) {
  do_set_cpus_allowed(p, cpu_possible_mask);
}
VX_STANDIN(kernel) void cpuset_update_active_cpus(bool) { partition_sched_domains(1, nullptr, nullptr); }
// One memory node, and every task may use it; the cpuset and cgroup files have nothing to say.
VX_STANDIN(kernel) void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *) {
  seq_puts(m, "Mems_allowed:\t1\nMems_allowed_list:\t0\n");
}
VX_STANDIN(kernel) int proc_cpuset_show(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}
VX_STANDIN(kernel) int proc_cgroup_show(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}

// Control groups: one root group that every task is in and that never refuses a task.
VX_STANDIN(kernel) void cgroup_fork(struct task_struct *) {}
VX_STANDIN(kernel) int cgroup_can_fork(struct task_struct *) { return 0; }
VX_STANDIN(kernel) void cgroup_cancel_fork(struct task_struct *) {}
VX_STANDIN(kernel) void cgroup_post_fork(struct task_struct *) {}
VX_STANDIN(kernel) void cgroup_free(struct task_struct *) {}
// The root group's tasks are all threads of all processes, walked in task-list order inside one
// read section (the walk does not sleep).
VX_STANDIN(kernel) void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it) {
  rcu_read_lock();
  it->css = css;
  it->task = nullptr;
}
VX_STANDIN(kernel) struct task_struct *css_task_iter_next(struct css_task_iter *it) {
  struct task_struct *t = it->task;
  if (t && t->thread_node.next != &t->signal->thread_head) {
    it->task = list_entry(t->thread_node.next, struct task_struct, thread_node);
    return it->task;
  }
  struct task_struct *p = next_task(t ? t->group_leader : &init_task);
  it->task = p == &init_task ? nullptr : list_first_entry(&p->signal->thread_head, struct task_struct, thread_node);
  return it->task;
}
VX_STANDIN(kernel) void css_task_iter_end(struct css_task_iter *) { rcu_read_unlock(); }

// Control-group namespaces arrive with the control-group core: none can be made, and the
// (empty) one of every set needs no counting.
VX_STANDIN(kernel) struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *,
                                                           struct cgroup_namespace *old) {
  if (flags & CL_NEW_CGROUP_NS) return ERR_PTR(-EINVAL);
  return old;
}
VX_STANDIN(kernel) void put_cgroup_ns(struct cgroup_namespace *) {}


