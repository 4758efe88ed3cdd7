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

// VX_STANDIN(kernel): tasks, their saved user frames, switch counts and access checks do not exist yet, so
// no task can be queried. Once they do, this becomes: the caller's own frame directly; any other
// task only when it is not running, between two wait_task_inactive() calls with the same switch
// count, with the stack words read from the target's address space (after the /proc access
// check) through syscall_frame_args(). Its test comes with the tasks: a query of another task
// stopped in a call with more than four arguments must report that task's stack words, never
// the caller's. Until then only syscall_frame_args() is tested.
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc) {
  if (maxargs > 6) return -EINVAL;
  (void)target, (void)callno, (void)args, (void)sp, (void)pc;
  return -EAGAIN;
}
