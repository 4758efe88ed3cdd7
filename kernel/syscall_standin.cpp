// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(kernel, sys_init_module)  // 4128
VX_STANDIN_SYSCALL(kernel, sys_delete_module)  // 4129
VX_STANDIN_SYSCALL(kernel, sys_sysctl)  // 4153
VX_STANDIN_SYSCALL(kernel, sys_finit_module)  // 4348
VX_STANDIN_SYSCALL(kernel, sys_seccomp)  // 4352
