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
