// Process tracing: whether the caller may inspect or control another task.
#pragma once

struct task_struct;

#define PTRACE_MODE_READ 0x01u
#define PTRACE_MODE_ATTACH 0x02u
#define PTRACE_MODE_NOAUDIT 0x04u
#define PTRACE_MODE_FSCREDS 0x08u
#define PTRACE_MODE_REALCREDS 0x10u

// True when the caller may access `task` in `mode` (a READ or ATTACH mode with the credentials
// to compare).
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
