// What creation and exit ask of System V IPC: the semaphore undo list and shared memory.
#pragma once

struct task_struct;

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
void exit_shm(struct task_struct *task);
