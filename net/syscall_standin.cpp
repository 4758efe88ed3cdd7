// System calls of this subsystem that are not built yet: each table row answers ENOSYS until
// the real handler (extern "C", the same name) replaces its stand-in.
#include <vorex/standin.h>

VX_STANDIN_SYSCALL(net, sys_socketcall)  // 4102
VX_STANDIN_SYSCALL(net, sys_accept)  // 4168
VX_STANDIN_SYSCALL(net, sys_bind)  // 4169
VX_STANDIN_SYSCALL(net, sys_connect)  // 4170
VX_STANDIN_SYSCALL(net, sys_getpeername)  // 4171
VX_STANDIN_SYSCALL(net, sys_getsockname)  // 4172
VX_STANDIN_SYSCALL(net, sys_getsockopt)  // 4173
VX_STANDIN_SYSCALL(net, sys_listen)  // 4174
VX_STANDIN_SYSCALL(net, sys_recv)  // 4175
VX_STANDIN_SYSCALL(net, sys_recvfrom)  // 4176
VX_STANDIN_SYSCALL(net, sys_recvmsg)  // 4177
VX_STANDIN_SYSCALL(net, sys_send)  // 4178
VX_STANDIN_SYSCALL(net, sys_sendmsg)  // 4179
VX_STANDIN_SYSCALL(net, sys_sendto)  // 4180
VX_STANDIN_SYSCALL(net, sys_setsockopt)  // 4181
VX_STANDIN_SYSCALL(net, sys_shutdown)  // 4182
VX_STANDIN_SYSCALL(net, sys_socket)  // 4183
VX_STANDIN_SYSCALL(net, sys_socketpair)  // 4184
VX_STANDIN_SYSCALL(net, sys_accept4)  // 4334
VX_STANDIN_SYSCALL(net, sys_recvmmsg)  // 4335
VX_STANDIN_SYSCALL(net, sys_sendmmsg)  // 4343

// Busy polling of sockets arrives with the socket layer: until then the setting is 0 (off).
#include <vorex/poll.h>
VX_STANDIN(net) unsigned int sysctl_net_busy_poll;
