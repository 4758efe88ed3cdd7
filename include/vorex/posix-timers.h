// POSIX clocks and timers.
#pragma once

struct task_struct;
// Checks the CPU-time timers of the running task on each tick.
void run_posix_cpu_timers(struct task_struct *tsk);
// Re-arms the process CPU-time expiry after RLIMIT_CPU's soft limit became `rlim_new` seconds.
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);

// Exit: the group's POSIX timers are deleted when its last thread exits; a released task's CPU
// timers (and its group's, for the leader) are detached.
struct signal_struct;
void exit_itimers(struct signal_struct *sig);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
