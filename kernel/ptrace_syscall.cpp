// Which system call a task is in, for /proc/PID/syscall: the caller's own frame directly, any
// other task only while it stays off its CPU for the whole reading.
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/ptrace.h>
#include <vorex/sched.h>
#include <vorex/syscall_query.h>
#include <vorex/uaccess.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

namespace {

struct stack_ctx {
  struct task_struct *target;
  bool may_read;  // the caller may read the target's memory
};

// A word of the queried task's stack, from its own address space (never the caller's).
int read_target_word(void *ctx, u32 addr, u32 *val) {
  const struct stack_ctx *c = static_cast<const struct stack_ctx *>(ctx);
  struct task_struct *target = c->target;
  if (!c->may_read) return -EPERM;
  if (target == current) {
    return copy_from_user(val, (const void *)(unsigned long)addr, sizeof(*val)) ? -EFAULT : 0;
  }
  return access_process_vm(target, addr, val, sizeof(*val), 0) == (int)sizeof(*val) ? 0 : -EFAULT;
}

int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                    unsigned long *sp, unsigned long *pc) {
  // Without a user address space there is no user frame to read.
  if (!target->stack || !target->mm) return -EAGAIN;
  const struct pt_regs *regs = task_pt_regs(target);
  *sp = regs->regs[29];
  *pc = regs->cp0_epc;
  *callno = task_thread_info(target)->syscall_nr;
  if (*callno != -1 && maxargs > 0) {
    struct stack_ctx ctx = {target, target == current || maxargs <= 4 || ptrace_may_access(target, PTRACE_MODE_READ_FSCREDS)};
    syscall_frame_args(regs->regs, args, maxargs, read_target_word, &ctx);
  }
  return 0;
}

}  // namespace

int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc) {
  if (maxargs > 6) return -EINVAL;
  if (target == current) return collect_syscall(target, callno, args, maxargs, sp, pc);

  long state = target->state;
  if (!state) return -EAGAIN;
  unsigned long ncsw = wait_task_inactive(target, state);
  if (!ncsw) return -EAGAIN;
  int ret = collect_syscall(target, callno, args, maxargs, sp, pc);
  if (ret) return ret;
  if (wait_task_inactive(target, state) != ncsw) return -EAGAIN;
  return 0;
}
