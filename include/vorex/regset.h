// Register sets: the architecture's view of a task's registers as numbered blocks, read and
// written by PTRACE_GETREGSET/SETREGSET and by core dumps.
#pragma once

#include <vorex/types.h>

struct task_struct;
struct user_regset;

// Copy `count` bytes starting at byte `pos` of the set out of (get) or into (set) the task,
// from or to a kernel buffer: 0 or a negative errno.
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, void *kbuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, const void *kbuf);

struct user_regset {
  unsigned int core_note_type;  // the ELF note type, also the set's PTRACE_GETREGSET number
  unsigned int n;               // entries
  unsigned int size;            // bytes per entry
  user_regset_get_fn *get;
  user_regset_set_fn *set;
};

struct user_regset_view {
  const char *name;
  const struct user_regset *regsets;
  unsigned int n;
  u16 e_machine;
};

// The view every task of this architecture has.
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
