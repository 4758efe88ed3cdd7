// Secure computing: the system-call filter a task may put on itself.
#pragma once

struct task_struct;

// The entry check of a task with TIF_SECCOMP for system call `nr`: 0 to run it, -1 to skip it.
int __secure_computing(int nr);
// prctl's secure-computing options: the mode, and setting strict (1) or filter (2) mode.
long prctl_get_seccomp();
long prctl_set_seccomp(unsigned long mode, void *filter);
