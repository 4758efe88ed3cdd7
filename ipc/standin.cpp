// Stand-ins of System V IPC, which is not built yet: no task has a semaphore undo list or
// shared-memory segments to share, drop or orphan.
#include <vorex/ipc_task.h>
#include <vorex/standin.h>

VX_STANDIN(ipc) int copy_semundo(unsigned long, struct task_struct *) { return 0; }
VX_STANDIN(ipc) void exit_sem(struct task_struct *) {}
VX_STANDIN(ipc) void exit_shm(struct task_struct *) {}
