// Stand-ins of the serial core's tty side: the terminal operations of serial lines (open, write,
// settings, ioctls) wait for the tty core's file and driver registry.
#include <vorex/serial_core.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/tty/serial) extern const struct tty_operations uart_ops = {};
