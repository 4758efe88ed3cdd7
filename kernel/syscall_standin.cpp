// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(kernel, sys_ptrace)  // 4026
VX_STANDIN_SYSCALL(kernel, sys_pause)  // 4029
VX_STANDIN_SYSCALL(kernel, sys_sgetmask)  // 4068
VX_STANDIN_SYSCALL(kernel, sys_ssetmask)  // 4069
VX_STANDIN_SYSCALL(kernel, sys_sigpending)  // 4073
VX_STANDIN_SYSCALL(kernel, sys_reboot)  // 4088
VX_STANDIN_SYSCALL(kernel, sys_sigprocmask)  // 4126
VX_STANDIN_SYSCALL(kernel, sys_init_module)  // 4128
VX_STANDIN_SYSCALL(kernel, sys_delete_module)  // 4129
VX_STANDIN_SYSCALL(kernel, sys_sysctl)  // 4153
VX_STANDIN_SYSCALL(kernel, sys_prctl)  // 4192
VX_STANDIN_SYSCALL(kernel, sys_rt_sigaction)  // 4194
VX_STANDIN_SYSCALL(kernel, sys_rt_sigprocmask)  // 4195
VX_STANDIN_SYSCALL(kernel, sys_rt_sigpending)  // 4196
VX_STANDIN_SYSCALL(kernel, sys_rt_sigtimedwait)  // 4197
VX_STANDIN_SYSCALL(kernel, sys_rt_sigsuspend)  // 4199
VX_STANDIN_SYSCALL(kernel, sys_sigaltstack)  // 4206
VX_STANDIN_SYSCALL(kernel, sys_futex)  // 4238
VX_STANDIN_SYSCALL(kernel, sys_restart_syscall)  // 4253
VX_STANDIN_SYSCALL(kernel, sys_set_robust_list)  // 4309
VX_STANDIN_SYSCALL(kernel, sys_get_robust_list)  // 4310
VX_STANDIN_SYSCALL(kernel, sys_finit_module)  // 4348
VX_STANDIN_SYSCALL(kernel, sys_seccomp)  // 4352
