// Stand-ins of the serial core's tty side: the serial ioctls of every line are not built yet;
// every command goes on to the tty core's generic handling.
#include <vorex/errno.h>
#include <vorex/serial_core.h>
#include <vorex/standin.h>

#include "serial_lines.h"

VX_STANDIN(drivers/tty/serial) int uart_ioctl(struct tty_struct *, unsigned int, unsigned long) {
  return -ENOIOCTLCMD;
}
