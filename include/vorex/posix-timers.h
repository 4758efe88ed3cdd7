// POSIX clocks and timers.
#pragma once

struct task_struct;
// Checks the CPU-time timers of the running task on each tick.
void run_posix_cpu_timers(struct task_struct *tsk);
