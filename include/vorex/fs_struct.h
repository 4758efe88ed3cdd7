// A task's file-system context (root, working directory, umask) and its open-file table, as far
// as process creation and exit use them.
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

struct files_struct {
  atomic_t count;
};

extern struct fs_struct init_fs;
extern struct files_struct init_files;

struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
void put_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
