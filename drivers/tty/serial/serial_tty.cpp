// The terminal side of every serial line: the tty core's operations mapped onto the attached
// port's low-level table, the line's 4096-byte transmit ring, start-up and shut-down of the port,
// software CTS flow control, throttling, modem lines and waiting for the transmitter to drain.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/gfp.h>
#include <vorex/interrupt.h>
#include <vorex/jiffies.h>
#include <vorex/lock_assert.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/serial_core.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/tty_ldisc.h>
#include <vorex/tty_termios.h>

#include "serial_lines.h"

namespace {

// Gives back the line's state, which uart_open stores in driver_data; until that store it is null,
// and uart_close takes that null to mean the open failed before the line was bound.
struct uart_state *line_state(struct tty_struct *tty) { return static_cast<struct uart_state *>(tty->driver_data); }

// Sets or clears the single bit `bit` of iflags with an atomic fetch-or or fetch-and, so other
// bits changed at the same moment are kept; bit 3, for example, uses mask 0x8.
void port_iflag(struct tty_port *port, int bit, bool on) {
  if (on)
    __atomic_fetch_or(&port->iflags, 1ul << bit, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(&port->iflags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}

// A port reference with the port lock held (interrupts off); releases both on scope exit. The lock
// is taken only with a port, which the analysis cannot follow: users assert it held on `port`.
struct locked_port {
  // Null when uart_port_ref finds no port; then no lock is taken, and every user must test it
  // before touching the port.
  struct uart_port *port;
  unsigned long flags = 0;
  explicit locked_port(struct uart_state *state) : port(uart_port_ref(state)) {
    if (port) spin_lock_irqsave(&port->lock, flags);
  }
  // Unlocks first and then drops the reference, the reverse of the constructor's order, so the
  // lock is never held on a port whose reference is already gone.
  ~locked_port() {
    if (port) {
      spin_unlock_irqrestore(&port->lock, flags);
      uart_port_deref(port);
    }
  }
  locked_port(const locked_port &) = delete;
  locked_port &operator=(const locked_port &) = delete;
};

// A port reference alone.
struct port_ref {
  struct uart_port *port;
  // Null when no port is attached, as in locked_port, but no lock is taken: callers that need the
  // port lock take it themselves.
  explicit port_ref(struct uart_state *state) : port(uart_port_ref(state)) {}
  ~port_ref() {
    if (port) uart_port_deref(port);
  }
  port_ref(const port_ref &) = delete;
  port_ref &operator=(const port_ref &) = delete;
};

// The tty port's mutex, taken and released with the scope.
struct port_mutex {
  struct mutex *m;
  // mutex_lock cannot be interrupted by a signal, unlike the open path's mutex_lock_interruptible.
  explicit port_mutex(struct tty_port *port) : m(&port->mutex) { mutex_lock(m); }
  ~port_mutex() { mutex_unlock(m); }
  port_mutex(const port_mutex &) = delete;
  port_mutex &operator=(const port_mutex &) = delete;
};

// Output starts only when the tty is not stopped (^S) and CTS flow control has not stopped the
// hardware; otherwise bytes wait in the ring until uart_start or a CTS change starts them.
void start_tx_locked(struct tty_struct *tty, struct uart_port *port) VX_REQUIRES(port->lock) {
  if (!tty_stopped_hint(tty) && !port->hw_stopped) port->ops->start_tx(port);
}

void uart_start_tx(struct tty_struct *tty) {
  locked_port lp(line_state(tty));
  if (!lp.port) return;
  VX_ASSERT_HELD(&lp.port->lock);
  start_tx_locked(tty, lp.port);
}

// uart_update_mctrl takes the bits to set and then the bits to clear, so this raises DTR and RTS
// and the next line drops them.
void uart_raise_dtr_rts(struct uart_port *port) { uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0); }
void uart_drop_dtr_rts(struct uart_port *port) { uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS); }

// B0, all baud bits zero, is the request to hang up; the callers use it to decide whether DTR and
// RTS may be raised.
bool termios_b0(tcflag_t cflag) { return (cflag & CBAUD) == 0; }

// Port mutex held. Starts the port and the ring once per set of opens; a port of unknown type
// stays uninitialised with the I/O-error flag set.
int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw) {
  struct uart_port *uport = state->uart_port;
  // Set before anything can fail; only uart_startup clears it, and only after a return of 0.
  tty_set_flag(tty, TTY_IO_ERROR);
  // A positive return tells uart_startup to report success while leaving the port uninitialised.
  if (uport->type == PORT_UNKNOWN) return 1;

  uart_change_pm(state, UART_PM_STATE_ON);
  // The ring is allocated only once; uart_shutdown frees it and sets it to null, so the next
  // start-up allocates a fresh one.
  if (!state->xmit.buf) {
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page) return -ENOMEM;
    state->xmit.buf = reinterpret_cast<char *>(page);
    uart_circ_clear(&state->xmit);
  }

  int retval = uport->ops->startup(uport);
  if (retval == 0) {
    // A console's settings are taken over once and then zeroed; uart_shutdown writes the tty's
    // cflag back, so the console keeps its settings across reopens.
    if (uart_console(uport) && uport->cons->cflag) {
      tty->termios.c_cflag = (tcflag_t)uport->cons->cflag;
      uport->cons->cflag = 0;
    }
    uart_change_speed(tty, state, nullptr);
    // uart_open passes false, so the open itself never raises DTR or RTS here; they are also never
    // raised at B0.
    if (init_hw && !termios_b0(tty->termios.c_cflag)) uart_raise_dtr_rts(uport);
  }
  // A failed start-up is no error for the administrator: the line stays open, uninitialised,
  // so that its settings can still be fixed.
  if (retval && capable(CAP_SYS_ADMIN)) return 1;
  return retval;
}

}  // namespace

// The driver applies the settings outside the port lock. The flow and carrier status bits and
// hw_stopped are then recomputed under the lock, so the interrupt handler sees them change
// together.
void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old) {
  struct uart_port *uport = state->uart_port;
  if (!tty || !uport || uport->type == PORT_UNKNOWN) return;
  struct ktermios *termios = &tty->termios;
  uport->ops->set_termios(uport, termios, old);

  unsigned long flags;
  spin_lock_irqsave(&uport->lock, flags);
  if (termios->c_cflag & CRTSCTS)
    uport->status |= UPSTAT_CTS_ENABLE;
  else
    uport->status &= ~UPSTAT_CTS_ENABLE;
  if (termios->c_cflag & CLOCAL)
    uport->status &= ~UPSTAT_DCD_ENABLE;
  else
    uport->status |= UPSTAT_DCD_ENABLE;
  int was_stopped = uport->hw_stopped;
  // Stopped only when CTS flow control is on and CTS is low. If CRTSCTS is turned off while
  // stopped, hw_stopped goes from 1 to 0 and output restarts; if it is turned on with CTS low,
  // stop_tx is called once.
  uport->hw_stopped = uart_cts_enabled(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
  if (uport->hw_stopped) {
    if (!was_stopped) uport->ops->stop_tx(uport);
  } else if (was_stopped) {
    start_tx_locked(tty, uport);
  }
  spin_unlock_irqrestore(&uport->lock, flags);
}

int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw) {
  struct tty_port *port = &state->port;
  // Every open after the first returns here without touching the hardware.
  if (tty_port_initialized(port)) return 0;
  int retval = uart_port_startup(tty, state, init_hw);
  if (retval == 0) {
    port_iflag(port, TTY_PORT_INITIALIZED, true);
    tty_clear_flag(tty, TTY_IO_ERROR);
  } else if (retval > 0) {
    retval = 0;
  }
  return retval;
}

// Accepts a null tty. The I/O-error flag is set before anything else, so later calls fail with
// -EIO during and after the shut-down.
void uart_shutdown(struct tty_struct *tty, struct uart_state *state) {
  struct uart_port *uport = state->uart_port;
  struct tty_port *port = &state->port;
  if (tty) tty_set_flag(tty, TTY_IO_ERROR);

  if (tty_port_initialized(port)) {
    // Cleared first, so a second shut-down skips the hardware steps.
    port_iflag(port, TTY_PORT_INITIALIZED, false);
    if (uport && uart_console(uport) && tty) uport->cons->cflag = tty->termios.c_cflag;
    // Without a tty, or with HUPCL set, the modem is hung up by dropping DTR and RTS.
    if (uport && (!tty || (tty->termios.c_cflag & HUPCL))) uart_drop_dtr_rts(uport);
    // Wakes the modem-status waiters so they see the port go down.
    wake_up_interruptible(&port->delta_msr_wait);
    if (uport) {
      uport->ops->shutdown(uport);
      // Waits for any running interrupt handler to finish before the ring it may use is freed
      // below.
      synchronize_irq(uport->irq);
    }
  }
  port_iflag(port, TTY_PORT_SUSPENDED, false);

  // The ring is freed even when the port never became initialised, since a failed driver start-up
  // leaves it allocated.
  if (state->xmit.buf) {
    free_page((unsigned long)state->xmit.buf);
    state->xmit.buf = nullptr;
  }
}

namespace {

int uart_open(struct tty_struct *tty, struct file *filp) {
  struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
  int line = tty->index;
  // The per-line state array is indexed by the tty's line number.
  struct uart_state *state = drv->state + line;
  struct tty_port *port = &state->port;

  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  ++port->count;
  spin_unlock_irqrestore(&port->lock, flags);

  // The count raised above is undone by the close that follows a failed open.
  if (mutex_lock_interruptible(&port->mutex)) return -ERESTARTSYS;
  struct uart_port *uport = state->uart_port;
  if (!uport || (uport->flags & UPF_DEAD)) {
    mutex_unlock(&port->mutex);
    return -ENXIO;
  }
  // From here on line_state is non-null, so uart_close takes its full path.
  tty->driver_data = state;
  uport->state = state;
  port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
  tty_port_tty_set(port, tty);

  int retval = uart_startup(tty, state, false);
  mutex_unlock(&port->mutex);
  // The mutex is released before this, since blocking until the line is ready may sleep a long
  // time while close and hangup need the mutex.
  if (retval == 0) retval = tty_port_block_til_ready(port, tty, filp);
  return retval;
}

void uart_wait_until_sent(struct tty_struct *tty, int timeout);

void uart_close(struct tty_struct *tty, struct file *filp) {
  struct uart_state *state = line_state(tty);
  if (!state) {
    // The open failed before the line was bound: only its count is left to undo.
    struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
    struct tty_port *port = &drv->state[tty->index].port;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    --port->count;
    spin_unlock_irqrestore(&port->lock, flags);
    return;
  }
  struct tty_port *port = &state->port;
  // The line is shut down only when tty_port_close_start returns non-zero.
  if (!tty_port_close_start(port, tty, filp)) return;

  mutex_lock(&port->mutex);
  struct uart_port *uport = state->uart_port;
  if (tty_port_initialized(port)) {
    if (uport) {
      unsigned long flags;
      spin_lock_irqsave(&uport->lock, flags);
      // Reception is stopped under the port lock, then the transmitter gets up to the port's own
      // timeout to drain.
      uport->ops->stop_rx(uport);
      spin_unlock_irqrestore(&uport->lock, flags);
      uart_wait_until_sent(tty, (int)uport->timeout);
    } else {
      WARN(1, "detached port still initialized!\n");
    }
  }
  uart_shutdown(tty, state);
  tty_port_tty_set(port, nullptr);

  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // If an opener is waiting, the line only pauses for close_delay and stays powered for it;
  // otherwise a non-console port is powered off. The spinlock is dropped around both, because each
  // may sleep.
  if (port->blocked_open) {
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
    spin_lock_irqsave(&port->lock, flags);
  } else if (uport && !uart_console(uport)) {
    spin_unlock_irqrestore(&port->lock, flags);
    uart_change_pm(state, UART_PM_STATE_OFF);
    spin_lock_irqsave(&port->lock, flags);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  port_iflag(port, TTY_PORT_ACTIVE, false);
  // Clearing ACTIVE and waking open_wait lets blocked openers go on.
  wake_up_interruptible(&port->open_wait);
  mutex_unlock(&port->mutex);

  // The line discipline is flushed after the port mutex has been released.
  tty_ldisc_flush(tty);
  tty->closing = 0;
}

void uart_flush_buffer(struct tty_struct *tty);

void uart_hangup(struct tty_struct *tty) {
  // Unlike write and flush, this does not check state for null.
  struct uart_state *state = line_state(tty);
  struct tty_port *port = &state->port;
  port_mutex m(port);
  struct uart_port *uport = state->uart_port;
  WARN(!uport, "hangup of detached port!\n");
  if (tty_port_active(port)) {
    // The ring is flushed before uart_shutdown frees it.
    uart_flush_buffer(tty);
    uart_shutdown(tty, state);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    // Every open is dropped at once, so the count is forced to zero instead of being decremented.
    port->count = 0;
    spin_unlock_irqrestore(&port->lock, flags);
    port_iflag(port, TTY_PORT_ACTIVE, false);
    tty_port_tty_set(port, nullptr);
    if (uport && !uart_console(uport)) uart_change_pm(state, UART_PM_STATE_OFF);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
  }
}

int uart_write(struct tty_struct *tty, const unsigned char *buf, int count) {
  struct uart_state *state = line_state(tty);
  if (WARN(!state, "serial: write on a line that is not open\n")) return -EL3HLT;
  struct circ_buf *circ = &state->xmit;
  if (!circ->buf) return 0;
  locked_port lp(state);
  int ret = 0;
  // Copies in at most two chunks: up to the end of the buffer, then from the start after the wrap.
  // CIRC_SPACE keeps one slot free, so head equal to tail always means empty. With size 4096, head
  // 4090, tail 10 and count 20: 6 bytes fill to the end and head wraps to 0, then 9 more fit, and
  // the call returns 15.
  while (lp.port && count > 0) {
    int space = CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE);
    int to_end = UART_XMIT_SIZE - circ->head;
    int c = space < to_end ? space : to_end;
    if (count < c) c = count;
    if (c <= 0) break;
    memcpy(circ->buf + circ->head, buf, (size_t)c);
    // The mask wraps head only because UART_XMIT_SIZE is a power of two.
    circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
    buf += c;
    count -= c;
    ret += c;
  }
  // Transmission is started even when nothing fit, so a full ring keeps draining.
  if (lp.port) {
    VX_ASSERT_HELD(&lp.port->lock);
    start_tx_locked(tty, lp.port);
  }
  return ret;
}

int uart_put_char(struct tty_struct *tty, unsigned char ch) {
  struct uart_state *state = line_state(tty);
  struct circ_buf *circ = &state->xmit;
  if (!circ->buf) return 0;
  locked_port lp(state);
  // Returns 0 when the ring is full or no port is attached. Nothing is started here; the tty core
  // follows with flush_chars.
  if (!lp.port || CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE) == 0) return 0;
  circ->buf[circ->head] = (char)ch;
  circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
  return 1;
}

void uart_flush_chars(struct tty_struct *tty) { uart_start_tx(tty); }

int uart_write_room(struct tty_struct *tty) {
  struct uart_state *state = line_state(tty);
  locked_port lp(state);
  // The lock keeps head and tail consistent with the interrupt handler, which moves tail as it
  // sends.
  return CIRC_SPACE(state->xmit.head, state->xmit.tail, UART_XMIT_SIZE);
}

int uart_chars_in_buffer(struct tty_struct *tty) {
  struct uart_state *state = line_state(tty);
  locked_port lp(state);
  return uart_circ_chars_pending(&state->xmit);
}

void uart_flush_buffer(struct tty_struct *tty) {
  struct uart_state *state = line_state(tty);
  if (WARN(!state, "serial: flush of a line that is not open\n")) return;
  {
    locked_port lp(state);
    if (!lp.port) return;
    uart_circ_clear(&state->xmit);
    if (lp.port->ops->flush_buffer) lp.port->ops->flush_buffer(lp.port);
  }
  tty_wakeup(tty);
}

void uart_stop(struct tty_struct *tty) {
  locked_port lp(line_state(tty));
  // Calls the driver directly and leaves hw_stopped untouched; uart_start restarts output through
  // start_tx_locked.
  if (lp.port) lp.port->ops->stop_tx(lp.port);
}

void uart_start(struct tty_struct *tty) { uart_start_tx(tty); }

void uart_send_xchar(struct tty_struct *tty, char ch) {
  struct uart_state *state = line_state(tty);
  port_ref ref(state);
  struct uart_port *uport = ref.port;
  if (!uport) return;
  // A driver hook takes priority. Otherwise the character is left in x_char for the transmit path;
  // a zero character clears a pending one without starting output.
  if (uport->ops->send_xchar) {
    uport->ops->send_xchar(uport, ch);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&uport->lock, flags);
  uport->x_char = (unsigned char)ch;
  if (ch) uport->ops->start_tx(uport);
  spin_unlock_irqrestore(&uport->lock, flags);
}

// Throttling and unthrottling differ only in direction: the hardware does what it can, the
// rest is RTS and the STOP or START character.
void uart_flow(struct tty_struct *tty, bool throttle) {
  port_ref ref(line_state(tty));
  struct uart_port *uport = ref.port;
  if (!uport) return;
  // The mask collects the flow methods this tty wants: IXOFF for XOFF and CRTSCTS for RTS.
  u32 mask = 0;
  if (tty->termios.c_iflag & IXOFF) mask |= UPSTAT_AUTOXOFF;
  if (tty->termios.c_cflag & CRTSCTS) mask |= UPSTAT_AUTORTS;
  if (uport->status & mask) {
    if (throttle) {
      if (uport->ops->throttle) uport->ops->throttle(uport);
    } else if (uport->ops->unthrottle) {
      uport->ops->unthrottle(uport);
    }
    // Whatever the hardware does automatically is removed. With IXOFF and CRTSCTS set and only
    // UPSTAT_AUTORTS in status, the hook is called and only the STOP or START character is left to
    // send.
    mask &= ~uport->status;
  }
  if (mask & UPSTAT_AUTORTS) {
    if (throttle)
      uart_update_mctrl(uport, 0, TIOCM_RTS);
    else
      uart_update_mctrl(uport, TIOCM_RTS, 0);
  }
  if (mask & UPSTAT_AUTOXOFF) uart_send_xchar(tty, (char)tty->termios.c_cc[throttle ? VSTOP : VSTART]);
}

void uart_throttle(struct tty_struct *tty) { uart_flow(tty, true); }
void uart_unthrottle(struct tty_struct *tty) { uart_flow(tty, false); }

void uart_set_termios(struct tty_struct *tty, struct ktermios *old) {
  struct uart_state *state = line_state(tty);
  port_mutex m(&state->port);
  struct uart_port *uport = state->uart_port;
  if (!uport) return;

  // These input flags matter to the hardware. If they, cflag, both speeds and (with software flow)
  // VSTART and VSTOP are all unchanged, the call returns without touching the port; a change to
  // ECHO alone, for example, does nothing here.
  tcflag_t relevant = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
  bool sw_flow = uport->flags & UPF_SOFT_FLOW;
  if (sw_flow) relevant |= IXON | IXANY | IXOFF;
  tcflag_t cflag = tty->termios.c_cflag;
  if (old && cflag == old->c_cflag && tty->termios.c_ispeed == old->c_ispeed &&
      tty->termios.c_ospeed == old->c_ospeed && ((tty->termios.c_iflag ^ old->c_iflag) & relevant) == 0 &&
      (!sw_flow || (tty->termios.c_cc[VSTART] == old->c_cc[VSTART] &&
                    tty->termios.c_cc[VSTOP] == old->c_cc[VSTOP])))
    return;

  uart_change_speed(tty, state, old);
  // The driver may have adjusted the settings it could not honour.
  cflag = tty->termios.c_cflag;
  // Without earlier settings there is no B0 transition to act on.
  if (!old) return;
  if (!termios_b0(old->c_cflag) && termios_b0(cflag)) {
    uart_drop_dtr_rts(uport);
  } else if (termios_b0(old->c_cflag) && !termios_b0(cflag)) {
    unsigned int mask = TIOCM_DTR;
    // When leaving B0, RTS stays low if CRTSCTS is on and the tty is throttled, since raising it
    // would undo the throttle.
    if (!(cflag & CRTSCTS) || !tty_test_flag(tty, TTY_THROTTLED)) mask |= TIOCM_RTS;
    uart_update_mctrl(uport, mask, 0);
  }
}

void uart_set_ldisc(struct tty_struct *tty) {
  struct uart_state *state = line_state(tty);
  port_mutex m(&state->port);
  struct uart_port *uport = state->uart_port;
  if (uport && uport->ops->set_ldisc) uport->ops->set_ldisc(uport, &tty->termios);
}

int uart_break_ctl(struct tty_struct *tty, int break_state) {
  struct uart_state *state = line_state(tty);
  port_mutex m(&state->port);
  struct uart_port *uport = state->uart_port;
  if (!uport) return -EIO;
  // A port of unknown type reports success without calling the driver.
  if (uport->type != PORT_UNKNOWN) uport->ops->break_ctl(uport, break_state);
  return 0;
}

void uart_wait_until_sent(struct tty_struct *tty, int timeout) {
  port_ref ref(line_state(tty));
  struct uart_port *port = ref.port;
  // Returns at once on a detached port, a port of unknown type or a port without a FIFO.
  if (!port || port->type == PORT_UNKNOWN || port->fifosize == 0) return;

  // The port's time-out is the FIFO's drain time plus 20 jiffies of slack; a fifth of one
  // character's share of the rest is how often the transmitter is looked at.
  long char_time = port->timeout > 20 ? (long)((port->timeout - 20) / port->fifosize) / 5 : 0;
  // At least one jiffy between polls. With port timeout 520 and a 16-byte FIFO: (500/16)/5 = 6
  // jiffies; with timeout 120 the result, 1, is already 1.
  if (char_time == 0) char_time = 1;
  if (timeout && timeout < char_time) char_time = timeout;
  long limit = 2 * (long)port->timeout;
  // No timeout, or one above twice the port's timeout, becomes 2 × timeout; timeout 120 gives a
  // limit of 240 jiffies.
  if (timeout == 0 || timeout > limit) timeout = (int)limit;
  unsigned long expire = jiffies + (unsigned long)timeout;

  // Polls the transmitter and stops early on a pending signal or once expire has passed, without
  // reporting which of these happened.
  while (!port->ops->tx_empty(port)) {
    msleep_interruptible(jiffies_to_msecs((unsigned long)char_time));
    if (signal_pending(current)) break;
    if (time_after(jiffies, expire)) break;
  }
}

int uart_tiocmget(struct tty_struct *tty) {
  struct uart_state *state = line_state(tty);
  port_mutex m(&state->port);
  struct uart_port *uport = state->uart_port;
  // TTY_IO_ERROR stays set until a start-up succeeds, so an uninitialised line answers -EIO.
  if (!uport || tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;
  unsigned long flags;
  spin_lock_irqsave(&uport->lock, flags);
  // The outputs change under the lock (uart_update_mctrl): read them with the inputs.
  unsigned int result = uport->mctrl;
  // The outputs the driver keeps in mctrl are combined with the inputs read from the hardware.
  result |= uport->ops->get_mctrl(uport);
  spin_unlock_irqrestore(&uport->lock, flags);
  return (int)result;
}

int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear) {
  struct uart_state *state = line_state(tty);
  port_mutex m(&state->port);
  struct uart_port *uport = state->uart_port;
  if (!uport || tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;
  uart_update_mctrl(uport, set, clear);
  return 0;
}

int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount) {
  port_ref ref(line_state(tty));
  struct uart_port *uport = ref.port;
  if (!uport) return -EIO;
  struct uart_icount cnow;
  unsigned long flags;
  spin_lock_irqsave(&uport->lock, flags);
  // The whole structure is copied under the lock, so all counters come from one moment; they are
  // narrowed to int after the lock is released.
  cnow = uport->icount;
  spin_unlock_irqrestore(&uport->lock, flags);
  icount->cts = (int)cnow.cts;
  icount->dsr = (int)cnow.dsr;
  icount->rng = (int)cnow.rng;
  icount->dcd = (int)cnow.dcd;
  icount->rx = (int)cnow.rx;
  icount->tx = (int)cnow.tx;
  icount->frame = (int)cnow.frame;
  icount->overrun = (int)cnow.overrun;
  icount->parity = (int)cnow.parity;
  icount->brk = (int)cnow.brk;
  icount->buf_overrun = (int)cnow.buf_overrun;
  return 0;
}

}  // namespace

// /proc/tty/driver/<name>: the driver's lines as one record (the file's data is the tty driver).
static int uart_proc_show(struct seq_file *m, void *v) {
  // m->priv is the tty driver that uart_proc_open passed as the entry's data.
  auto *driver = static_cast<struct tty_driver *>(m->priv);
  auto *drv = static_cast<struct uart_driver *>(driver->driver_state);
  (void)v;
  char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  // The rendering is given the one-page limit and told whether the reader has CAP_SYS_ADMIN.
  size_t n = uart_proc_render(drv, capable(CAP_SYS_ADMIN), buf, PAGE_SIZE);
  seq_write(m, buf, n);
  // seq_write has copied the text into the seq_file, so the buffer can be freed here.
  kfree(buf);
  return 0;
}

static int uart_proc_open(struct inode *inode, struct file *file) {
  return single_open(file, uart_proc_show, PDE_DATA(inode));
}

static constinit const struct file_operations uart_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uart_proc_open,
    .release = single_release,
};

// The tty core calls the line through this table; entries left null leave those hooks unset.
extern const struct tty_operations uart_ops = {
    .lookup = nullptr,
    .install = nullptr,
    .remove = nullptr,
    .open = uart_open,
    .close = uart_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .resize = nullptr,
    .set_termiox = nullptr,
    .get_icount = uart_get_icount,
    .proc_fops = &uart_proc_fops,
};
