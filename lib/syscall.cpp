// Reporting the system call a task is in.
#include <vorex/errno.h>
#include <vorex/syscall_query.h>

#define NR_O32_SYSCALL 4000  // the indirect call: a0 holds the real call number

void syscall_frame_args(const u32 regs[32], unsigned long *args, unsigned int n, syscall_stack_reader read,
                        void *ctx) {
  unsigned int slot = regs[2] == NR_O32_SYSCALL ? 1 : 0;
  for (unsigned int i = 0; i < n; i++, slot++) {
    if (slot < 4) {
      args[i] = regs[4 + slot];
      continue;
    }
    u32 word = 0;
    if (read(ctx, regs[29] + 4 * slot, &word) < 0) word = 0;
    args[i] = word;
  }
}

// task_current_syscall, which needs tasks and their address spaces, is in kernel/ptrace_syscall.cpp.
