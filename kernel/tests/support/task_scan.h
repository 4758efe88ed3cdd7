// Finding tasks by name in in-kernel tests.
#pragma once

#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

// Whether a task with this exact name exists now.
static inline bool thread_named(const char *name) {
  bool found = false;
  read_lock(&tasklist_lock);
  struct task_struct *p;
  for_each_process(p) {
    if (!strcmp(p->comm, name)) found = true;
  }
  read_unlock(&tasklist_lock);
  return found;
}
