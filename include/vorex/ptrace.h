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

// The exit event: trace option bit and event number (the stop code is event << 8 | SIGTRAP).
#define PT_TRACE_EXIT 0x00000200u
#define PTRACE_EVENT_EXIT 6
// The other bits of task->ptrace that exec reads: traced, the tracer held the ptrace capability
// when it attached, and the exec event (stop code 4 << 8 | SIGTRAP); PT_SEIZED is in signal.h.
#define PT_PTRACED 0x00000001u
#define PT_PTRACE_CAP 0x00000004u
#define PT_TRACE_EXEC 0x00000080u
#define PTRACE_EVENT_EXEC 4
static_assert(PT_TRACE_EXEC == 1u << (3 + PTRACE_EVENT_EXEC) && PT_TRACE_EXIT == 1u << (3 + PTRACE_EVENT_EXIT));
// The tracer's side of exit: exit_ptrace detaches every task `tracer` traces, adding those to
// release to `dead` (linked through their trace entries); __ptrace_unlink detaches one traced task
// from its tracer. Both with tasklist_lock held for writing. ptrace_notify stops the caller for
// its tracer with the given stop code.
struct list_head;
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
void __ptrace_unlink(struct task_struct *child);
void ptrace_notify(int exit_code);
