// Stand-ins for the parts of the kernel core that are not built yet: signals, the freezer,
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
#include <vorex/kmod.h>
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

// The freezer arrives with system sleep: no task is ever asked to freeze.
VX_STANDIN(kernel) bool freezing(struct task_struct *) { return false; }
VX_STANDIN(kernel) bool __refrigerator(bool) { return false; }
VX_STANDIN(kernel) bool try_to_freeze() { return false; }

VX_STANDIN_STEP(kernel, cgroup_init_early)
VX_STANDIN_STEP(kernel, cpuset_init)
// The control-group core arrives later; of its start-up only the set-up of the lock that
// creation and exit take against group migration exists.
VX_STANDIN(kernel) void cgroup_init() { BUG_ON(percpu_init_rwsem(&cgroup_threadgroup_rwsem)); }
VX_STANDIN_STEP(kernel, cpuset_init_smp)
VX_STANDIN_STEP(kernel, usermodehelper_enable)
VX_STANDIN(kernel) int usermodehelper_disable() { return 0; }


VX_STANDIN(kernel) void *task_stack_page(struct task_struct *tsk) { return tsk->stack; }

// Static keys without code patching: the count alone says whether a key is on.
VX_STANDIN(kernel) bool static_key_initialized;
VX_STANDIN(kernel) void static_key_slow_dec(struct static_key *key) {
  if (!static_key_initialized)
    warn_slowpath_fmt("include/vorex/jump_label", 202, "%s used before call to jump_label_init",
                      "static_key_slow_dec");
  __atomic_fetch_sub(&key->enabled, 1, __ATOMIC_SEQ_CST);
}

// No symbol table in the image yet: no address has a printable name (kernel/kallsyms.cpp knows
// only the scheduler's text).
VX_STANDIN(kernel) const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *) {
  return nullptr;
}
// No module loader yet: no alias is ever found.
// Module loading arrives with the module loader: the alias asked for is kept, and the answer is
// -ENOENT unless a test set another.
#include "kmod_standin.h"
namespace {
DEFINE_SPINLOCK(standin_kmod_lock);
char standin_kmod_alias[64] VX_GUARDED_BY(standin_kmod_lock);
int standin_kmod_answer VX_GUARDED_BY(standin_kmod_lock) = -ENOENT;
int standin_kmod_count VX_GUARDED_BY(standin_kmod_lock);
}  // namespace
VX_STANDIN(kernel) int request_module(const char *fmt, ...) {
  char alias[64];
  va_list args;
  va_start(args, fmt);
  vsnprintf(alias, sizeof(alias), fmt, args);
  va_end(args);
  spin_lock(&standin_kmod_lock);
  strlcpy(standin_kmod_alias, alias, sizeof(standin_kmod_alias));
  standin_kmod_count++;
  int answer = standin_kmod_answer;
  spin_unlock(&standin_kmod_lock);
  return answer;
}
VX_STANDIN(kernel) void standin_request_module_answer(int answer) {
  spin_lock(&standin_kmod_lock);
  standin_kmod_answer = answer;
  spin_unlock(&standin_kmod_lock);
}
VX_STANDIN(kernel) int standin_request_module_last(char *buf, size_t size) {
  spin_lock(&standin_kmod_lock);
  strlcpy(buf, standin_kmod_alias, size);
  int count = standin_kmod_count;
  spin_unlock(&standin_kmod_lock);
  return count;
}

VX_STANDIN_SETUP(kernel, "cgroup_no_v1=", standin_cgroup_no_v1);
VX_STANDIN_SETUP(kernel, "cgroup_disable=", standin_cgroup_disable);

VX_STANDIN(kernel) char *param_module_blacklist;
VX_STANDIN(kernel) int param_nomodule;
VX_STANDIN(kernel) bool param_module__sig_enforce;

VX_STANDIN_PARAM(kernel, "module_blacklist", &param_ops_charp, 0400, 0, &param_module_blacklist);
VX_STANDIN_PARAM(kernel, "nomodule", &param_ops_bint, 0, 0, &param_nomodule);
VX_STANDIN_PARAM(kernel, "module.sig_enforce", &param_ops_bool_enable_only, 0644, 0, &param_module__sig_enforce);

// No module loader yet: nothing is loaded.
VX_STANDIN(kernel) void print_modules() { printk(KERN_DEFAULT "Modules linked in:\n"); }
// No module loader: every record's owner is built in, so a reference is always taken.
VX_STANDIN(kernel) bool try_module_get(struct module *) { return true; }
VX_STANDIN(kernel) void module_put(struct module *) {}


// CPU sets are not built: the OOM report has no cpuset line to print.
VX_STANDIN(kernel) void cpuset_print_current_mems_allowed() {}
// The freezer arrives with system sleep: no task is ever frozen, so none needs thawing.
VX_STANDIN(kernel) void __thaw_task(struct task_struct *) {}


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


// Tunables under /proc/sys whose owners are not built yet (reboot and ctrl-alt-del, the module
// loader and its helper, credentials, RT mutexes): the variables with their initial values.
VX_STANDIN(kernel) char modprobe_path[256] = "/sbin/modprobe";
VX_STANDIN(kernel) int modules_disabled;
// The helper's capability sets: every capability, shown as two 32-bit words.
static unsigned int standin_umh_bset[2] = {~0u, ~0u}, standin_umh_inheritable[2] = {~0u, ~0u};
VX_STANDIN(kernel) int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  return proc_douintvec(table, write, buffer, lenp, ppos);
}
VX_STANDIN(kernel) struct ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = standin_umh_bset, .maxlen = 8, .mode = 0600, .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = standin_umh_inheritable, .maxlen = 8, .mode = 0600,
     .proc_handler = proc_cap_handler},
    {},
};

// User-mode helpers arrive with the program-start services: until then a start records the
// arguments and environment of the last helper, starts nothing and releases the caller's data.
#include <vorex/kmod.h>
static DEFINE_SPINLOCK(standin_umh_lock);
static char standin_umh_argv[4][256] VX_GUARDED_BY(standin_umh_lock);
static char standin_umh_envp[40][256] VX_GUARDED_BY(standin_umh_lock);
static int standin_umh_nr_starts VX_GUARDED_BY(standin_umh_lock);

VX_STANDIN(kernel) struct subprocess_info *call_usermodehelper_setup(
    const char *path, char **argv, char **envp, gfp_t gfp_mask, int (*)(struct subprocess_info *, struct cred *),
    void (*cleanup)(struct subprocess_info *), void *data) {
  auto *info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
  if (!info) return nullptr;
  *info = {path, argv, envp, 0, 0, cleanup, data};
  return info;
}

static void standin_umh_copy(char (*dst)[256], int rows, char **src) VX_REQUIRES(standin_umh_lock) {
  for (int i = 0; i < rows; i++) {
    const char *s = src && src[i] ? src[i] : "";
    strscpy(dst[i], s, 256);
    if (src && !src[i]) src = nullptr;
  }
}

VX_STANDIN(kernel) int call_usermodehelper_exec(struct subprocess_info *info, int wait) {
  if (!info) return -EINVAL;
  {
    spin_guard g(&standin_umh_lock);
    standin_umh_copy(standin_umh_argv, 4, info->argv);
    standin_umh_copy(standin_umh_envp, 40, info->envp);
    standin_umh_nr_starts++;
  }
  if (info->cleanup) info->cleanup(info);
  kfree(info);
  // A caller that waits for the start learns that nothing was started.
  return wait == UMH_WAIT_EXEC ? -ENOENT : 0;
}

static int standin_umh_row(char (*rows)[256], int n, int nr, char *buf, size_t size) {
  spin_guard g(&standin_umh_lock);
  if (nr < 0 || nr >= n || !rows[nr][0]) return -ENOENT;
  strscpy(buf, rows[nr], size);
  return 0;
}
VX_STANDIN(kernel) int standin_umh_last_arg(int nr, char *buf, size_t size) {
  return standin_umh_row(standin_umh_argv, 4, nr, buf, size);
}
VX_STANDIN(kernel) int standin_umh_last_env(int nr, char *buf, size_t size) {
  return standin_umh_row(standin_umh_envp, 40, nr, buf, size);
}
VX_STANDIN(kernel) int standin_umh_starts() {
  spin_guard g(&standin_umh_lock);
  return standin_umh_nr_starts;
}
