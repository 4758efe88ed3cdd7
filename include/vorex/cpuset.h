// CPU sets: start-up before and after the other CPUs come up.
#pragma once

void cpuset_init();
void cpuset_init_smp();
// True once a cpuset other than the root restricts some task.
bool cpusets_enabled();

struct task_struct;
struct cpumask;
// The CPUs of the task's cpuset.
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
// Widens the mask of a task that can run nowhere to its cpuset's CPUs.
void cpuset_cpus_allowed_fallback(struct task_struct *p);
// The active CPUs changed (online: one came up): rebuild the scheduling domains.
void cpuset_update_active_cpus(bool cpu_online);

struct seq_file;
struct pid_namespace;
struct pid;
// The memory-node lines of /proc/<pid>/status ("Mems_allowed:" and "Mems_allowed_list:").
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
// /proc/<pid>/cpuset: the path of the task's cpuset.
int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
// The current task's cpuset and allowed memory nodes, for the OOM report.
void cpuset_print_current_mems_allowed();
