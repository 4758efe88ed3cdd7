// The running task: the task pointer of the thread_info that gp points at in kernel mode.
#pragma once

#include <asm/thread_info_offsets.h>

struct task_struct;
static inline struct task_struct *get_current() {
  return (struct task_struct *)(unsigned long)*current_thread_info_word(TI_TASK);
}
#define current get_current()
