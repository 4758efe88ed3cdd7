// The ioctls every serial line answers beyond the tty core's own: the serial-information record
// (read, change, re-run autoconfiguration), waiting for modem-line changes, the transmitter state
// and RS-485 direction control. Anything else goes to the port's own ioctl.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/irq.h>
#include <vorex/jiffies.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/serial_core.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#include "serial_lines.h"

namespace {

// A serial tty's driver_data is its uart_state; every handler here starts from it.
struct uart_state *line_state(struct tty_struct *tty) { return static_cast<struct uart_state *>(tty->driver_data); }

// The tty's termios write lock, for the changes that may re-apply the line settings.
struct termios_write_lock {
  struct rw_semaphore *sem;
  // The lock is taken in the constructor and dropped on scope exit, so every return path releases
  // it. Copying is deleted so the release happens once only.
  explicit termios_write_lock(struct tty_struct *tty) : sem(&tty->termios_rwsem) { down_write(sem); }
  ~termios_write_lock() { up_write(sem); }
  termios_write_lock(const termios_write_lock &) = delete;
  termios_write_lock &operator=(const termios_write_lock &) = delete;
};

// Hundredths of a second from the record to jiffies; 65535 ("do not wait") passes unchanged.
unsigned int closing_wait_from_user(unsigned int hundredths) {
  // Any other value is multiplied by 10 to get milliseconds, then converted to jiffies. For
  // example, 300 becomes 3000 ms.
  if (hundredths == ASYNC_CLOSING_WAIT_NONE) return ASYNC_CLOSING_WAIT_NONE;
  return (unsigned int)__msecs_to_jiffies(hundredths * 10);
}

void port_low_latency(struct tty_port *port, bool on) { port->low_latency = on ? 1 : 0; }

// uart_get_info fills a kernel copy under the port mutex, then it is copied out. A detached port
// gives -EIO and copies nothing.
int uart_get_info_user(struct tty_port *port, struct serial_struct *uinfo) {
  struct serial_struct tmp;
  if (uart_get_info(port, &tmp) < 0) return -EIO;
  if (copy_to_user(uinfo, &tmp, sizeof(tmp))) return -EFAULT;
  return 0;
}

// Port mutex held. Changes the port from the record `n`.
int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
                  struct serial_struct *n) {
  // Callers without CAP_SYS_ADMIN may change only the UPF_USR_MASK flags and the custom divisor;
  // any other difference gives -EPERM. Admin callers pass verify_port and range checks, shut the
  // line down if its IRQ or registers move, swap registers with rollback, then take the rest.
  // Every success path ends at check_and_exit.
  struct uart_port *uport = state->uart_port;
  // Converted up front so the unprivileged check can compare in jiffies against the port's stored
  // value.
  unsigned int close_delay = (unsigned int)__msecs_to_jiffies((unsigned int)n->close_delay * 10);
  unsigned int closing_wait = closing_wait_from_user(n->closing_wait);
  unsigned long new_port = n->port;
  // On a UPF_FIXED_PORT port, IRQ and register differences are not treated as changes at all.
  bool fixed = uport->flags & UPF_FIXED_PORT;
  bool change_irq = !fixed && (unsigned int)n->irq != uport->irq;
  bool change_port = !fixed && (new_port != uport->iobase || n->iomem_base != uport->mapbase ||
                                n->hub6 != uport->hub6 || n->io_type != uport->iotype ||
                                n->iomem_reg_shift != uport->regshift || (unsigned int)n->type != uport->type);
  u32 old_flags = uport->flags;
  u32 new_flags = (u32)n->flags;
  unsigned int old_custom_divisor = uport->custom_divisor;
  int retval;

  if (!capable(CAP_SYS_ADMIN)) {
    // baud_base is compared with uartclk/16; clock 1843200 matches 115200. A zero xmit_fifo_size
    // means "leave as is" and never counts as a change.
    if (change_irq || change_port || (unsigned int)n->baud_base != uport->uartclk / 16 ||
        close_delay != port->close_delay || closing_wait != port->closing_wait ||
        (n->xmit_fifo_size && (unsigned int)n->xmit_fifo_size != uport->fifosize) ||
        ((new_flags ^ old_flags) & ~UPF_USR_MASK))
      return -EPERM;
    uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
    uport->custom_divisor = (unsigned int)n->custom_divisor;
    // Skips every admin assignment. It still re-applies the speed if the user flags or the divisor
    // altered it.
    goto check_and_exit;
  }

  if (uport->ops->verify_port) {
    retval = uport->ops->verify_port(uport, n);
    if (retval) return retval;
  }
  // The IRQ must lie in [0, nr_irqs) and baud_base must be at least 9600.
  if (n->irq >= nr_irqs || n->irq < 0 || n->baud_base < 9600) return -EINVAL;

  if (change_port || change_irq) {
    // Someone else has the line open: its settings stay as they are.
    if (port->count + port->blocked_open > 1) return -EBUSY;
    // The caller's own open accounts for the one allowed user. The line is stopped before its IRQ
    // or registers change.
    uart_shutdown(tty, state);
  }

  if (change_port) {
    // The old identity is saved so a failed claim can be undone.
    unsigned long old_iobase = uport->iobase;
    u32 old_mapbase = uport->mapbase;
    unsigned int old_type = uport->type;
    unsigned char old_hub6 = uport->hub6;
    unsigned char old_iotype = uport->iotype;
    unsigned char old_shift = uport->regshift;

    // The old region is released only if the port had a known type; an unknown port holds nothing.
    if (old_type != PORT_UNKNOWN && uport->ops->release_port) uport->ops->release_port(uport);
    uport->iobase = new_port;
    uport->type = (unsigned int)n->type;
    uport->hub6 = (unsigned char)n->hub6;
    uport->iotype = n->io_type;
    uport->regshift = (unsigned char)n->iomem_reg_shift;
    uport->mapbase = n->iomem_base;

    // A new type of PORT_UNKNOWN claims nothing. check_and_exit then returns 0 without starting
    // the line.
    if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
      retval = uport->ops->request_port(uport);
      if (retval) {
        // The new registers cannot be claimed: back to the old ones.
        uport->iobase = old_iobase;
        uport->type = old_type;
        uport->hub6 = old_hub6;
        uport->iotype = old_iotype;
        uport->regshift = old_shift;
        uport->mapbase = old_mapbase;
        // With a known old type, the old region is claimed again and -EBUSY is returned whatever
        // request_port said. With an unknown old type, nothing was released, so request_port's own
        // code is returned.
        if (old_type != PORT_UNKNOWN) {
          if (uport->ops->request_port(uport)) uport->type = PORT_UNKNOWN;  // not even the old ones
          return -EBUSY;
        }
        return retval;
      }
    }
  }

  if (change_irq) uport->irq = (unsigned int)n->irq;
  // Fixed ports keep their clock. Otherwise baud_base 115200 gives uartclk 1843200.
  if (!(uport->flags & UPF_FIXED_PORT)) uport->uartclk = (unsigned int)n->baud_base * 16;
  // Only the UPF_CHANGE_MASK bits are taken from the record; the rest keep their current values.
  uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
  uport->custom_divisor = (unsigned int)n->custom_divisor;
  port->close_delay = close_delay;
  port->closing_wait = closing_wait;
  if (n->xmit_fifo_size) uport->fifosize = (unsigned int)n->xmit_fifo_size;
  port_low_latency(port, uport->flags & UPF_LOW_LATENCY);

check_and_exit:
  // A port of unknown type is never started or re-clocked.
  if (uport->type == PORT_UNKNOWN) return 0;
  if (tty_port_initialized(port)) {
    // On a running line, the speed is re-applied only when the SPD flags or the custom divisor
    // changed. Those two alter what uart_get_baud_rate and uart_get_divisor return.
    if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
      // Speed flags are the old way of reaching rates termios cannot name; still honoured.
      if (uport->flags & UPF_SPD_MASK) {
        char comm[TASK_COMM_LEN];
        pr_notice("%s sets custom speed on %s. This is deprecated.\n", get_task_comm(comm, current),
                  tty_name(tty));
      }
      uart_change_speed(tty, state, nullptr);
    }
    return 0;
  }
  // A line not yet initialised is started here with hardware initialisation. A positive result
  // counts as success.
  retval = uart_startup(tty, state, true);
  return retval > 0 ? 0 : retval;
}

// The record is copied in before any lock is taken, so a bad pointer fails with -EFAULT and
// nothing held.
int uart_set_info_user(struct tty_struct *tty, struct uart_state *state, struct serial_struct *newinfo) {
  struct serial_struct n;
  if (copy_from_user(&n, newinfo, sizeof(n))) return -EFAULT;
  struct tty_port *port = &state->port;
  // The termios lock comes before the port mutex, as for a termios change.
  termios_write_lock tl(tty);
  mutex_lock(&port->mutex);
  // uart_port is read under the mutex; a port detached by then gives -EIO.
  int retval = state->uart_port ? uart_set_info(tty, port, state, &n) : -EIO;
  mutex_unlock(&port->mutex);
  return retval;
}

// Requires CAP_SYS_ADMIN and the caller as the only opener. The line is shut down and its region
// released, then config_port probes the type, and the IRQ too under UPF_AUTO_IRQ. The line is then
// restarted. An interrupted wait for the mutex returns -ERESTARTSYS.
int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state) {
  struct tty_port *port = &state->port;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (mutex_lock_interruptible(&port->mutex)) return -ERESTARTSYS;
  struct uart_port *uport = state->uart_port;
  int ret;
  if (!uport) {
    ret = -EIO;
  } else if (port->count + port->blocked_open != 1) {
    ret = -EBUSY;
  } else {
    uart_shutdown(tty, state);
    if (uport->type != PORT_UNKNOWN && uport->ops->release_port) uport->ops->release_port(uport);
    int flags = UART_CONFIG_TYPE;
    if (uport->flags & UPF_AUTO_IRQ) flags |= UART_CONFIG_IRQ;
    uport->ops->config_port(uport, flags);
    ret = uart_startup(tty, state, true);
    if (ret > 0) ret = 0;
  }
  mutex_unlock(&port->mutex);
  return ret;
}

// TIOCSERGETLSR: the transmitter counts as empty only when nothing is left to send either.
int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state, unsigned int *value) {
  struct uart_port *uport = state->uart_port;
  // tx_empty is asked before the lock is taken. Data buffered behind a stopped transmitter does
  // not clear TEMT.
  unsigned int result = uport->ops->tx_empty(uport);
  spin_guard_irqsave g(&uport->lock);
  if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport)))
    result &= ~TIOCSER_TEMT;
  // The lock is dropped before copy_to_user, which may fault and sleep.
  g.unlock();
  return copy_to_user(value, &result, sizeof(result)) ? -EFAULT : 0;
}

int uart_get_rs485_config(struct uart_port *port, struct serial_rs485 *rs485) {
  struct serial_rs485 aux;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // A snapshot is taken under the lock, so user space sees one consistent record without the lock
  // held across the copy.
  aux = port->rs485;
  spin_unlock_irqrestore(&port->lock, flags);
  return copy_to_user(rs485, &aux, sizeof(aux)) ? -EFAULT : 0;
}

int uart_set_rs485_config(struct uart_port *port, struct serial_rs485 *rs485_user) {
  // Ports without rs485_config report the command as unsupported.
  if (!port->rs485_config) return -ENOIOCTLCMD;
  struct serial_rs485 rs485;
  if (copy_from_user(&rs485, rs485_user, sizeof(rs485))) return -EFAULT;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // The request reaches the driver under the port lock. On success, the settings the port now
  // holds are copied back, not the request.
  int ret = port->rs485_config(port, &rs485);
  if (ret == 0) rs485 = port->rs485;
  spin_unlock_irqrestore(&port->lock, flags);
  if (ret) return ret;
  return copy_to_user(rs485_user, &rs485, sizeof(rs485)) ? -EFAULT : 0;
}

}  // namespace

// A port reference is held for the whole wait. Counters are snapshotted and modem-status reporting
// is enabled, then the caller sleeps on delta_msr_wait. The wait ends when a counter selected by
// mask (RI, DSR, CD, CTS) differs from the previous snapshot, or on a signal with -ERESTARTSYS.
int uart_wait_modem_status(struct uart_state *state, unsigned long mask) {
  struct uart_port *uport = uart_port_ref(state);
  if (!uport) return -EIO;
  struct tty_port *port = &state->port;
  struct uart_icount cprev, cnow;
  unsigned long flags;
  spin_lock_irqsave(&uport->lock, flags);
  cprev = uport->icount;
  if (uport->ops->enable_ms) uport->ops->enable_ms(uport);
  spin_unlock_irqrestore(&uport->lock, flags);

  DEFINE_WAIT_FUNC(wait, default_wake_function);
  // Queued before the first check, so a wakeup between check and schedule is not lost.
  add_wait_queue(&port->delta_msr_wait, &wait);
  int ret;
  for (;;) {
    // The state is set before the counters are read, so a change between the two wakes us.
    set_current_state(TASK_INTERRUPTIBLE);
    spin_lock_irqsave(&uport->lock, flags);
    cnow = uport->icount;
    spin_unlock_irqrestore(&uport->lock, flags);
    if (((mask & TIOCM_RNG) && cnow.rng != cprev.rng) || ((mask & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
        ((mask & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((mask & TIOCM_CTS) && cnow.cts != cprev.cts)) {
      ret = 0;
      break;
    }
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    schedule();
    // The baseline moves to each new reading, so only changes after the last check count.
    cprev = cnow;
  }
  // Both exits restore the task state and leave the queue before the reference is dropped.
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&port->delta_msr_wait, &wait);
  uart_port_deref(uport);
  return ret;
}

// Runs in three stages: record and autoconfig commands, answered even on a line in error; the
// TTY_IO_ERROR check and TIOCMIWAIT; then the rest under the port mutex. Commands nobody handles
// come back as -ENOIOCTLCMD.
int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg) {
  struct uart_state *state = line_state(tty);
  struct tty_port *port = &state->port;
  void *uarg = reinterpret_cast<void *>(arg);
  int ret = -ENOIOCTLCMD;

  // Commands that need no hardware: answered even on a line in error.
  switch (cmd) {
    case TIOCGSERIAL: ret = uart_get_info_user(port, static_cast<struct serial_struct *>(uarg)); break;
    case TIOCSSERIAL: ret = uart_set_info_user(tty, state, static_cast<struct serial_struct *>(uarg)); break;
    case TIOCSERCONFIG: {
      // The termios lock is taken here before uart_do_autoconfig takes the port mutex. This is the
      // same order as in TIOCSSERIAL.
      termios_write_lock tl(tty);
      ret = uart_do_autoconfig(tty, state);
      break;
    }
    case TIOCSERGWILD:
    case TIOCSERSWILD: ret = 0; break;  // obsolete, kept for old programs
  }
  // Only -ENOIOCTLCMD means the first stage did not handle the command.
  if (ret != -ENOIOCTLCMD) return ret;

  if (tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;

  // The modem-status wait must not hold the port mutex while it sleeps.
  if (cmd == TIOCMIWAIT) return uart_wait_modem_status(state, arg);

  mutex_lock(&port->mutex);
  struct uart_port *uport = state->uart_port;
  // Checked again under the mutex, since the port may have been detached or the line failed after
  // the first check.
  if (!uport || tty_test_flag(tty, TTY_IO_ERROR)) {
    ret = -EIO;
  } else {
    switch (cmd) {
      case TIOCSERGETLSR: ret = uart_get_lsr_info(tty, state, static_cast<unsigned int *>(uarg)); break;
      case TIOCGRS485: ret = uart_get_rs485_config(uport, static_cast<struct serial_rs485 *>(uarg)); break;
      case TIOCSRS485: ret = uart_set_rs485_config(uport, static_cast<struct serial_rs485 *>(uarg)); break;
      default:
        // Without a driver ioctl, ret stays -ENOIOCTLCMD.
        if (uport->ops->ioctl) ret = uport->ops->ioctl(uport, cmd, arg);
        break;
    }
  }
  mutex_unlock(&port->mutex);
  return ret;
}
