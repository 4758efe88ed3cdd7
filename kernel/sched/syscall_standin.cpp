// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(kernel/sched, sys_nice)  // 4034
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_setparam)  // 4158
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_getparam)  // 4159
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_setscheduler)  // 4160
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_getscheduler)  // 4161
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_yield)  // 4162
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_get_priority_max)  // 4163
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_get_priority_min)  // 4164
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_rr_get_interval)  // 4165
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_setattr)  // 4349
VX_STANDIN_SYSCALL(kernel/sched, sys_sched_getattr)  // 4350
