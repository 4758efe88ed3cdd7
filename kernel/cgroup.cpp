// Control groups: the lock that keeps a thread group's membership still while tasks are created,
// exec or exit (readers) against migration between groups (the writer).
#include <vorex/cgroup.h>

#include <vorex/percpu-rwsem.h>

struct percpu_rw_semaphore cgroup_threadgroup_rwsem;

void cgroup_threadgroup_change_begin(struct task_struct *) { percpu_down_read(&cgroup_threadgroup_rwsem); }
void cgroup_threadgroup_change_end(struct task_struct *) { percpu_up_read(&cgroup_threadgroup_rwsem); }
