// Internal to the serial core: the port reference every line operation holds, and the update of
// the modem-control outputs, shared by the driver side and the terminal side.
#pragma once

#include <vorex/serial_core.h>

// The attached port with a reference that keeps it from being detached, or null without one.
struct uart_port *uart_port_ref(struct uart_state *state);
void uart_port_deref(struct uart_port *uport);
// mctrl = (mctrl & ~clear) | set under the port lock; the hardware is told only of a change.
void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear);

// Port mutex held: starting a line (raising DTR/RTS when `init_hw`) and shutting it down.
int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw);
void uart_shutdown(struct tty_struct *tty, struct uart_state *state);
// Port mutex held: applies the tty's line settings to the port and derives the software
// flow-control state (CTS and carrier handling) from them.
void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old);
// The serial ioctls of every line.
int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
