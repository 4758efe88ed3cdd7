// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>
#include <vorex/syscalls.h>

VX_STANDIN_SYSCALL(fs, sys_bdflush)  // 4134
VX_STANDIN_SYSCALL(fs, sys_io_setup)  // 4241
VX_STANDIN_SYSCALL(fs, sys_io_destroy)  // 4242
VX_STANDIN_SYSCALL(fs, sys_io_getevents)  // 4243
VX_STANDIN_SYSCALL(fs, sys_io_submit)  // 4244
VX_STANDIN_SYSCALL(fs, sys_io_cancel)  // 4245
VX_STANDIN_SYSCALL(fs, sys_inotify_init)  // 4284
VX_STANDIN_SYSCALL(fs, sys_inotify_add_watch)  // 4285
VX_STANDIN_SYSCALL(fs, sys_inotify_rm_watch)  // 4286
VX_STANDIN_SYSCALL(fs, sys_inotify_init1)  // 4329
VX_STANDIN_SYSCALL(fs, sys_fanotify_init)  // 4336
VX_STANDIN_SYSCALL(fs, sys_fanotify_mark)  // 4337
VX_STANDIN_SYSCALL(fs, sys_name_to_handle_at)  // 4339
VX_STANDIN_SYSCALL(fs, sys_open_by_handle_at)  // 4340

