// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(arch/mips/kernel, sys_sigaction)  // 4067
VX_STANDIN_SYSCALL(arch/mips/kernel, sys_sigsuspend)  // 4072
VX_STANDIN_SYSCALL(arch/mips/kernel, sys_sigreturn)  // 4119
VX_STANDIN_SYSCALL(arch/mips/kernel, sys_rt_sigreturn)  // 4193
