// Task-level services the core library's lists and hash tables rely on: waking a sleeping task,
// work items run later in process context, and a sleeping lock.
//
// STANDIN: the scheduler and the workqueue do not exist yet. These declarations carry the
// library's own names so they cannot clash with the real headers when those arrive;
// lib/task-deps-standin.cpp gives weak placeholder definitions, the native tests give their own.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

#ifndef TASK_RUNNING
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#endif

struct task_struct;

// ---- Sleeping and waking ----
struct task_struct *lib_current_task();
void lib_set_current_state(int state);
void lib_schedule();
void lib_wake_up_process(struct task_struct *task);

// ---- Work items ----
// A work item runs func(work) once in process context for every time it is queued while not
// already pending.
struct lib_work {
  void (*func)(struct lib_work *work);
  u32 pending;
};
static inline void lib_init_work(struct lib_work *w, void (*func)(struct lib_work *)) {
  w->func = func;
  w->pending = 0;
}
// Queues the work item on the system workqueue; false if it was already pending.
bool lib_schedule_work(struct lib_work *work);
// Takes the work item off the queue if pending and waits for a running instance to finish.
void lib_cancel_work_sync(struct lib_work *work);

// ---- Sleeping lock ----
struct lib_mutex {
  u32 locked;
  const char *name;
};
static inline void lib_mutex_init(struct lib_mutex *m, const char *name) {
  m->locked = 0;
  m->name = name;
}
void lib_mutex_lock(struct lib_mutex *m);
void lib_mutex_unlock(struct lib_mutex *m);
