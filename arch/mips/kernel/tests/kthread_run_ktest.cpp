// Kernel threads started with kernel_thread, seen from outside while they run and after they end:
// a thread whose function simply returns ends cleanly with the function's result as its exit code,
// and a sleeping thread's wait channel is the place that called into the scheduler.
#include <asm/processor.h>
#include <asm/sections.h>
#include <vorex/completion.h>
#include <vorex/exit.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/timer.h>

#include "log_scan.h"
#include "subject.h"
#include "wait_until.h"

namespace {

struct returner {
  struct completion go;
  int result;
};

int returns_its_result(void *arg) {
  auto *r = static_cast<returner *>(arg);
  wait_for_completion(&r->go);
  return r->result;
}

using ktest_subject::task_of;

struct sleeper {
  struct completion started;
  struct completion done;
  int wake;
};

// Sleeps in a plain schedule call until woken with `wake` set.
noinline int sleeps_in_schedule(void *arg) {
  auto *s = static_cast<sleeper *>(arg);
  complete(&s->started);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (READ_ONCE(s->wake)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// Sleeps in a completion wait, several scheduler functions deep.
noinline int sleeps_in_completion_wait(void *arg) {
  auto *s = static_cast<sleeper *>(arg);
  complete(&s->started);
  wait_for_completion(&s->done);
  return READ_ONCE(s->wake) - 1;
}

// Whether pc is the return address of a call to callee from the function at fn: inside the
// function's first KiB and two words after a JAL whose target is callee. Read from the code
// itself, so no symbol table is needed to tell the caller.
bool returns_from_call(unsigned long pc, unsigned long fn, unsigned long callee) {
  if (pc < fn + 8 || pc >= fn + 1024 || (pc & 3)) return false;
  u32 insn = *(const u32 *)(pc - 8);
  unsigned long target = ((pc - 4) & 0xF0000000ul) | ((insn & 0x3FFFFFFu) << 2);
  return (insn >> 26) == 3 && target == callee;
}

}  // namespace

// Several threads in turn, on whichever CPU they land: none may take the kernel down, and each
// ends with its own result.
KTEST_LATE(kthread_run, a_returning_function_ends_its_thread) {
  static returner r[3];
  static const int results[3] = {0, 42, -5};
  u64 seq = log_seq_now();
  for (int i = 0; i < 3; i++) {
    init_completion(&r[i].go);
    r[i].result = results[i];
    pid_t pid = kernel_thread(returns_its_result, &r[i], 0);
    KASSERT_TRUE(pid > 0);
    struct task_struct *t = task_of(pid);
    KASSERT_TRUE(t != nullptr);
    complete(&r[i].go);
    // No exit signal: the thread stays a zombie for its parent (this runner) to collect.
    int status = -1;
    KEXPECT_EQ((long)pid, sys_wait4(pid, &status, __WALL, nullptr));
    KEXPECT_EQ(results[i], status);
    KEXPECT_EQ(EXIT_DEAD, (int)READ_ONCE(t->exit_state));
    KEXPECT_EQ(results[i], t->exit_code);
    put_task_struct(t);
  }
  KEXPECT_EQ(0, warnings_since(seq));
}

// No wait channel for no task, for the caller itself or for a task record without a stack; a
// thread asleep in schedule, directly or under a completion wait, has as wait channel the return
// address of its own call into the scheduler.
KTEST_LATE(kthread_run, wait_channels) {
  KEXPECT_EQ(0ul, get_wchan(nullptr));
  KEXPECT_EQ(0ul, get_wchan(current));
  static struct task_struct bare;
  bare.state = TASK_UNINTERRUPTIBLE;
  KEXPECT_EQ(0ul, get_wchan(&bare));
  // A saved frame that does not fit the scheduler's description: the slot it names holds a stack
  // word (here every word holds its own address), which is never a wait channel.
  static unsigned long stack_words[THREAD_SIZE / sizeof(unsigned long)] __attribute__((aligned(THREAD_SIZE)));
  for (auto &w : stack_words) w = (unsigned long)&w;
  static struct task_struct unfit;
  unfit.state = TASK_UNINTERRUPTIBLE;
  unfit.stack = stack_words;
  unfit.thread.saved_sp = (u32)(unsigned long)&stack_words[64];
  unfit.thread.saved_ra = (u32)(unsigned long)&schedule;
  KEXPECT_EQ(0ul, get_wchan(&unfit));

  static const struct {
    int (*fn)(void *);
    unsigned long callee;
  } cases[] = {
      {sleeps_in_schedule, (unsigned long)&schedule},
      {sleeps_in_completion_wait, (unsigned long)&wait_for_completion},
  };
  for (const auto &c : cases) {
    static sleeper s;
    init_completion(&s.started);
    init_completion(&s.done);
    s.wake = 0;
    pid_t pid = kernel_thread(c.fn, &s, 0);
    KASSERT_TRUE(pid > 0);
    struct task_struct *t = task_of(pid);
    KASSERT_TRUE(t != nullptr);
    wait_for_completion(&s.started);
    KWAIT_WITHIN(1000, READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_cpu));
    KASSERT_TRUE(READ_ONCE(t->state) != TASK_RUNNING);
    unsigned long w = get_wchan(t);
    if (!returns_from_call(w, (unsigned long)c.fn, c.callee))
      printk("wait channel %lx, thread function %p, callee %lx\n", w, (void *)c.fn, c.callee);
    KEXPECT_TRUE(returns_from_call(w, (unsigned long)c.fn, c.callee));
    WRITE_ONCE(s.wake, 1);
    complete(&s.done);
    wake_up_process(t);
    int status = -1;
    KEXPECT_EQ((long)pid, sys_wait4(pid, &status, __WALL, nullptr));
    KEXPECT_EQ(0, status);
    KEXPECT_EQ(EXIT_DEAD, (int)READ_ONCE(t->exit_state));
    KEXPECT_EQ(0, t->exit_code);
    put_task_struct(t);
  }
}

// The walk passes the lock functions and the scheduler's sleeping functions, and stops anywhere
// else, the section ends included.
KTEST(kthread_run, in_sched_functions) {
  static const struct {
    unsigned long addr;
    bool want;
  } cases[] = {
      {(unsigned long)&__schedule, true},
      {(unsigned long)&schedule, true},
      {(unsigned long)&schedule_timeout, true},
      {(unsigned long)&wait_for_completion, true},
      {(unsigned long)&_raw_spin_lock, true},
      {(unsigned long)__sched_text_start, true},
      {(unsigned long)__sched_text_end - 4, true},
      {(unsigned long)__sched_text_end, false},
      {(unsigned long)_text, false},
      {(unsigned long)&sleeps_in_schedule, false},
      {(unsigned long)&wake_up_process, false},
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, in_sched_functions(c.addr));
}
