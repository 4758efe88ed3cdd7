// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(kernel, sys_sysctl)  // 4153
VX_STANDIN_SYSCALL(kernel, sys_seccomp)  // 4352
