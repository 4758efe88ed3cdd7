// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(mm, sys_swapon)  // 4087
VX_STANDIN_SYSCALL(mm, sys_swapoff)  // 4115
VX_STANDIN_SYSCALL(mm, sys_msync)  // 4144
VX_STANDIN_SYSCALL(mm, sys_mlock)  // 4154
VX_STANDIN_SYSCALL(mm, sys_munlock)  // 4155
VX_STANDIN_SYSCALL(mm, sys_mlockall)  // 4156
VX_STANDIN_SYSCALL(mm, sys_munlockall)  // 4157
VX_STANDIN_SYSCALL(mm, sys_mremap)  // 4167
VX_STANDIN_SYSCALL(mm, sys_mincore)  // 4217
VX_STANDIN_SYSCALL(mm, sys_madvise)  // 4218
VX_STANDIN_SYSCALL(mm, sys_fadvise64_64)  // 4254
VX_STANDIN_SYSCALL(mm, sys_mlock2)  // 4359
