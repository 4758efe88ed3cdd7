// Which system call a stopped or sleeping task is in (for /proc/PID/syscall).
#pragma once

#include <vorex/types.h>

struct task_struct;

// 0, -EINVAL (maxargs > 6) or -EAGAIN (the task is running, ran while it was being read, or
// has no user frame). *callno is -1 when the task is not in a system call.
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc);

// current_is_single_threaded() is declared in <vorex/sched.h>.

// Reads one 32-bit word of the queried task's user memory at `addr`; 0 or a negative errno.
typedef int (*syscall_stack_reader)(void *ctx, u32 addr, u32 *val);

// Fills `n` system-call arguments from a saved o32 user frame's registers: slots 0-3 are a0-a3,
// slots 4-7 the words of the caller's argument area at sp + 4 * slot, read through `read` from
// the queried task's memory (0 where that fails). For the indirect call (v0 = 4000) the first
// slot, the real call number, is skipped.
void syscall_frame_args(const u32 regs[32], unsigned long *args, unsigned int n, syscall_stack_reader read,
                        void *ctx);
