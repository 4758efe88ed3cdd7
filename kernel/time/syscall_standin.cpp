// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(kernel/time, sys_alarm)  // 4027
VX_STANDIN_SYSCALL(kernel/time, sys_setitimer)  // 4104
VX_STANDIN_SYSCALL(kernel/time, sys_getitimer)  // 4105
VX_STANDIN_SYSCALL(kernel/time, sys_adjtimex)  // 4124
VX_STANDIN_SYSCALL(kernel/time, sys_timer_create)  // 4257
VX_STANDIN_SYSCALL(kernel/time, sys_timer_settime)  // 4258
VX_STANDIN_SYSCALL(kernel/time, sys_timer_gettime)  // 4259
VX_STANDIN_SYSCALL(kernel/time, sys_timer_getoverrun)  // 4260
VX_STANDIN_SYSCALL(kernel/time, sys_timer_delete)  // 4261
VX_STANDIN_SYSCALL(kernel/time, sys_clock_settime)  // 4262
VX_STANDIN_SYSCALL(kernel/time, sys_clock_gettime)  // 4263
VX_STANDIN_SYSCALL(kernel/time, sys_clock_getres)  // 4264
VX_STANDIN_SYSCALL(kernel/time, sys_clock_nanosleep)  // 4265
VX_STANDIN_SYSCALL(kernel/time, sys_clock_adjtime)  // 4341
