/*
 * Gives the library one static current task whose saved FCSR fcsr() returns.
 */
#include "fcsr_fixture.h"

#include <vorex/sched.h>

namespace {
struct task_struct task;
}

struct task_struct *get_current() { return &task; }

u32 &fpfix::fcsr() { return task.thread.fpu.fcsr; }
