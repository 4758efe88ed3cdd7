// Planted fault on a real record: a serial port's counters bumped without the port lock.
#include <vorex/serial_core.h>

void planted_count_rx(struct uart_port *port) { port->icount.rx++; }
