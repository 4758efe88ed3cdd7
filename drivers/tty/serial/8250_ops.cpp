// Running an 8250-family port: start-up and shut-down with their hardware tests, line settings,
// the interrupt service routine with receive, transmit and modem-status handling, breaks and
// the SysRq window, RS-485 direction control, power states and the polled console output.
#include <asm/delay.h>
#include <asm/io.h>
#include <vorex/irqflags.h>
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/jiffies.h>
#include <vorex/lock_assert.h>
#include <vorex/printk.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/slab.h>
#include <vorex/sysrq.h>
#include <vorex/string.h>
#include <vorex/tty_flip.h>

// Line discipline number checked in serial8250_set_ldisc to turn on DCD interrupts.
#define N_PPS 18
#ifndef CS5
#define CS5 0x00
#define CS6 0x10
#define CS7 0x20
#endif
#ifndef CMSPAR
#define CMSPAR 0x40000000u
#endif

// During an oops the port lock may be held by the code that crashed: only try it.
static int serial8250_trylock_irqsave(spinlock_t *lock, unsigned long *flags) VX_TRY_ACQUIRE(1, *lock) {
  // Interrupts are disabled before the attempt and restored if the lock is busy, so a failed try
  // leaves the caller as it was; returns 1 when the lock was taken.
  local_irq_save(*flags);
  if (spin_trylock(lock)) return 1;
  local_irq_restore(*flags);
  return 0;
}

static bool is_mmio(unsigned char iotype) {
  return iotype == UPIO_MEM || iotype == UPIO_MEM32 || iotype == UPIO_AU || iotype == UPIO_MEM32BE ||
         iotype == UPIO_MEM16;
}

// A write to IER of a memory-mapped UART may sit in a write buffer: read LCR back to push it out.
static void serial_port_out_sync(struct uart_port *p, int offset, int value) {
  // For memory-mapped I/O the LCR read-back forces the IER write to reach the UART before a
  // following delay.
  p->serial_out(p, offset, value);
  if (is_mmio(p->iotype)) p->serial_in(p, UART_LCR);
}

// Polls LSR every microsecond, up to 10000 times, until all requested bits are set, then gives up
// silently; with UPF_CONS_FLOW it also waits up to a million polls for CTS.
static void wait_for_xmitr(struct uart_8250_port *up, int bits) {
  unsigned int tmout = 10000;
  for (;;) {
    unsigned int status = serial_in(up, UART_LSR);
    // Error bits seen while waiting are saved for serial8250_read_char, and modem deltas below for
    // serial8250_modem_status.
    up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
    if ((status & bits) == (unsigned int)bits) break;
    if (--tmout == 0) break;
    udelay(1);
  }
  if (up->port.flags & UPF_CONS_FLOW) {
    for (tmout = 1000000; tmout; tmout--) {
      unsigned int msr = serial_in(up, UART_MSR);
      up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
      if (msr & UART_MSR_CTS) break;
      udelay(1);
    }
  }
}

// ---- Transmitter control ----

static void serial8250_rpm_put_tx(struct uart_8250_port *) {}
static void serial8250_rpm_get_tx(struct uart_8250_port *) {}

// Ends an RS-485 transmission: RTS goes to its after-send level and, unless receiving during
// transmit, both FIFOs are cleared and receive interrupts, turned off when sending began, are
// enabled again.
static void __do_stop_tx_rs485(struct uart_8250_port *p) {
  unsigned char mcr = (unsigned char)serial_in(p, UART_MCR);
  if (p->port.rs485.flags & SER_RS485_RTS_AFTER_SEND)
    mcr |= UART_MCR_RTS;
  else
    mcr &= ~UART_MCR_RTS;
  serial_out(p, UART_MCR, mcr);
  if (!(p->port.rs485.flags & SER_RS485_RX_DURING_TX)) {
    if (p->capabilities & UART_CAP_FIFO) {
      serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
      serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
      serial_out(p, UART_FCR, 0);
    }
    p->ier |= UART_IER_RLSI | UART_IER_RDI;
    serial_out(p, UART_IER, p->ier);
  }
}

// The stop timer acts only if it is still the active one; serial8250_start_tx clearing
// active_timer cancels it even when the timer has already fired.
static void serial8250_em485_handle_stop_tx(unsigned long arg) {
  struct uart_8250_port *p = reinterpret_cast<struct uart_8250_port *>(arg);
  struct uart_8250_em485 *em485 = p->em485;
  unsigned long flags;
  spin_lock_irqsave(&p->port.lock, flags);
  if (em485 && em485->active_timer == &em485->stop_tx_timer) {
    __do_stop_tx_rs485(p);
    em485->active_timer = nullptr;
  }
  spin_unlock_irqrestore(&p->port.lock, flags);
}

static void __stop_tx_rs485(struct uart_8250_port *p) {
  struct uart_8250_em485 *em485 = p->em485;
  // The after-send delay is in milliseconds and converted to jiffies; with no delay RTS is
  // switched at once.
  if (p->port.rs485.delay_rts_after_send > 0) {
    em485->active_timer = &em485->stop_tx_timer;
    mod_timer(&em485->stop_tx_timer, jiffies + __msecs_to_jiffies(p->port.rs485.delay_rts_after_send));
  } else {
    __do_stop_tx_rs485(p);
  }
}

// Turns off the transmit interrupt; on RS-485 ports this waits until THR and the shift register
// are both empty, returning early otherwise, then cancels a pending start and runs the RS-485
// stop.
static void __stop_tx(struct uart_8250_port *p) {
  struct uart_8250_em485 *em485 = p->em485;
  if (em485) {
    unsigned char lsr = (unsigned char)serial_in(p, UART_LSR);
    if ((lsr & BOTH_EMPTY) != BOTH_EMPTY) return;
    del_timer(&em485->start_tx_timer);
    em485->active_timer = nullptr;
  }
  if (p->ier & UART_IER_THRI) {
    p->ier &= ~UART_IER_THRI;
    serial_out(p, UART_IER, p->ier);
    serial8250_rpm_put_tx(p);
  }
  if (em485) __stop_tx_rs485(p);
}

void serial8250_stop_tx(struct uart_port *port) {
  struct uart_8250_port *up = up_to_u8250p(port);
  __stop_tx(up);
  // A 16C950 also gets its transmitter disabled through ACR, written indirectly: SCR selects the
  // ACR index and ICR carries the value.
  if (port->type == PORT_16C950) {
    up->acr |= UART_ACR_TXDIS;
    serial_out(up, UART_SCR, UART_ACR);
    serial_out(up, UART_ICR, up->acr);
  }
}

// Enables the transmit interrupt once; for ports marked UART_BUG_TXEN the first bytes are sent
// directly, since startup found that enabling THRI while idle raises no interrupt.
static void __start_tx(struct uart_port *port) VX_REQUIRES(port->lock) {
  struct uart_8250_port *up = up_to_u8250p(port);
  VX_ASSERT_HELD(&up->port.lock);  // the same lock, reached through the 8250 record
  if (!(up->ier & UART_IER_THRI)) {
    up->ier |= UART_IER_THRI;
    serial_port_out(port, UART_IER, up->ier);
    if (up->bugs & UART_BUG_TXEN) {
      unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
      up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
      if (lsr & UART_LSR_THRE) serial8250_tx_chars(up);
    }
  }
  // Reverses the ACR transmitter disable that serial8250_stop_tx applies on a 16C950.
  if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
    up->acr &= ~UART_ACR_TXDIS;
    serial_out(up, UART_SCR, UART_ACR);
    serial_out(up, UART_ICR, up->acr);
  }
}

// Runs the deferred start only if this timer is still the active one, so a stop in between cancels
// it.
static void serial8250_em485_handle_start_tx(unsigned long arg) {
  struct uart_8250_port *p = reinterpret_cast<struct uart_8250_port *>(arg);
  struct uart_8250_em485 *em485 = p->em485;
  unsigned long flags;
  spin_lock_irqsave(&p->port.lock, flags);
  if (em485 && em485->active_timer == &em485->start_tx_timer) {
    __start_tx(&p->port);
    em485->active_timer = nullptr;
  }
  spin_unlock_irqrestore(&p->port.lock, flags);
}

// On RS-485 ports transmission starts after RTS takes its on-send level; when RTS had to change
// and a before-send delay is set, the start is deferred to a timer. A start already waiting on
// that timer is left alone.
void serial8250_start_tx(struct uart_port *port) VX_REQUIRES(port->lock) {
  struct uart_8250_port *up = up_to_u8250p(port);
  struct uart_8250_em485 *em485 = up->em485;
  serial8250_rpm_get_tx(up);
  if (em485) {
    if (em485->active_timer == &em485->start_tx_timer) return;
    // Unless receiving during transmit is allowed, reception is stopped so the port does not read
    // back its own output.
    if (!(port->rs485.flags & SER_RS485_RX_DURING_TX)) port->ops->stop_rx(port);
    del_timer(&em485->stop_tx_timer);
    em485->active_timer = nullptr;
    unsigned char mcr = (unsigned char)serial_in(up, UART_MCR);
    bool rts_on_send = port->rs485.flags & SER_RS485_RTS_ON_SEND;
    // RTS already at the on-send level needs no change, and so no delay.
    if (!!(mcr & UART_MCR_RTS) != rts_on_send) {
      if (rts_on_send)
        mcr |= UART_MCR_RTS;
      else
        mcr &= ~UART_MCR_RTS;
      serial_out(up, UART_MCR, mcr);
      if (port->rs485.delay_rts_before_send > 0) {
        em485->active_timer = &em485->start_tx_timer;
        mod_timer(&em485->start_tx_timer, jiffies + __msecs_to_jiffies(port->rs485.delay_rts_before_send));
        return;
      }
    }
  }
  __start_tx(port);
}

// Sets up RS-485 timers and drives RTS to its idle, after-send level; a second call returns 0
// without change. GFP_ATOMIC lets callers that cannot sleep use it.
int serial8250_em485_init(struct uart_8250_port *p) {
  if (p->em485) return 0;
  p->em485 = static_cast<struct uart_8250_em485 *>(kmalloc(sizeof(struct uart_8250_em485), GFP_ATOMIC));
  if (!p->em485) return -ENOMEM;
  setup_timer(&p->em485->stop_tx_timer, serial8250_em485_handle_stop_tx, (unsigned long)p);
  setup_timer(&p->em485->start_tx_timer, serial8250_em485_handle_start_tx, (unsigned long)p);
  p->em485->active_timer = nullptr;
  unsigned char mcr = (unsigned char)serial_in(p, UART_MCR);
  if (p->port.rs485.flags & SER_RS485_RTS_AFTER_SEND)
    mcr |= UART_MCR_RTS;
  else
    mcr &= ~UART_MCR_RTS;
  serial_out(p, UART_MCR, mcr);
  return 0;
}

// Cancels both timers and frees the state; serial8250_unregister_port calls it with the port lock
// held.
void serial8250_em485_destroy(struct uart_8250_port *p) {
  if (!p->em485) return;
  del_timer(&p->em485->start_tx_timer);
  del_timer(&p->em485->stop_tx_timer);
  kfree(p->em485);
  p->em485 = nullptr;
}

void serial8250_throttle(struct uart_port *port) {
  if (port->throttle) port->throttle(port);
}
void serial8250_unthrottle(struct uart_port *port) {
  if (port->unthrottle) port->unthrottle(port);
}

// Dropping UART_LSR_DR from read_status_mask goes with disabling the receive interrupts.
void serial8250_stop_rx(struct uart_port *port) {
  struct uart_8250_port *up = up_to_u8250p(port);
  up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
  up->port.read_status_mask &= ~UART_LSR_DR;
  serial_port_out(port, UART_IER, up->ier);
}

void serial8250_enable_ms(struct uart_port *port) {
  struct uart_8250_port *up = up_to_u8250p(port);
  // Ports marked UART_BUG_NOMSR never get modem-status interrupts.
  if (up->bugs & UART_BUG_NOMSR) return;
  up->ier |= UART_IER_MSI;
  serial_port_out(port, UART_IER, up->ier);
}

// ---- Receive, transmit, modem status ----

void serial8250_read_char(struct uart_8250_port *up, unsigned char lsr) VX_REQUIRES(up->port.lock) {
  struct uart_port *port = &up->port;
  unsigned char ch = 0;
  char flag = TTY_NORMAL;
  // A break without data still runs, with ch 0, and is counted in rx.
  if (lsr & UART_LSR_DR) ch = (unsigned char)serial_in(up, UART_RX);
  up->port.icount.rx++;
  // Error bits saved by other LSR reads, such as wait_for_xmitr, are merged in once and cleared.
  lsr |= up->lsr_saved_flags;
  up->lsr_saved_flags = 0;

  if (lsr & UART_LSR_BRK_ERROR_BITS) {
    if (lsr & UART_LSR_BI) {
      // A break clears its framing and parity bits so it is counted and flagged only as a break.
      lsr &= ~(UART_LSR_FE | UART_LSR_PE);
      up->port.icount.brk++;
      if (port->handle_break) port->handle_break(port);
      if (uart_console(port)) {
        // The first break on the console opens a SysRq window; a second one inside it is data.
        if (!port->sysrq) {
          // The window lasts 5000 jiffies; this first break is not passed to the tty. A break
          // arriving while a window is open closes it and is handled as data.
          port->sysrq = jiffies + 5000;
          return;
        }
        port->sysrq = 0;
      }
      if (port->flags & UPF_SAK) do_SAK(port->state->port.tty);
    } else if (lsr & UART_LSR_PE) {
      up->port.icount.parity++;
    } else if (lsr & UART_LSR_FE) {
      up->port.icount.frame++;
    }
    if (lsr & UART_LSR_OE) up->port.icount.overrun++;
    // Counting above uses all bits, but the flag uses only bits in read_status_mask, with break
    // taking precedence over parity over framing.
    lsr &= port->read_status_mask;
    if (lsr & UART_LSR_BI)
      flag = TTY_BREAK;
    else if (lsr & UART_LSR_PE)
      flag = TTY_PARITY;
    else if (lsr & UART_LSR_FE)
      flag = TTY_FRAME;
  }
  // Any character closes the window; only a nonzero one arriving before the deadline is taken as a
  // SysRq key.
  if (port->sysrq) {
    bool open = time_before(jiffies, port->sysrq);
    port->sysrq = 0;
    if (ch && open) {
      handle_sysrq(ch);
      return;
    }
  }
  uart_insert_char(&up->port, lsr, UART_LSR_OE, ch, (unsigned int)flag);
}

// Reads characters while LSR shows data or a break, at most 256 per call, then pushes the flip
// buffer once; returns the last LSR read so the caller can test THRE.
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr) VX_REQUIRES(up->port.lock) {
  int max_count = 256;
  do {
    serial8250_read_char(up, lsr);
    if (--max_count == 0) break;
    lsr = (unsigned char)serial_in(up, UART_LSR);
  } while (lsr & (UART_LSR_DR | UART_LSR_BI));
  tty_flip_buffer_push(&up->port.state->port);
  return lsr;
}

// Fills the transmitter from the circular buffer: a pending x_char goes out alone first; a stopped
// tty or an empty buffer stops transmission instead.
void serial8250_tx_chars(struct uart_8250_port *up) VX_REQUIRES(up->port.lock) {
  struct uart_port *port = &up->port;
  struct circ_buf *xmit = &port->state->xmit;
  if (up->port.x_char) {
    serial_out(up, UART_TX, up->port.x_char);
    up->port.icount.tx++;
    up->port.x_char = 0;
    return;
  }
  if (uart_tx_stopped(&up->port)) {
    serial8250_stop_tx(port);
    return;
  }
  if (uart_circ_empty(xmit)) {
    __stop_tx(up);
    return;
  }
  // Up to tx_loadsz bytes per call; since the count is tested after each write, a tx_loadsz of 0
  // still sends one byte.
  int count = (int)up->tx_loadsz;
  do {
    serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
    // The mask wraps the tail, which requires UART_XMIT_SIZE to be a power of two.
    xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
    up->port.icount.tx++;
    if (uart_circ_empty(xmit)) break;
    // With UART_CAP_HFIFO the loop stops as soon as the transmitter is not fully empty.
    if ((up->capabilities & UART_CAP_HFIFO) && (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY) break;
  } while (--count > 0);
  if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS) uart_write_wakeup(port);
  // With UART_CAP_RPM an empty buffer does not stop the transmitter here.
  if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM)) __stop_tx(up);
}

// Reads MSR, merged with deltas saved elsewhere, and reports changes to the serial core only when
// modem interrupts are enabled and a tty state exists; returns the whole status.
unsigned int serial8250_modem_status(struct uart_8250_port *up) VX_REQUIRES(up->port.lock) {
  struct uart_port *port = &up->port;
  unsigned int status = serial_in(up, UART_MSR);
  status |= up->msr_saved_flags;
  up->msr_saved_flags = 0;
  if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state != nullptr) {
    if (status & UART_MSR_TERI) up->port.icount.rng++;
    if (status & UART_MSR_DDSR) up->port.icount.dsr++;
    if (status & UART_MSR_DDCD) uart_handle_dcd_change(&up->port, status & UART_MSR_DCD);
    if (status & UART_MSR_DCTS) uart_handle_cts_change(&up->port, status & UART_MSR_CTS);
    wake_up_interruptible(&port->state->port.delta_msr_wait);
  }
  return status;
}

// Returns 0 when IIR shows nothing pending, which serial8250_interrupt treats as a port without
// work; otherwise handles receive, modem status and then transmit under the port lock and returns
// 1.
int serial8250_handle_irq(struct uart_port *port, unsigned int iir) {
  struct uart_8250_port *up = up_to_u8250p(port);
  if (iir & UART_IIR_NO_INT) return 0;
  unsigned long flags;
  spin_lock_irqsave(&up->port.lock, flags);
  unsigned char status = (unsigned char)serial_port_in(port, UART_LSR);
  if (status & (UART_LSR_DR | UART_LSR_BI)) status = serial8250_rx_chars(up, status);
  serial8250_modem_status(up);
  // Transmit uses the LSR returned by receive, so it reflects the state after draining input.
  if (status & UART_LSR_THRE) serial8250_tx_chars(up);
  spin_unlock_irqrestore(&up->port.lock, flags);
  return 1;
}

int serial8250_default_handle_irq(struct uart_port *port) {
  unsigned int iir = serial_port_in(port, UART_IIR);
  return serial8250_handle_irq(port, iir);
}

int exar_handle_irq(struct uart_port *port) {
  unsigned int iir = serial_port_in(port, UART_IIR);
  int ret = serial8250_handle_irq(port, iir);
  // XR17V35X and XR17D15X ports additionally have registers 0x80 through 0x83 read after handling;
  // the values are discarded.
  if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
    for (int r = 0x80; r <= 0x83; r++) serial_port_in(port, r);
  return ret;
}

// Reports TIOCSER_TEMT only when both the holding and shift registers are empty; error bits read
// here are saved for the receive path.
unsigned int serial8250_tx_empty(struct uart_port *port) {
  struct uart_8250_port *up = up_to_u8250p(port);
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  unsigned int lsr = serial_port_in(port, UART_LSR);
  up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
  spin_unlock_irqrestore(&port->lock, flags);
  return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

unsigned int serial8250_do_get_mctrl(struct uart_port *port) VX_REQUIRES(port->lock) {
  struct uart_8250_port *up = up_to_u8250p(port);
  VX_ASSERT_HELD(&up->port.lock);  // the same lock, reached through the 8250 record
  unsigned int status = serial8250_modem_status(up);
  unsigned int ret = 0;
  if (status & UART_MSR_DCD) ret |= TIOCM_CAR;
  if (status & UART_MSR_RI) ret |= TIOCM_RNG;
  if (status & UART_MSR_DSR) ret |= TIOCM_DSR;
  if (status & UART_MSR_CTS) ret |= TIOCM_CTS;
  return ret;
}
unsigned int serial8250_get_mctrl(struct uart_port *port) VX_REQUIRES(port->lock) {
  return port->get_mctrl ? port->get_mctrl(port) : serial8250_do_get_mctrl(port);
}

// Maps TIOCM bits to MCR bits, then applies mcr = (bits & mcr_mask) | mcr_force | up->mcr; with
// mask 0xff and force 0, as set in the core, the port's own up->mcr bits such as AFE are always
// kept.
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl) {
  struct uart_8250_port *up = up_to_u8250p(port);
  unsigned char mcr = 0;
  if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
  if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
  if (mctrl & TIOCM_OUT1) mcr |= UART_MCR_OUT1;
  if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
  if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
  mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
  serial_port_out(port, UART_MCR, mcr);
}
void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl) {
  if (port->set_mctrl)
    port->set_mctrl(port, mctrl);
  else
    serial8250_do_set_mctrl(port, mctrl);
}

void serial8250_break_ctl(struct uart_port *port, int break_state) {
  struct uart_8250_port *up = up_to_u8250p(port);
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // Break state -1 sets the break bit; any other value clears it.
  if (break_state == -1)
    up->lcr |= UART_LCR_SBC;
  else
    up->lcr &= ~UART_LCR_SBC;
  serial_port_out(port, UART_LCR, up->lcr);
  spin_unlock_irqrestore(&port->lock, flags);
}

// ---- Start-up and shut-down ----

int serial8250_do_startup(struct uart_port *port) {
  struct uart_8250_port *up = up_to_u8250p(port);
  unsigned long flags;
  unsigned char lsr, iir;
  int retval;

  // Only zero fields take uart_config values, so anything the registering code set is kept.
  if (port->type <= PORT_MAX_8250) {
    if (!port->fifosize) port->fifosize = uart_config[port->type].fifo_size;
    if (!up->tx_loadsz) up->tx_loadsz = uart_config[port->type].tx_loadsz;
    if (!up->capabilities) up->capabilities = (u16)uart_config[port->type].flags;
  }
  up->mcr = 0;
  // A changed I/O type needs fresh defaults before any register access below.
  if (port->iotype != up->cur_iotype) serial8250_set_defaults(up);

  if (port->type == PORT_16C950) {
    up->acr = 0;
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_port_out(port, UART_EFR, UART_EFR_ECB);
    serial_port_out(port, UART_IER, 0);
    serial_port_out(port, UART_LCR, 0);
    serial_out(up, UART_SCR, UART_CSR);
    serial_out(up, UART_ICR, 0x00);
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_port_out(port, UART_EFR, UART_EFR_ECB);
    serial_port_out(port, UART_LCR, 0);
  }
  if (port->type == PORT_XR17V35X) {
    serial_port_out(port, UART_XR_EFR, UART_EFR_ECB);
    serial_port_out(port, UART_IER, 0);
  }

  if (up->capabilities & UART_CAP_FIFO) {
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_FCR, 0);
  }
  serial_port_in(port, UART_LSR);
  serial_port_in(port, UART_RX);
  serial_port_in(port, UART_IIR);
  serial_port_in(port, UART_MSR);

  // An LSR reading of 0xff is taken as no usable UART and fails with -ENODEV, unless
  // UPF_BUGGY_UART is set.
  if (!(port->flags & UPF_BUGGY_UART) && serial_port_in(port, UART_LSR) == 0xff) {
    printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", port->minor - 64);
    return -ENODEV;
  }

  if (port->type == PORT_16850) {
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    unsigned char fctr = (unsigned char)(serial_in(up, UART_FCTR) & 0x7f);
    serial_port_out(port, UART_FCTR, fctr | 0x30);
    serial_port_out(port, UART_TRG, 0x60);
    serial_port_out(port, UART_FCTR, fctr | 0xb0);
    serial_port_out(port, UART_TRG, 0x60);
    serial_port_out(port, UART_LCR, 0);
  }

  // The THRE test enables THRI twice; a port that shows an interrupt the first time but none the
  // second is marked UART_BUG_THRE and later gets the back-up timer. A shared line is disabled
  // meanwhile so its handlers do not see the test.
  if (port->irq) {
    // Does the UART raise THRE again when the interrupt is re-enabled while idle?
    if (port->irqflags & IRQF_SHARED) disable_irq_nosync(port->irq);
    spin_lock_irqsave(&port->lock, flags);
    wait_for_xmitr(up, UART_LSR_THRE);
    serial_port_out_sync(port, UART_IER, UART_IER_THRI);
    udelay(1);
    unsigned char iir1 = (unsigned char)serial_port_in(port, UART_IIR);
    serial_port_out(port, UART_IER, 0);
    serial_port_out_sync(port, UART_IER, UART_IER_THRI);
    udelay(1);
    iir = (unsigned char)serial_port_in(port, UART_IIR);
    serial_port_out(port, UART_IER, 0);
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->irqflags & IRQF_SHARED) enable_irq(port->irq);
    if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE))
      up->bugs |= UART_BUG_THRE;
  }

  // The irq or timer is set up only after both THRE tests, since univ8250_setup_irq reads
  // UART_BUG_THRE.
  retval = up->ops->setup_irq(up);
  if (retval) return retval;

  serial_port_out(port, UART_LCR, UART_LCR_WLEN8);
  spin_lock_irqsave(&port->lock, flags);
  // FourPort ports without an irq get OUT1; other ports with an irq get OUT2.
  if (up->port.flags & UPF_FOURPORT) {
    if (!up->port.irq) port->mctrl |= TIOCM_OUT1;
  } else if (port->irq) {
    port->mctrl |= TIOCM_OUT2;
  }
  serial8250_set_mctrl(port, port->mctrl);

  if (!(up->port.flags & UPF_NO_TXEN_TEST)) {
    // Does the UART raise THRE when the interrupt is enabled while the transmitter is idle?
    serial_port_out(port, UART_IER, UART_IER_THRI);
    lsr = (unsigned char)serial_port_in(port, UART_LSR);
    iir = (unsigned char)serial_port_in(port, UART_IIR);
    serial_port_out(port, UART_IER, 0);
    // Enabling THRI with the transmitter empty yet seeing no interrupt marks UART_BUG_TXEN, which
    // __start_tx then works around.
    if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
      up->bugs |= UART_BUG_TXEN;
    else
      up->bugs &= ~UART_BUG_TXEN;
  }
  spin_unlock_irqrestore(&port->lock, flags);

  // Clears whatever the tests left pending, and the saved flags they set, before normal operation.
  serial_port_in(port, UART_LSR);
  serial_port_in(port, UART_RX);
  serial_port_in(port, UART_IIR);
  serial_port_in(port, UART_MSR);
  up->lsr_saved_flags = 0;
  up->msr_saved_flags = 0;

  // A DMA record handed in is dropped with a warning; the port runs without DMA.
  if (up->dma) {
    printk(KERN_WARNING "ttyS%d - failed to request DMA\n", port->minor - 64);
    up->dma = nullptr;
  }

  // Only stored here; serial8250_do_set_termios writes it to the UART.
  up->ier = UART_IER_RLSI | UART_IER_RDI;
  if (port->flags & UPF_FOURPORT) {
    unsigned long icp = (port->iobase & 0xfe0) | 0x01f;
    writeb(0x80, (void *)(mips_io_port_base + icp));
    readb((void *)(mips_io_port_base + icp));
  }
  return 0;
}

int serial8250_startup(struct uart_port *port) {
  return port->startup ? port->startup(port) : serial8250_do_startup(port);
}

void serial8250_do_shutdown(struct uart_port *port) {
  struct uart_8250_port *up = up_to_u8250p(port);
  unsigned long flags;
  // Interrupts are disabled first and synchronize_irq waits for a running handler, so none runs
  // while the lines, break and FIFOs are reset below.
  spin_lock_irqsave(&port->lock, flags);
  up->ier = 0;
  serial_port_out(port, UART_IER, 0);
  spin_unlock_irqrestore(&port->lock, flags);
  if (port->irq) synchronize_irq(port->irq);

  spin_lock_irqsave(&port->lock, flags);
  if (port->flags & UPF_FOURPORT) {
    unsigned long icp = (port->iobase & 0xfe0) | 0x1f;
    readb((void *)(mips_io_port_base + icp));
    port->mctrl |= TIOCM_OUT1;
  } else {
    port->mctrl &= ~TIOCM_OUT2;
  }
  serial8250_set_mctrl(port, port->mctrl);
  spin_unlock_irqrestore(&port->lock, flags);

  serial_port_out(port, UART_LCR, serial_port_in(port, UART_LCR) & ~UART_LCR_SBC);
  if (up->capabilities & UART_CAP_FIFO) {
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_FCR, 0);
  }
  serial_port_in(port, UART_RX);
  // Releasing the irq or timer comes last, after the UART is quiet.
  up->ops->release_irq(up);
}

void serial8250_shutdown(struct uart_port *port) {
  if (port->shutdown)
    port->shutdown(port);
  else
    serial8250_do_shutdown(port);
}

// ---- Line settings ----

static unsigned char serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag) {
  unsigned char cval;
  switch (c_cflag & CSIZE) {
    case CS5: cval = UART_LCR_WLEN5; break;
    case CS6: cval = UART_LCR_WLEN6; break;
    case CS7: cval = UART_LCR_WLEN7; break;
    default: cval = UART_LCR_WLEN8; break;
  }
  if (c_cflag & CSTOPB) cval |= UART_LCR_STOP;
  if (c_cflag & PARENB) {
    cval |= UART_LCR_PARITY;
    // A port with UART_BUG_PARITY using parity sets fifo_bug, which makes set_termios drop the
    // receive trigger level.
    if (up->bugs & UART_BUG_PARITY) up->fifo_bug = true;
  }
  if (!(c_cflag & PARODD)) cval |= UART_LCR_EPAR;
  if (c_cflag & CMSPAR) cval |= UART_LCR_SPAR;
  return cval;
}

// Divisor for a baud rate. With UPF_MAGIC_MULTIPLIER, uartclk/4 and uartclk/8 get fixed codes. On
// XR17V35X the rounded uartclk/baud is split: for uartclk 125000000 and 115200 baud, q = 1085,
// frac = 13, quot = 67.
static unsigned int serial8250_get_divisor(struct uart_8250_port *up, unsigned int baud, unsigned int *frac) {
  struct uart_port *port = &up->port;
  unsigned int quot;
  if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
    quot = 0x8001;
  else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
    quot = 0x8002;
  else if (up->port.type == PORT_XR17V35X && baud) {
    unsigned int q = (port->uartclk + baud / 2) / baud;
    *frac = q & 0x0f;
    quot = q / 16;
  } else
    quot = uart_get_divisor(port, baud);
  // With UART_BUG_QUOT a divisor whose low byte is 0 is raised by one: 0x100 becomes 0x101.
  if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0) quot++;
  return quot;
}

// Leaves LCR with the divisor latch open; callers write up->lcr afterwards, which closes it.
static void serial8250_set_divisor(struct uart_8250_port *up, unsigned int quot, unsigned int frac) {
  if (up->capabilities & UART_NATSEMI)
    serial_out(up, UART_LCR, 0xe0);
  else
    serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
  up->dl_write(up, (int)quot);
  if (up->port.type == PORT_XR17V35X) serial_out(up, 0x2, frac);
}

// Applies termios: computes LCR and divisor outside the lock, then under it updates FIFO trigger,
// auto flow, status masks, interrupts and EFR, writes divisor, LCR and FCR, and finally the modem
// lines.
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old) {
  struct uart_8250_port *up = up_to_u8250p(port);
  unsigned char cval = serial8250_compute_lcr(up, termios->c_cflag);
  // Rates range from uartclk/16/65535 up to 1% over uartclk/16: for 1843200 Hz that is 1 to 116352
  // baud.
  unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff,
                                         (port->uartclk + port->uartclk / 100) / 16);
  unsigned int frac = 0;
  unsigned int quot = serial8250_get_divisor(up, baud, &frac);
  unsigned long flags;

  spin_lock_irqsave(&port->lock, flags);
  up->lcr = cval;
  if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1) {
    // Below 2400 baud without DMA, or with fifo_bug, the receive trigger is set to its lowest
    // level.
    if ((baud < 2400 && !up->dma) || up->fifo_bug) up->fcr &= ~UART_FCR_R_TRIG_MASK;
  }
  if ((up->capabilities & UART_CAP_AFE) && port->fifosize >= 32) {
    up->mcr &= ~UART_MCR_AFE;
    if (termios->c_cflag & CRTSCTS) up->mcr |= UART_MCR_AFE;
  }
  uart_update_timeout(port, termios->c_cflag, baud);

  // read_status_mask picks which LSR bits serial8250_read_char reports as flags;
  // ignore_status_mask lists those the serial core drops.
  port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
  if (termios->c_iflag & INPCK) port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
  if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK)) port->read_status_mask |= UART_LSR_BI;
  port->ignore_status_mask = 0;
  if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
  if (termios->c_iflag & IGNBRK) {
    port->ignore_status_mask |= UART_LSR_BI;
    if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_OE;
  }
  if ((termios->c_cflag & CREAD) == 0) port->ignore_status_mask |= UART_LSR_DR;

  up->ier &= ~UART_IER_MSI;
  // Modem-status interrupts are needed for PPS on DCD, for hardware flow control, or when carrier
  // is watched, that is without CLOCAL.
  if (!(up->bugs & UART_BUG_NOMSR) &&
      ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
    up->ier |= UART_IER_MSI;
  if (up->capabilities & UART_CAP_UUE) up->ier |= UART_IER_UUE;
  if (up->capabilities & UART_CAP_RTOIE) up->ier |= UART_IER_RTOIE;
  serial_port_out(port, UART_IER, up->ier);

  if (up->capabilities & UART_CAP_EFR) {
    unsigned char efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_port_out(port, (port->flags & UPF_EXAR_EFR) ? UART_XR_EFR : UART_EFR, efr);
  }

  serial8250_set_divisor(up, quot, frac);
  // A 16750 gets FCR while the divisor latch is still open; other types get it after LCR, with the
  // FIFO enabled before the full value.
  if (port->type == PORT_16750) serial_port_out(port, UART_FCR, up->fcr);
  serial_port_out(port, UART_LCR, up->lcr);
  if (port->type != PORT_16750) {
    if (up->fcr & UART_FCR_ENABLE_FIFO) serial_port_out(port, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_port_out(port, UART_FCR, up->fcr);
  }
  serial8250_set_mctrl(port, port->mctrl);
  spin_unlock_irqrestore(&port->lock, flags);

  // When termios asked for a rate, the one actually chosen is written back.
  if (tty_termios_baud_rate(termios)) tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old) {
  if (port->set_termios)
    port->set_termios(port, termios, old);
  else
    serial8250_do_set_termios(port, termios, old);
}

// The PPS discipline needs DCD changes, so it forces modem-status interrupts; other disciplines
// drop them only when CLOCAL is set and flow control is off.
void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios) {
  unsigned long flags;
  if (termios->c_line == N_PPS) {
    port->flags |= UPF_HARDPPS_CD;
    spin_lock_irqsave(&port->lock, flags);
    serial8250_enable_ms(port);
    spin_unlock_irqrestore(&port->lock, flags);
  } else {
    port->flags &= ~UPF_HARDPPS_CD;
    if ((termios->c_cflag & CLOCAL) && !(termios->c_cflag & CRTSCTS)) {
      struct uart_8250_port *up = up_to_u8250p(port);
      spin_lock_irqsave(&port->lock, flags);
      if (!(up->bugs & UART_BUG_NOMSR)) {
        up->ier &= ~UART_IER_MSI;
        serial_port_out(port, UART_IER, up->ier);
      }
      spin_unlock_irqrestore(&port->lock, flags);
    }
  }
}

// XR parts use their own sleep register; others sleep only with UART_CAP_SLEEP, and EFR parts need
// ECB enabled to reach the sleep bit, after which EFR and then LCR are restored, EFR first since
// it is only reachable in configuration mode B.
static void serial8250_set_sleep(struct uart_8250_port *p, int sleep) {
  if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
    serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
    return;
  }
  if (!(p->capabilities & UART_CAP_SLEEP)) return;
  unsigned char lcr = 0, efr = 0;
  if (p->capabilities & UART_CAP_EFR) {
    lcr = (unsigned char)serial_in(p, UART_LCR);
    efr = (unsigned char)serial_in(p, UART_EFR);
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(p, UART_EFR, UART_EFR_ECB);
    serial_out(p, UART_LCR, 0);
  }
  serial_out(p, UART_IER, sleep ? UART_IERX_SLEEP : 0);
  if (p->capabilities & UART_CAP_EFR) {
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(p, UART_EFR, efr);
    serial_out(p, UART_LCR, lcr);
  }
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int) {
  // Any nonzero power state puts the UART to sleep; 0 wakes it.
  serial8250_set_sleep(up_to_u8250p(port), state != 0);
}
void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate) {
  if (port->pm)
    port->pm(port, state, oldstate);
  else
    serial8250_do_pm(port, state, oldstate);
}

// ---- The polled console ----

static void serial8250_console_putchar(struct uart_port *port, int ch) {
  // Polled output: each character waits until the holding register is empty.
  struct uart_8250_port *up = up_to_u8250p(port);
  wait_for_xmitr(up, UART_LSR_THRE);
  serial_port_out(port, UART_TX, ch);
}

// A port that lost power while suspended gets its console line settings back.
static void serial8250_console_restore(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  struct ktermios termios;
  memset(&termios, 0, sizeof(termios));
  // The console's own cflag is used, or the tty's when the console has none.
  termios.c_cflag = (tcflag_t)port->cons->cflag;
  if (port->state->port.tty && termios.c_cflag == 0) termios.c_cflag = port->state->port.tty->termios.c_cflag;
  unsigned int baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff,
                                         (port->uartclk + port->uartclk / 100) / 16);
  unsigned int frac = 0;
  unsigned int quot = serial8250_get_divisor(up, baud, &frac);
  serial8250_set_divisor(up, quot, frac);
  serial_port_out(port, UART_LCR, up->lcr);
  serial_port_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

// The port lock is taken only when it is safe to: not when the interrupt handler already holds it
// (a SysRq key printing), and only tried during an oops. The analysis cannot follow a lock taken
// on a condition, so it is off here.
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct uart_port *port = &up->port;
  unsigned long flags = 0;
  int locked = 1;
  if (port->sysrq)
    locked = 0;
  else if (oops_in_progress)
    locked = serial8250_trylock_irqsave(&port->lock, &flags);
  else
    spin_lock_irqsave(&port->lock, flags);

  unsigned int ier = serial_port_in(port, UART_IER);
  serial_port_out(port, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
  if (up->canary && up->canary != serial_port_in(port, UART_SCR)) {
    serial8250_console_restore(up);
    up->canary = 0;
  }
  uart_console_write(port, s, count, serial8250_console_putchar);
  wait_for_xmitr(up, BOTH_EMPTY);
  serial_port_out(port, UART_IER, ier);
  // Deltas that wait_for_xmitr saved are handed on here so they are not lost.
  if (up->msr_saved_flags) serial8250_modem_status(up);
  if (locked) spin_unlock_irqrestore(&port->lock, flags);
}

// Reads the divisor already programmed: uartclk 1843200 with divisor 12 gives 115200 / 12 = 9600.
static unsigned int probe_baud(struct uart_port *port) {
  unsigned char lcr = (unsigned char)serial_port_in(port, UART_LCR);
  serial_port_out(port, UART_LCR, lcr | UART_LCR_DLAB);
  unsigned int dll = serial_port_in(port, UART_DLL);
  unsigned int dlm = serial_port_in(port, UART_DLM);
  serial_port_out(port, UART_LCR, lcr);
  unsigned int quot = (dlm << 8) | dll;
  // A divisor of 0 gives no rate: the caller keeps its default.
  return quot ? (port->uartclk / 16) / quot : 0;
}

// Defaults to 9600 baud, 8 bits, no parity, no flow control; options override them, otherwise with
// probe set the rate already programmed is used. Fails with -ENODEV for a port with neither iobase
// nor membase.
int serial8250_console_setup(struct uart_port *port, char *options, bool probe) {
  int baud = 9600, bits = 8, parity = 'n', flow = 'n';
  if (!port->iobase && !port->membase) return -ENODEV;
  if (options) {
    uart_parse_options(options, &baud, &parity, &bits, &flow);
  } else if (probe) {
    unsigned int rate = probe_baud(port);
    if (rate) baud = (int)rate;
  }
  return uart_set_options(port, port->cons, baud, parity, bits, flow);
}
