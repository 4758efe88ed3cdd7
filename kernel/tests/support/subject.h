// Processes for in-kernel tests of exit, wait and signals. A case runs in a subject process of
// its own (a child of the test runner, which is init), so the subject's children are exactly the
// ones the case makes and what it is sent never reaches the runner.
//
//   run_in_subject(ctx, [](struct ktest_ctx *ctx) { ... });   // runs, then reaps it (status 0)
//   struct task_struct *t = task_of(pid);                       // with a reference, or null
#pragma once

#include <vorex/exit.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/sys.h>

namespace ktest_subject {

inline struct ktest_ctx *subject_ctx;
inline void (*subject_body)(struct ktest_ctx *);

inline int subject_main(void *) {
  subject_body(subject_ctx);
  return 0;
}

// Runs body in a fresh process and reaps it; the process must end with status 0.
inline void run_in_subject(struct ktest_ctx *ctx, void (*body)(struct ktest_ctx *)) {
  subject_ctx = ctx;
  subject_body = body;
  pid_t pid = kernel_thread(subject_main, nullptr, SIGCHLD);
  KASSERT_TRUE(pid > 0);
  int status = -1;
  KEXPECT_EQ((long)pid, sys_wait4(pid, &status, 0, nullptr));
  KEXPECT_EQ(0, status);
}

// The task of pid, with a reference held, or null when the pid names none.
inline struct task_struct *task_of(pid_t pid) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid(pid);
  if (t) get_task_struct(t);
  rcu_read_unlock();
  return t;
}

}  // namespace ktest_subject
