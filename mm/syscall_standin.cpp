// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(mm, sys_swapon)  // 4087
VX_STANDIN_SYSCALL(mm, sys_swapoff)  // 4115
