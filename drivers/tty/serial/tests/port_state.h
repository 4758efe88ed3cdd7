// A port's and a line's locked state, read (or set) by the checks under the lock that guards it,
// as the interrupt handler may change it at any moment.
#pragma once

#include <vorex/serial_core.h>
#include <vorex/spinlock.h>
#include <vorex/tty.h>

namespace serial_test {

inline struct uart_icount port_icount(struct uart_port *port) {
  spin_guard_irqsave g(&port->lock);
  return port->icount;
}
inline unsigned int port_mctrl(struct uart_port *port) {
  spin_guard_irqsave g(&port->lock);
  return port->mctrl;
}
inline int port_hw_stopped(struct uart_port *port) {
  spin_guard_irqsave g(&port->lock);
  return port->hw_stopped;
}
// Stops or releases the line's output the way ^S/^Q mark it, without calling the driver.
inline void set_tty_stopped(struct tty_struct *tty, bool stopped) {
  spin_guard_irqsave g(&tty->flow_lock);
  tty->stopped = stopped;
}

}  // namespace serial_test
