// Task work: callbacks a task runs in its own context, on its way back to user space or at its
// exit (the last close of a file, say, finished outside the caller's locks).
#pragma once

#include <vorex/rcupdate.h>

struct task_struct;

typedef void (*task_work_func_t)(struct rcu_head *work);

static inline void init_task_work(struct rcu_head *work, task_work_func_t func) { work->func = func; }

// Queues `work` on `task` (pushed at the head: the latest added runs first). With `notify`, the
// task's notify-resume flag is set and, when it was clear, the task is kicked so that one running
// on another CPU passes through the return-to-user path soon. 0, or -ESRCH once the task has made
// its final run at exit. Lock-free; may be called from any context.
int task_work_add(struct task_struct *task, struct rcu_head *work, bool notify);
// Unlinks the most recently added work of `task` whose function is `func`: the entry, or NULL
// when none is queued. Takes the task's pi_lock (interrupts saved).
struct rcu_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
// Runs the current task's queued works until none is left; an exiting task's final, empty run
// closes the list for good. May sleep between works.
void task_work_run();

// The final run at exit: afterwards task_work_add answers -ESRCH.
void exit_task_work(struct task_struct *task);
