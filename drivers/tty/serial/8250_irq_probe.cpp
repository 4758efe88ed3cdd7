// The 8250 port's interrupt probe: make the UART raise its interrupt with every source enabled
// and see which line fires.
#include <asm/delay.h>
#include <vorex/console.h>
#include <vorex/interrupt.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>

void serial8250_autoconfig_irq(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  // A FourPort board gates its interrupts through a control port in I/O space, which this
  // system does not have; only its modem-control setting differs here.
  bool fourport = port->flags & UPF_FOURPORT;
  // The console's output must not interleave with the register dance.
  bool console = uart_console(port);
  if (console) console_lock();

  // Settle anything that is already pending before the probe proper.
  probe_irq_off(probe_irq_on());
  int save_mcr = serial_in(up, UART_MCR);
  int save_ier = serial_in(up, UART_IER);
  serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

  unsigned long irqs = probe_irq_on();
  serial_out(up, UART_MCR, 0);
  udelay(10);
  serial_out(up, UART_MCR, fourport ? UART_MCR_DTR | UART_MCR_RTS : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  serial_out(up, UART_IER, 0x0f);  // every interrupt source
  serial_in(up, UART_LSR);
  serial_in(up, UART_RX);
  serial_in(up, UART_IIR);
  serial_in(up, UART_MSR);
  serial_out(up, UART_TX, 0xff);
  udelay(20);
  int irq = probe_irq_off(irqs);

  serial_out(up, UART_MCR, save_mcr);
  serial_out(up, UART_IER, save_ier);
  if (console) console_unlock();
  port->irq = irq > 0 ? (unsigned int)irq : 0;
}
