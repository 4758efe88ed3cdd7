// A task's file-system context (root, working directory, umask), as far as process creation and
// exit use it.
#pragma once

#include <vorex/atomic.h>
#include <vorex/spinlock.h>

struct task_struct;

struct fs_struct {
  int users;  // changed under lock
  spinlock_t lock;
  int in_exec;
  unsigned int umask;
};

extern struct fs_struct init_fs;

struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
