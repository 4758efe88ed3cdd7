// Process tracing: attaching, the requests every architecture shares, the permission check
// /proc and others use, and the tracer's side of exit.
#pragma once

#include <vorex/types.h>

struct task_struct;
struct list_head;

#define PTRACE_MODE_READ 0x01u
#define PTRACE_MODE_ATTACH 0x02u
#define PTRACE_MODE_NOAUDIT 0x04u
#define PTRACE_MODE_FSCREDS 0x08u
#define PTRACE_MODE_REALCREDS 0x10u
#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

// Requests (the architecture adds its own between them).
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL 24
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GETSIGMASK 0x420a
#define PTRACE_SETSIGMASK 0x420b
#define PTRACE_SECCOMP_GET_FILTER 0x420c

// Options (PTRACE_SETOPTIONS data) and the events a stop reports in bits 8-15 of its code.
#define PTRACE_O_TRACESYSGOOD 0x01u
#define PTRACE_O_TRACEFORK 0x02u
#define PTRACE_O_TRACEVFORK 0x04u
#define PTRACE_O_TRACECLONE 0x08u
#define PTRACE_O_TRACEEXEC 0x10u
#define PTRACE_O_TRACEVFORKDONE 0x20u
#define PTRACE_O_TRACEEXIT 0x40u
#define PTRACE_O_TRACESECCOMP 0x80u
#define PTRACE_O_EXITKILL 0x100000u
#define PTRACE_O_SUSPEND_SECCOMP 0x200000u
#define PTRACE_O_MASK 0x001000ffu

#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6
#define PTRACE_EVENT_SECCOMP 7
// PTRACE_EVENT_STOP (0x80) is in signal.h.

// The task's ptrace word: traced, the tracer held CAP_SYS_PTRACE at attach, the options shifted
// by PT_OPT_FLAG_SHIFT (PT_SEIZED is in signal.h).
#define PT_PTRACED 0x00000001u
#define PT_PTRACE_CAP 0x00000004u
#define PT_OPT_FLAG_SHIFT 3
#define PT_EVENT_FLAG(event) (1u << (PT_OPT_FLAG_SHIFT + (event)))
#define PT_TRACESYSGOOD PT_EVENT_FLAG(0)
#define PT_TRACE_FORK PT_EVENT_FLAG(PTRACE_EVENT_FORK)
#define PT_TRACE_VFORK PT_EVENT_FLAG(PTRACE_EVENT_VFORK)
#define PT_TRACE_CLONE PT_EVENT_FLAG(PTRACE_EVENT_CLONE)
#define PT_TRACE_EXEC PT_EVENT_FLAG(PTRACE_EVENT_EXEC)
#define PT_TRACE_VFORK_DONE PT_EVENT_FLAG(PTRACE_EVENT_VFORK_DONE)
#define PT_TRACE_EXIT PT_EVENT_FLAG(PTRACE_EVENT_EXIT)
#define PT_TRACE_SECCOMP PT_EVENT_FLAG(PTRACE_EVENT_SECCOMP)
#define PT_EXITKILL (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)
#define PT_SUSPEND_SECCOMP (PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT)
static_assert(PT_TRACE_EXEC == 0x80u && PT_TRACE_EXIT == 0x200u && PT_EXITKILL == 1u << 23 &&
              PT_SUSPEND_SECCOMP == 1u << 24);
static_assert(PTRACE_TRACEME == 0 && PTRACE_SYSCALL == 24 && PTRACE_SETOPTIONS == 0x4200 &&
              PTRACE_GETSIGMASK == 0x420a && PTRACE_SETSIGMASK == 0x420b);

// PTRACE_PEEKSIGINFO's argument record.
struct ptrace_peeksiginfo_args {
  u64 off;
  u32 flags;
  s32 nr;
};
#define PTRACE_PEEKSIGINFO_SHARED 1u
static_assert(sizeof(struct ptrace_peeksiginfo_args) == 16 && __builtin_offsetof(struct ptrace_peeksiginfo_args, nr) == 12);

// True when the caller may access `task` in `mode` (a READ or ATTACH mode with exactly one of
// the FSCREDS and REALCREDS credential choices); takes the target's task lock.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
// The same check with the task lock held by the caller: 0 or -EPERM.
int __ptrace_may_access(struct task_struct *task, unsigned int mode);

// The requests every architecture shares; arch_ptrace passes what it does not handle here.
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
// Ends the architecture's tracing state of a child (the tracer detaches).
void ptrace_disable(struct task_struct *child);

// One word of the child's memory: peek stores it at the caller's address data.
int generic_ptrace_peekdata(struct task_struct *child, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *child, unsigned long addr, unsigned long data);
// Copies between the child's memory and the caller's: the bytes moved, -EIO when none could be
// read (or written) in the child, -EFAULT for the caller's buffer.
int ptrace_readdata(struct task_struct *child, unsigned long src, char *dst, int len);
int ptrace_writedata(struct task_struct *child, const char *src, unsigned long dst, int len);

// Linking (tasklist_lock held for writing): __ptrace_link makes `tracer` the child's parent;
// __ptrace_unlink gives the child back to its real parent. exit_ptrace detaches every task
// `tracer` traces, adding those to release to `dead` (linked through their trace entries);
// __ptrace_detach detaches one and answers whether it is now dead.
void __ptrace_link(struct task_struct *child, struct task_struct *tracer);
void __ptrace_unlink(struct task_struct *child);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *child);

// Stops the caller for its tracer with the given stop code.
void ptrace_notify(int exit_code);
// The event stop of `event` when the tracer asked for it, with `message` for GETEVENTMSG.
bool ptrace_event_enabled(const struct task_struct *t, int event);
void ptrace_event(int event, unsigned long message);
// The same with a new task's pid number (in the tracer's namespace) as the message.
struct pid;
void ptrace_event_pid(int event, struct pid *pid);

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
