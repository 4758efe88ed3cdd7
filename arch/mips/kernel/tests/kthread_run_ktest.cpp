// Kernel threads started with kernel_thread, seen from outside while they run and after they end:
// a thread whose function simply returns ends cleanly with the function's result as its exit code,
// and a sleeping thread's wait channel is a place in the code or none.
#include <asm/processor.h>
#include <asm/sections.h>
#include <vorex/completion.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/timer.h>

#include "../../../../kernel/printk/tests/log_scan.h"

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

// The thread, with a reference held, or null when the pid names no task.
struct task_struct *get_task_by_pid(pid_t pid) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid(pid);
  if (t) get_task_struct(t);
  rcu_read_unlock();
  return t;
}

struct sleeper {
  struct completion started;
  int wake;
};

// Sleeps in a plain schedule call until woken with `wake` set.
int sleeps_in_schedule(void *arg) {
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
    struct task_struct *t = get_task_by_pid(pid);
    KASSERT_TRUE(t != nullptr);
    complete(&r[i].go);
    for (int n = 0; n < 1000 && READ_ONCE(t->exit_state) != EXIT_DEAD; n++) msleep(1);
    KEXPECT_EQ(EXIT_DEAD, (int)READ_ONCE(t->exit_state));
    KEXPECT_EQ(results[i], t->exit_code);
    put_task_struct(t);
  }
  KEXPECT_EQ(0, warnings_since(seq));
}

// No wait channel for no task, for the caller itself or for a task record without a stack; a
// thread asleep in schedule has one that is a place in the kernel's code, or none at all when the
// scheduler's frames cannot be told apart (no symbol table), never a word of its stack.
KTEST_LATE(kthread_run, wait_channels) {
  KEXPECT_EQ(0ul, get_wchan(nullptr));
  KEXPECT_EQ(0ul, get_wchan(current));
  static struct task_struct bare;
  bare.state = TASK_UNINTERRUPTIBLE;
  KEXPECT_EQ(0ul, get_wchan(&bare));

  static sleeper s;
  init_completion(&s.started);
  s.wake = 0;
  pid_t pid = kernel_thread(sleeps_in_schedule, &s, 0);
  KASSERT_TRUE(pid > 0);
  struct task_struct *t = get_task_by_pid(pid);
  KASSERT_TRUE(t != nullptr);
  wait_for_completion(&s.started);
  for (int n = 0; n < 1000 && (READ_ONCE(t->state) == TASK_RUNNING || READ_ONCE(t->on_cpu)); n++) msleep(1);
  KASSERT_TRUE(READ_ONCE(t->state) != TASK_RUNNING);
  unsigned long w = get_wchan(t);
  KEXPECT_TRUE(w == 0 || (w >= (unsigned long)_text && w < (unsigned long)_etext));
  WRITE_ONCE(s.wake, 1);
  wake_up_process(t);
  for (int n = 0; n < 1000 && READ_ONCE(t->exit_state) != EXIT_DEAD; n++) msleep(1);
  KEXPECT_EQ(EXIT_DEAD, (int)READ_ONCE(t->exit_state));
  put_task_struct(t);
}
