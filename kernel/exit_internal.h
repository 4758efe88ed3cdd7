// What exit and the wait calls share.
#pragma once

#include <vorex/sched.h>

// Whether a traced child's tracer is outside its real parent's group (the tracer collects it
// first, then the real parent).
static inline bool ptrace_reparented(const struct task_struct *child) {
  return child->real_parent->signal != child->parent->signal;
}
