// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(security, sys_add_key)  // 4280
VX_STANDIN_SYSCALL(security, sys_request_key)  // 4281
VX_STANDIN_SYSCALL(security, sys_keyctl)  // 4282
