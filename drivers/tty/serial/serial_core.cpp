// The serial core's driver and port side: registering a UART driver as a terminal driver with
// one line per possible port, attaching and detaching ports, the reference that keeps a port
// alive while an operation uses it, power states, and suspend and resume of a port.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/mutex.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/serial_core.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "serial_lines.h"

#ifndef B9600
#define B9600 0x0D
#endif

// Serialises attaching and detaching ports of every driver.
static DEFINE_MUTEX(port_mutex);

// ---- Port references ----

struct uart_port *uart_port_ref(struct uart_state *state) {
  // A reference is taken only while the count is above zero, so once uart_remove_one_port drops it
  // to zero no new user can reach the port.
  if (atomic_inc_not_zero(&state->refcount)) return state->uart_port;
  return nullptr;
}

void uart_port_deref(struct uart_port *uport) {
  // Dropping the last reference wakes uart_remove_one_port, which waits on remove_wait for the
  // count to reach zero.
  if (atomic_dec_and_test(&uport->state->refcount)) wake_up(&uport->state->remove_wait);
}

void uart_change_pm(struct uart_state *state, int pm_state) {
  struct uart_port *port = state->uart_port;
  if (state->pm_state != pm_state) {
    // The pm hook gets the new state and then the old one; state->pm_state is updated even when
    // there is no port or no hook.
    if (port && port->ops->pm) port->ops->pm(port, pm_state, state->pm_state);
    state->pm_state = pm_state;
  }
}

// ---- Tty-port operations of every line ----

static int uart_carrier_raised(struct tty_port *port) {
  // The cast works only if the tty_port lies at the start of uart_state.
  struct uart_state *state = reinterpret_cast<struct uart_state *>(port);
  struct uart_port *uport = uart_port_ref(state);
  // Without a port a blocked open must not sleep for a carrier that cannot come.
  if (WARN(!uport, "serial: carrier check on a line without a port\n")) return 1;
  unsigned long flags;
  spin_lock_irqsave(&uport->lock, flags);
  // The driver's enable_ms hook, where there is one, is called before the modem lines are read.
  if (uport->ops->enable_ms) uport->ops->enable_ms(uport);
  unsigned int mctrl = uport->ops->get_mctrl(uport);
  spin_unlock_irqrestore(&uport->lock, flags);
  uart_port_deref(uport);
  return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  unsigned int old = port->mctrl;
  port->mctrl = (old & ~clear) | set;
  // The hardware is written only on a real change: with DTR|RTS set, clearing RTS writes DTR
  // alone, and clearing it again writes nothing.
  if (old != port->mctrl) port->ops->set_mctrl(port, port->mctrl);
  spin_unlock_irqrestore(&port->lock, flags);
}

static void uart_dtr_rts(struct tty_port *port, int raise) {
  struct uart_state *state = reinterpret_cast<struct uart_state *>(port);
  struct uart_port *uport = uart_port_ref(state);
  if (!uport) return;
  if (raise)
    uart_update_mctrl(uport, TIOCM_DTR | TIOCM_RTS, 0);
  else
    uart_update_mctrl(uport, 0, TIOCM_DTR | TIOCM_RTS);
  uart_port_deref(uport);
}

static const struct tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = nullptr,
    .activate = nullptr,
    .destruct = nullptr,
};

// ---- Registering a driver ----

int uart_register_driver(struct uart_driver *drv) {
  // A driver whose state array is still set is already registered.
  BUG_ON(drv->state);
  // There is one zeroed uart_state per possible line, indexed by uart_port::line.
  drv->state = static_cast<struct uart_state *>(kcalloc(drv->nr, sizeof(struct uart_state), GFP_KERNEL));
  if (!drv->state) return -ENOMEM;
  struct tty_driver *normal = alloc_tty_driver(drv->nr);
  if (!normal) {
    kfree(drv->state);
    drv->state = nullptr;
    return -ENOMEM;
  }
  drv->tty_driver = normal;
  normal->driver_name = drv->driver_name;
  normal->name = drv->dev_name;
  normal->major = drv->major;
  normal->minor_start = drv->minor;
  normal->type = TTY_DRIVER_TYPE_SERIAL;
  normal->subtype = SERIAL_TYPE_NORMAL;
  normal->init_termios = tty_std_termios;
  // New lines start at 9600 baud, 8 bits, receiver on, hang-up on close and modem lines ignored.
  normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
  normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
  // With TTY_DRIVER_DYNAMIC_DEV, no device is created here; uart_add_one_port creates each line's
  // device when a port is attached.
  normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
  normal->driver_state = drv;
  tty_set_operations(normal, &uart_ops);

  for (int i = 0; i < drv->nr; i++) {
    struct tty_port *port = &drv->state[i].port;
    tty_port_init(port);
    port->ops = &uart_port_ops;
  }

  // Any failure from tty_register_driver unwinds everything set up above and is reported as
  // -ENOMEM.
  if (tty_register_driver(normal) >= 0) return 0;

  for (int i = 0; i < drv->nr; i++) tty_port_destroy(&drv->state[i].port);
  put_tty_driver(normal);
  kfree(drv->state);
  drv->state = nullptr;
  drv->tty_driver = nullptr;
  return -ENOMEM;
}

void uart_unregister_driver(struct uart_driver *drv) {
  struct tty_driver *p = drv->tty_driver;
  // The tty driver is unregistered and released before the per-line states it uses are destroyed
  // and freed.
  tty_unregister_driver(p);
  put_tty_driver(p);
  for (int i = 0; i < drv->nr; i++) tty_port_destroy(&drv->state[i].port);
  kfree(drv->state);
  drv->state = nullptr;
  drv->tty_driver = nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index) {
  // The console's data must be the uart_driver that owns it; the line index comes from the
  // console.
  struct uart_driver *p = static_cast<struct uart_driver *>(co->data);
  *index = co->index;
  return p->tty_driver;
}

// ---- Attaching and detaching ports ----

// The name of the port's parent device (the platform device "serial8250.0"), or "".
const char *uart_parent_name(const struct uart_port *port, char *, size_t) {
  return port->dev ? dev_name(port->dev) : "";
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port) {
  char address[64];
  switch (port->iotype) {
    case UPIO_PORT: snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase); break;
    case UPIO_HUB6: snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6); break;
    case UPIO_MEM: case UPIO_MEM16: case UPIO_MEM32: case UPIO_MEM32BE: case UPIO_AU: case UPIO_TSI:
      snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
      break;
    default: strscpy(address, "*unknown*", sizeof(address)); break;
  }
  char name[40];
  const char *parent = uart_parent_name(port, name, sizeof(name));
  const char *type = port->ops->type ? port->ops->type(port) : nullptr;
  // base_baud is uartclk/16: a 1843200 Hz clock prints 115200.
  printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", parent, port->dev ? ": " : "",
         drv->dev_name, drv->tty_driver->name_base + (int)port->line, address, (int)port->irq,
         (int)(port->uartclk / 16), type ? type : "unknown");
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port) {
  // A port with no address of any kind is left unconfigured.
  if (!port->iobase && !port->mapbase && !port->membase) return;
  if (port->flags & UPF_BOOT_AUTOCONF) {
    int flags = 0;
    // Without UPF_FIXED_TYPE the type is reset to PORT_UNKNOWN so that config_port probes it
    // afresh.
    if (!(port->flags & UPF_FIXED_TYPE)) {
      port->type = PORT_UNKNOWN;
      flags |= UART_CONFIG_TYPE;
    }
    if (port->flags & UPF_AUTO_IRQ) flags |= UART_CONFIG_IRQ;
    port->ops->config_port(port, flags);
  }
  // A port whose type stays unknown after probing is neither reported nor powered.
  if (port->type == PORT_UNKNOWN) return;
  uart_report_port(drv, port);
  uart_change_pm(state, UART_PM_STATE_ON);
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // A DTR the console set-up raised stays on; every other output goes off.
  port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
  spin_unlock_irqrestore(&port->lock, flags);
  // The console attached to the port is registered here unless it is already enabled.
  if (port->cons && !(port->cons->flags & CON_ENABLED)) register_console(port->cons);
  // Only a console port stays powered after configuration.
  if (!uart_console(port)) uart_change_pm(state, UART_PM_STATE_OFF);
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport) {
  if (uport->line >= (unsigned int)drv->nr) return -EINVAL;
  struct uart_state *state = drv->state + uport->line;
  struct tty_port *port = &state->port;
  int ret = 0;

  mutex_lock(&port_mutex);
  mutex_lock(&port->mutex);
  // A line that already has a port attached is refused.
  if (state->uart_port) {
    ret = -EINVAL;
    goto out;
  }
  // This count of 1 is the port's own reference, dropped in uart_remove_one_port.
  atomic_set(&state->refcount, 1);
  init_waitqueue_head(&state->remove_wait);
  state->uart_port = uport;
  uport->state = state;
  // Starting at UART_PM_STATE_UNDEFINED makes the first uart_change_pm call always reach the pm
  // hook.
  state->pm_state = UART_PM_STATE_UNDEFINED;
  uport->cons = drv->cons;
  uport->minor = drv->tty_driver->minor_start + uport->line;
  // The console may already be printing through this port: its lock is in use.
  if (!(uart_console(uport) && (uport->cons->flags & CON_ENABLED))) spin_lock_init(&uport->lock);

  uart_configure_port(drv, state, uport);

  {
    // kcalloc zeroes every slot, so the last one ends the list: 2 slots without a driver group, 3
    // with one.
    int num_groups = uport->attr_group ? 3 : 2;
    uport->tty_groups = static_cast<const struct attribute_group **>(
        kcalloc(num_groups, sizeof(*uport->tty_groups), GFP_KERNEL));
    if (!uport->tty_groups) {
      ret = -ENOMEM;
      goto out;
    }
    uport->tty_groups[0] = &uart_tty_attr_group;
    if (uport->attr_group) uport->tty_groups[1] = uport->attr_group;
  }

  {
    // Linking the tty port to the line lets the tty core find it when the line is opened.
    struct device *tty_dev = tty_port_register_device_attr(
        port, drv->tty_driver, uport->line, uport->dev, port, uport->tty_groups);
    // An error pointer, in the top 4095 values, or a null result is only logged; the port still
    // counts as added.
    if ((unsigned long)tty_dev >= (unsigned long)-4095 || !tty_dev)
      printk(KERN_ERR "Cannot register tty device on line %d\n", uport->line);
  }
  uport->flags &= ~UPF_DEAD;

out:
  mutex_unlock(&port->mutex);
  mutex_unlock(&port_mutex);
  return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport) {
  struct uart_state *state = drv->state + uport->line;
  struct tty_port *port = &state->port;
  int ret = 0;

  mutex_lock(&port_mutex);
  mutex_lock(&port->mutex);
  struct uart_port *uart_port = state->uart_port;
  // A mismatch is only logged, and removal goes on with uport.
  if (uart_port != uport) printk(KERN_ALERT "Removing wrong port: %p != %p\n", uart_port, uport);
  if (!uart_port) {
    mutex_unlock(&port->mutex);
    ret = -EINVAL;
    goto out;
  }
  // UPF_DEAD is set under the port mutex before the device goes away.
  uport->flags |= UPF_DEAD;
  mutex_unlock(&port->mutex);

  tty_unregister_device(drv->tty_driver, uport->line);
  {
    struct tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
      // Hanging up an open tty makes it stop using the port before the port is released.
      tty_vhangup(tty);
      tty_kref_put(tty);
    }
  }
  if (uart_console(uport)) unregister_console(uport->cons);
  if (uport->type != PORT_UNKNOWN && uport->ops->release_port) uport->ops->release_port(uport);
  kfree(uport->tty_groups);
  uport->tty_groups = nullptr;
  uport->type = PORT_UNKNOWN;

  mutex_lock(&port->mutex);
  // The port's own reference from uart_add_one_port is dropped here; any user still holding one is
  // waited for.
  WARN_ON(atomic_dec_return(&state->refcount) < 0);
  while (atomic_read(&state->refcount) != 0) {
    DEFINE_WAIT(wait);
    // Registering on the wait queue before checking the count again means a uart_port_deref in
    // between still wakes this task.
    prepare_to_wait(&state->remove_wait, &wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&state->refcount) != 0) schedule();
    finish_wait(&state->remove_wait, &wait);
  }
  // The count is now zero, so no uart_port_ref can return this port.
  state->uart_port = nullptr;
  mutex_unlock(&port->mutex);
out:
  mutex_unlock(&port_mutex);
  return ret;
}

// Ports are the same when their iotype matches and their address for that kind matches; an unknown
// kind never matches.
int uart_match_port(struct uart_port *port1, struct uart_port *port2) {
  if (port1->iotype != port2->iotype) return 0;
  switch (port1->iotype) {
    case UPIO_PORT: return port1->iobase == port2->iobase;
    case UPIO_HUB6: return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM: case UPIO_MEM16: case UPIO_MEM32: case UPIO_MEM32BE: case UPIO_AU: case UPIO_TSI:
      return port1->mapbase == port2->mapbase;
  }
  return 0;
}

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co) {
  int idx = co->index;
  // An out-of-range index, or one naming a port with no address, falls back to the first port with
  // an iobase or membase; if there is none, co->index becomes nr and the result is nullptr.
  if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr)) {
    for (idx = 0; idx < nr; idx++)
      if (ports[idx].iobase != 0 || ports[idx].membase != nullptr) break;
    co->index = (short)idx;
  }
  return idx < nr ? &ports[idx] : nullptr;
}

// ---- Suspend and resume ----

// VX_STANDIN(drivers/base): no device tree yet, so no line device can be wake-up enabled; every
// port is suspended and resumed in full.
static bool uart_wakeup_enabled(struct uart_driver *, struct uart_port *) { return false; }

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport) {
  struct uart_state *state = drv->state + uport->line;
  struct tty_port *port = &state->port;
  mutex_lock(&port->mutex);
  if (uart_wakeup_enabled(drv, uport)) {
    uport->irq_wake = 1;
    mutex_unlock(&port->mutex);
    return 0;
  }
  // When console suspend is off, a console port keeps running through suspend.
  if (!console_suspend_enabled && uart_console(uport)) {
    mutex_unlock(&port->mutex);
    return 0;
  }
  uport->suspended = 1;
  if (tty_port_initialized(port)) {
    const struct uart_hw_ops *ops = uport->ops;
    // TTY_PORT_SUSPENDED tells uart_resume_port to restart the port, and clearing
    // TTY_PORT_INITIALIZED marks it as down meanwhile.
    __atomic_fetch_or(&port->iflags, 1ul << TTY_PORT_SUSPENDED, __ATOMIC_SEQ_CST);
    __atomic_fetch_and(&port->iflags, ~(1ul << TTY_PORT_INITIALIZED), __ATOMIC_SEQ_CST);
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    ops->stop_tx(uport);
    ops->set_mctrl(uport, 0);
    ops->stop_rx(uport);
    spin_unlock_irqrestore(&uport->lock, flags);
    int tries = 3;
    while (!ops->tx_empty(uport) && tries--) msleep(10);
    if (tries < 0)
      printk(KERN_ERR "%s%d: Unable to drain transmitter\n", drv->dev_name,
             drv->tty_driver->name_base + (int)uport->line);
    ops->shutdown(uport);
  }
  if (uart_console(uport)) console_stop(uport->cons);
  uart_change_pm(state, UART_PM_STATE_OFF);
  mutex_unlock(&port->mutex);
  return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport) {
  struct uart_state *state = drv->state + uport->line;
  struct tty_port *port = &state->port;
  mutex_lock(&port->mutex);
  if (!uport->suspended && uart_wakeup_enabled(drv, uport)) {
    if (uport->irq_wake) uport->irq_wake = 0;
    mutex_unlock(&port->mutex);
    return 0;
  }
  uport->suspended = 0;
  if (uart_console(uport)) {
    struct ktermios termios;
    memset(&termios, 0, sizeof(termios));
    termios.c_cflag = (tcflag_t)uport->cons->cflag;
    // A console cflag of 0 falls back to the open tty's termios.
    if (port->tty && termios.c_cflag == 0) termios = port->tty->termios;
    if (console_suspend_enabled) uart_change_pm(state, UART_PM_STATE_ON);
    uport->ops->set_termios(uport, &termios, nullptr);
    if (console_suspend_enabled) console_start(uport->cons);
  }
  if (port->iflags & (1ul << TTY_PORT_SUSPENDED)) {
    const struct uart_hw_ops *ops = uport->ops;
    uart_change_pm(state, UART_PM_STATE_ON);
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    // Modem outputs stay low until startup succeeds; then the saved mctrl is restored.
    ops->set_mctrl(uport, 0);
    spin_unlock_irqrestore(&uport->lock, flags);
    // A console port kept running through suspend was never shut down, so it is not started again.
    if (console_suspend_enabled || !uart_console(uport)) {
      struct tty_struct *tty = port->tty;
      int ret = ops->startup(uport);
      if (ret == 0) {
        if (tty) uport->ops->set_termios(uport, &tty->termios, nullptr);
        spin_lock_irqsave(&uport->lock, flags);
        ops->set_mctrl(uport, uport->mctrl);
        ops->start_tx(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
        __atomic_fetch_or(&port->iflags, 1ul << TTY_PORT_INITIALIZED, __ATOMIC_SEQ_CST);
      } else {
        // If startup fails, the port is shut down and TTY_PORT_INITIALIZED stays clear.
        ops->shutdown(uport);
      }
    }
    __atomic_fetch_and(&port->iflags, ~(1ul << TTY_PORT_SUSPENDED), __ATOMIC_SEQ_CST);
  }
  mutex_unlock(&port->mutex);
  return 0;
}

// ---- Helpers for the drivers' interrupt paths ----

void uart_write_wakeup(struct uart_port *port) {
  BUG_ON(!port->state);
  tty_port_tty_wakeup(&port->state->port);
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag) VX_REQUIRES(port->lock) {
  struct tty_port *tport = &port->state->port;
  // A character is dropped if any of its status bits, overrun aside, is in ignore_status_mask; a
  // full flip buffer counts as buf_overrun.
  if ((status & port->ignore_status_mask & ~overrun) == 0)
    if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0) ++port->icount.buf_overrun;
  // An overrun is reported after the character it came with.
  if (status & ~port->ignore_status_mask & overrun)
    if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0) ++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status) VX_REQUIRES(uport->lock) {
  struct tty_port *port = &uport->state->port;
  struct tty_struct *tty = port->tty;
  if (tty) {
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->dcd_change) ld->ops->dcd_change(tty, status);
      tty_ldisc_deref(ld);
    }
  }
  uport->icount.dcd++;
  // With DCD handling on, a rising carrier wakes blocked openers and a lost carrier hangs up the
  // tty.
  if (uport->status & UPSTAT_DCD_ENABLE) {
    if (status)
      wake_up_interruptible(&port->open_wait);
    else if (tty)
      tty_hangup(tty);
  }
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status) VX_REQUIRES(uport->lock) {
  uport->icount.cts++;
  // Only software CTS flow control is handled here: CTS_ENABLE set and UPSTAT_AUTOCTS clear.
  if ((uport->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) != UPSTAT_CTS_ENABLE) return;
  if (uport->hw_stopped) {
    if (status) {
      uport->hw_stopped = 0;
      uport->ops->start_tx(uport);
      // Writers are woken so that they refill the transmit buffer once CTS allows sending again.
      uart_write_wakeup(uport);
    }
  } else if (!status) {
    uport->hw_stopped = 1;
    uport->ops->stop_tx(uport);
  }
}
