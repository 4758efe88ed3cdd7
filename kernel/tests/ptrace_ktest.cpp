// Querying the system call another task is in: the arguments past the fourth come from that
// task's user stack, read in its own address space.
#include <vorex/binfmts.h>
#include <vorex/completion.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/signal.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mman.h>
#include <vorex/sched.h>
#include <vorex/syscall_query.h>
#include <vorex/uaccess.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

#include "adopt_mm.h"
#include "wait_until.h"

namespace {

// A task that looks as if stopped in a six-argument system call: its own address space, a frame
// with a0-a3 and a stack pointer, the last two arguments on that stack.
struct in_syscall {
  struct mm_struct *mm;
  struct completion ready, go;
  unsigned long sp;
};

constexpr long CALL_NR = 4321;
constexpr u32 STACK_ARGS[2] = {0x55550005, 0x55550006};

int sit_in_syscall(void *arg) {
  auto *s = static_cast<in_syscall *>(arg);
  // A user task for the time it sits in the call: its memory is then reachable from outside.
  unsigned int kthread = current->flags & TF_KTHREAD;
  current->flags &= ~TF_KTHREAD;
  {
    adopt_mm own(s->mm);
    unsigned long page = vm_mmap(nullptr, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (!IS_ERR_VALUE(page) && !copy_to_user((void *)(page + 16), STACK_ARGS, sizeof(STACK_ARGS))) s->sp = page;
    struct pt_regs *regs = task_pt_regs(current);
    regs->regs[2] = CALL_NR;
    for (int i = 0; i < 4; i++) regs->regs[4 + i] = 1 + i;
    regs->regs[29] = s->sp;
    regs->cp0_epc = 0x00400124;
    task_thread_info(current)->syscall_nr = CALL_NR;
    complete(&s->ready);
    wait_for_completion(&s->go);
  }
  current->flags |= kthread;
  return 0;
}

}  // namespace

KTEST_LATE(ptrace, current_syscall_of_another_task_reads_its_stack) {
  static in_syscall s;
  space_ref space;
  set_dumpable(space.mm, SUID_DUMP_USER);
  s.mm = space.mm;
  s.sp = 0;
  init_completion(&s.ready);
  init_completion(&s.go);
  pid_t pid = kernel_thread(sit_in_syscall, &s, SIGCHLD);
  KASSERT_TRUE(pid > 0);
  wait_for_completion(&s.ready);
  KASSERT_TRUE(s.sp != 0);

  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid(pid);
  if (t) get_task_struct(t);
  rcu_read_unlock();
  KASSERT_TRUE(t != nullptr);
  KEXPECT_WITHIN(1000, READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(t->on_cpu));

  long nr = 0;
  unsigned long args[6] = {}, sp = 0, pc = 0;
  KEXPECT_EQ(-EINVAL, task_current_syscall(t, &nr, args, 7, &sp, &pc));
  KEXPECT_EQ(0, task_current_syscall(t, &nr, args, 6, &sp, &pc));
  KEXPECT_EQ(CALL_NR, nr);
  for (int i = 0; i < 4; i++) KEXPECT_EQ((unsigned long)(1 + i), args[i]);
  // The target's stack words, not whatever the caller's space holds at that address.
  KEXPECT_EQ((unsigned long)STACK_ARGS[0], args[4]);
  KEXPECT_EQ((unsigned long)STACK_ARGS[1], args[5]);
  KEXPECT_EQ(s.sp, sp);
  KEXPECT_EQ(0x00400124ul, pc);

  complete(&s.go);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KEXPECT_EQ(0, status);
  put_task_struct(t);
}
