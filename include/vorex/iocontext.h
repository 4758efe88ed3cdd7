// Per-task block I/O contexts, as far as creation and exit use them.
#pragma once

#include <vorex/atomic.h>
#include <vorex/gfp.h>

struct task_struct;

struct io_context {
  atomic_long_t refcount;
  atomic_t active_ref;
  atomic_t nr_tasks;
  unsigned short ioprio;
};

#define IOPRIO_CLASS_SHIFT 13

struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
void put_io_context(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
