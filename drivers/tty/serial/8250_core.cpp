// The 8250 driver's core: a fixed table of four ports registered with the serial core as
// ttyS0-ttyS3, filled from the "serial8250" platform device's data; interrupt lines shared
// between ports through chains, polling and back-up timers, and the "ttyS" console.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/jiffies.h>
#include <vorex/moduleparam.h>
#include <vorex/mutex.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// Size of the fixed port table; nr_uarts may be set lower through its parameter, and
// serial8250_isa_init_ports clamps any larger value down to this.
#define UART_NR 4

unsigned int nr_uarts = UART_NR;
// When nonzero, serial8250_probe adds IRQF_SHARED to the irqflags of every port it reads from
// platform data.
static unsigned int share_irqs;
// When nonzero, every port registered or re-added here gets UPF_NO_TXEN_TEST, so
// serial8250_do_startup skips its transmit-enable probe.
static unsigned int skip_txen_test;

// Each setting is reachable under both the "8250_core." and the "8250." prefix; both names write
// the same variable, so whichever is set last wins.
VX_PARAM("8250_core.skip_txen_test", &param_ops_uint, 0644, 0, &skip_txen_test);
VX_PARAM("8250_core.nr_uarts", &param_ops_uint, 0644, 0, &nr_uarts);
VX_PARAM("8250_core.share_irqs", &param_ops_uint, 0644, 0, &share_irqs);
VX_PARAM("8250.skip_txen_test", &param_ops_uint, 0644, 0, &skip_txen_test);
VX_PARAM("8250.nr_uarts", &param_ops_uint, 0644, 0, &nr_uarts);
VX_PARAM("8250.share_irqs", &param_ops_uint, 0644, 0, &share_irqs);

// The port table: entry i always serves line i, as serial8250_isa_init_ports sets port->line = i,
// and the console and unregister paths index it by line directly.
static struct uart_8250_port serial8250_ports[UART_NR];
// A copy of the ops table the first port received from serial8250_init_port; every table port
// points at this copy, and base_ops keeps the original it was copied from.
static struct uart_hw_ops univ8250_port_ops;
static const struct uart_hw_ops *base_ops;
// The "serial8250" platform device made by serial8250_init; it is null before init, after a failed
// init and after exit, and serial8250_unregister_port tests it to decide whether a freed line is
// re-added.
static struct platform_device *serial8250_isa_devs;
// Optional hook set by serial8250_set_isa_configurator and called with port 0 on each port just
// before it is added to the serial core.
static void (*serial8250_isa_config)(int port, struct uart_port *up, unsigned short *capabilities);
// Serializes registering and unregistering ports in the table.
static DEFINE_MUTEX(serial_mutex);

// ---- Interrupt chains ----

struct irq_chain {
  // Links chains that fall in the same hash bucket.
  struct irq_chain *next;
  int irq;
  spinlock_t lock;
  // One entry of the circular list of ports sharing this irq; null once the last port leaves, at
  // which point the chain is freed.
  struct list_head *head;
};

// Chains are hashed by irq % 32, so irq 3 and irq 35 land in bucket 3 and are told apart by
// comparing the irq field; hash_mutex guards the buckets.
#define NR_IRQ_HASH 32
static struct irq_chain *irq_lists[NR_IRQ_HASH];
static DEFINE_MUTEX(hash_mutex);

// Shared handler for one irq line: dev_id is the irq_chain, and each port's handle_irq is asked in
// turn whether it had work, under the chain lock so ports cannot join or leave mid-walk.
static irqreturn_t serial8250_interrupt(int irq, void *dev_id) {
  struct irq_chain *i = static_cast<struct irq_chain *>(dev_id);
  struct list_head *l, *end = nullptr;
  int pass_counter = 0, handled = 0;
  spin_lock(&i->lock);
  l = i->head;
  // The walk stops on reaching the first port that declined after the most recent port that did
  // work. With A at head and B next: A works (end cleared), B declines (end = B), A declines, the
  // walk reaches B again and stops.
  do {
    struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
    struct uart_port *port = &up->port;
    if (port->handle_irq(port)) {
      handled = 1;
      end = nullptr;
    } else if (end == nullptr) {
      end = l;
    }
    l = l->next;
    // A stuck source would keep the walk going forever, so after more than 512 returns to the head
    // it logs and gives up.
    if (l == i->head && pass_counter++ > 512) {
      printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
      break;
    }
  } while (l != end);
  spin_unlock(&i->lock);
  // Reports handled when at least one port did work, so a shared line can be passed on to other
  // handlers otherwise.
  return IRQ_RETVAL(handled);
}

// Takes one port out of its chain; if it was the only one, the chain is unhooked from its hash
// bucket and freed.
static void serial_do_unlink(struct irq_chain *i, struct uart_8250_port *up) {
  spin_lock_irq(&i->lock);
  // An empty list at head means head is the only entry, which must be this port; otherwise a
  // departing head moves to the next port before the entry is removed.
  if (!list_empty(i->head)) {
    if (i->head == &up->list) i->head = i->head->next;
    list_del(&up->list);
  } else {
    i->head = nullptr;
  }
  spin_unlock_irq(&i->lock);
  if (!i->head) {
    struct irq_chain **pp = &irq_lists[i->irq % NR_IRQ_HASH];
    while (*pp && *pp != i) pp = &(*pp)->next;
    if (*pp) *pp = i->next;
    kfree(i);
  }
}

// Adds a port to the chain for its irq, creating the chain if none exists; only the first port on
// a chain requests the irq, with the chain as dev_id. Returns 0 or a negative error.
static int serial_link_irq_chain(struct uart_8250_port *up) {
  // UPF_SHARE_IRQ, together with the port's own irqflags, is used only when this port is the one
  // that requests the line.
  int irqflags = (up->port.flags & UPF_SHARE_IRQ) ? IRQF_SHARED : 0;
  mutex_lock(&hash_mutex);
  struct irq_chain *i = irq_lists[up->port.irq % NR_IRQ_HASH];
  while (i && i->irq != (int)up->port.irq) i = i->next;
  // No chain for this irq yet: a zeroed one is pushed onto the front of its bucket.
  if (!i) {
    i = static_cast<struct irq_chain *>(kzalloc(sizeof(*i), GFP_KERNEL));
    if (!i) {
      mutex_unlock(&hash_mutex);
      return -ENOMEM;
    }
    spin_lock_init(&i->lock);
    i->irq = (int)up->port.irq;
    i->next = irq_lists[up->port.irq % NR_IRQ_HASH];
    irq_lists[up->port.irq % NR_IRQ_HASH] = i;
  }
  // The bucket lock is dropped here; from now on the chain's spinlock guards the port list.
  mutex_unlock(&hash_mutex);

  int ret = 0;
  spin_lock_irq(&i->lock);
  // A chain that already has ports has its irq requested, so joining is only a list insertion.
  if (i->head) {
    list_add(&up->list, i->head);
    spin_unlock_irq(&i->lock);
  } else {
    INIT_LIST_HEAD(&up->list);
    i->head = &up->list;
    spin_unlock_irq(&i->lock);
    irqflags |= (int)up->port.irqflags;
    // A failed request leaves the chain with just this port, so unlinking it also frees the chain.
    ret = request_irq(up->port.irq, serial8250_interrupt, (unsigned long)irqflags, "serial", i);
    if (ret < 0) serial_do_unlink(i, up);
  }
  return ret;
}

// Reverse of serial_link_irq_chain; the port must be on a chain, which BUG_ON enforces.
static void serial_unlink_irq_chain(struct uart_8250_port *up) {
  mutex_lock(&hash_mutex);
  struct irq_chain *i = irq_lists[up->port.irq % NR_IRQ_HASH];
  while (i && i->irq != (int)up->port.irq) i = i->next;
  BUG_ON(i == nullptr);
  BUG_ON(i->head == nullptr);
  // The last port frees the irq before it is unlinked, so the handler never runs against a chain
  // whose head is gone.
  if (list_empty(i->head)) free_irq(up->port.irq, i);
  serial_do_unlink(i, up);
  mutex_unlock(&hash_mutex);
}

// ---- Timers ----

static unsigned long uart_poll_timeout(struct uart_port *port) {
  // Half the port's timeout less two jiffies, at least 1: a timeout of 20 gives 8, while 6 or less
  // gives 1.
  unsigned long timeout = port->timeout;
  return timeout > 6 ? (timeout / 2 - 2) : 1;
}

// Polling timer for ports with no irq: it runs the port's interrupt handler and re-arms itself.
static void serial8250_timeout(unsigned long data) {
  struct uart_8250_port *up = reinterpret_cast<struct uart_8250_port *>(data);
  up->port.handle_irq(&up->port);
  mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

// Back-up timer for ports marked UART_BUG_THRE: it services a transmitter-empty condition the UART
// failed to signal, then re-arms itself with 200 extra jiffies.
static void serial8250_backup_timeout(unsigned long data) {
  struct uart_8250_port *up = reinterpret_cast<struct uart_8250_port *>(data);
  unsigned long flags;
  unsigned int ier = 0;
  spin_lock_irqsave(&up->port.lock, flags);
  // With a real irq, IER is cleared for the duration so the UART cannot interrupt while the timer
  // reads its registers; it is put back afterwards.
  if (up->port.irq) {
    ier = serial_in(up, UART_IER);
    serial_out(up, UART_IER, 0);
  }
  unsigned int iir = serial_in(up, UART_IIR);
  unsigned int lsr = serial_in(up, UART_LSR);
  // Break and error bits are kept in lsr_saved_flags so the receive path still sees them after
  // this read.
  up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
  // A THRE the UART never signalled: act as if it had.
  if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
      (!uart_circ_empty(&up->port.state->xmit) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
    iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
    iir |= 0x02;
  }
  // Only the transmit side is run, and only when IIR, real or adjusted above, shows a pending
  // interrupt.
  if (!(iir & UART_IIR_NO_INT)) serial8250_tx_chars(up);
  if (up->port.irq) serial_out(up, UART_IER, (int)ier);
  spin_unlock_irqrestore(&up->port.lock, flags);
  mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + 200);
}

// Installed as setup_irq: arms the back-up timer when UART_BUG_THRE was found, polls ports without
// an irq, and otherwise joins the irq chain.
static int univ8250_setup_irq(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  if (up->bugs & UART_BUG_THRE) {
    up->timer.function = serial8250_backup_timeout;
    up->timer.data = (unsigned long)up;
    mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + 200);
  }
  // A port with no irq is polled through the timer; if UART_BUG_THRE also rearmed it above, the
  // timer still runs the back-up function.
  if (!port->irq) {
    up->timer.data = (unsigned long)up;
    mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
    return 0;
  }
  return serial_link_irq_chain(up);
}

// Stops whichever timer runs, then restores serial8250_timeout as the timer function, so a later
// setup_irq starts from the polling handler.
static void univ8250_release_irq(struct uart_8250_port *up) {
  struct uart_port *port = &up->port;
  del_timer_sync(&up->timer);
  up->timer.function = serial8250_timeout;
  if (port->irq) serial_unlink_irq_chain(up);
}

static const struct uart_8250_ops univ8250_driver_ops = {
    .setup_irq = univ8250_setup_irq,
    .release_irq = univ8250_release_irq,
};

// ---- The port table ----

struct uart_8250_port *serial8250_get_port(int line) { return &serial8250_ports[line]; }

// Runs only once, on the first call from early setup, console init or driver init: clamps
// nr_uarts, sets up each used entry and points it at univ8250_port_ops.
static void serial8250_isa_init_ports() {
  static int first = 1;
  if (!first) return;
  first = 0;
  if (nr_uarts > UART_NR) nr_uarts = UART_NR;
  for (unsigned int i = 0; i < nr_uarts; i++) {
    struct uart_8250_port *up = &serial8250_ports[i];
    struct uart_port *port = &up->port;
    port->line = i;
    serial8250_init_port(up);
    // base_ops is set inside the loop, so callers must have nr_uarts above 0; each of them returns
    // early when it is 0.
    if (!base_ops) base_ops = port->ops;
    port->ops = &univ8250_port_ops;
    setup_timer(&up->timer, serial8250_timeout, (unsigned long)up);
    up->ops = &univ8250_driver_ops;
    up->mcr_mask = 0xff;
    up->mcr_force = 0;
  }
  // The copy is made after the loop; the ports already point at univ8250_port_ops, so they see it
  // once it is filled.
  univ8250_port_ops = *base_ops;
}

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, unsigned short *capabilities)) {
  serial8250_isa_config = v;
}

// Picks the slot for a new port, in this order: a port uart_match_port reports as the same; the
// slot at port->line if its type is unknown and iobase is 0; the first such slot anywhere; the
// first slot of unknown type; else null.
static struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port) {
  for (unsigned int i = 0; i < nr_uarts; i++)
    if (uart_match_port(&serial8250_ports[i].port, port)) return &serial8250_ports[i];
  unsigned int i = port->line;
  if (i < nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
    return &serial8250_ports[i];
  for (i = 0; i < nr_uarts; i++)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
      return &serial8250_ports[i];
  for (i = 0; i < nr_uarts; i++)
    if (serial8250_ports[i].port.type == PORT_UNKNOWN) return &serial8250_ports[i];
  return nullptr;
}

// Copies a caller-built port into a table slot and adds it to the serial core, returning its line
// number, -EINVAL for a zero uartclk, or -ENOSPC when no slot fits.
int serial8250_register_8250_port(struct uart_8250_port *up) {
  if (up->port.uartclk == 0) return -EINVAL;
  int ret = -ENOSPC;
  mutex_lock(&serial_mutex);
  struct uart_8250_port *uart = serial8250_find_match_or_unused(&up->port);
  if (uart && uart->port.type != PORT_8250_CIR) {
    // A slot still attached to a device is removed from the serial core before being overwritten.
    if (uart->port.dev) uart_remove_one_port(&serial8250_reg, &uart->port);
    uart->port.iobase = up->port.iobase;
    uart->port.membase = up->port.membase;
    uart->port.irq = up->port.irq;
    uart->port.irqflags = up->port.irqflags;
    uart->port.uartclk = up->port.uartclk;
    uart->port.fifosize = up->port.fifosize;
    uart->port.regshift = up->port.regshift;
    uart->port.iotype = up->port.iotype;
    // UPF_BOOT_AUTOCONF is added to whatever flags the caller gave.
    uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
    uart->bugs = up->bugs;
    uart->port.mapbase = up->port.mapbase;
    uart->port.mapsize = up->port.mapsize;
    uart->port.private_data = up->port.private_data;
    uart->tx_loadsz = up->tx_loadsz;
    uart->capabilities = up->capabilities;
    uart->port.throttle = up->port.throttle;
    uart->port.unthrottle = up->port.unthrottle;
    uart->port.rs485_config = up->port.rs485_config;
    uart->port.rs485 = up->port.rs485;
    uart->dma = up->dma;
    // With a FIFO size but no load size, the whole FIFO is filled per transmit pass: fifosize 16
    // gives tx_loadsz 16.
    if (uart->port.fifosize && !uart->tx_loadsz) uart->tx_loadsz = uart->port.fifosize;
    if (up->port.dev) uart->port.dev = up->port.dev;
    if (skip_txen_test) uart->port.flags |= UPF_NO_TXEN_TEST;
    // The caller's type is kept only with UPF_FIXED_TYPE; otherwise the slot's type stays.
    if (up->port.flags & UPF_FIXED_TYPE) uart->port.type = up->port.type;

    // Caller hooks are applied after serial8250_set_defaults, and only non-null ones, so each
    // unset hook keeps what the slot already has.
    serial8250_set_defaults(uart);
    if (up->port.serial_in) uart->port.serial_in = up->port.serial_in;
    if (up->port.serial_out) uart->port.serial_out = up->port.serial_out;
    if (up->port.handle_irq) uart->port.handle_irq = up->port.handle_irq;
    if (up->port.set_termios) uart->port.set_termios = up->port.set_termios;
    if (up->port.get_mctrl) uart->port.get_mctrl = up->port.get_mctrl;
    if (up->port.set_mctrl) uart->port.set_mctrl = up->port.set_mctrl;
    if (up->port.startup) uart->port.startup = up->port.startup;
    if (up->port.shutdown) uart->port.shutdown = up->port.shutdown;
    if (up->port.pm) uart->port.pm = up->port.pm;
    if (up->port.handle_break) uart->port.handle_break = up->port.handle_break;
    if (up->dl_read) uart->dl_read = up->dl_read;
    if (up->dl_write) uart->dl_write = up->dl_write;

    if (uart->port.type != PORT_8250_CIR) {
      if (serial8250_isa_config) serial8250_isa_config(0, &uart->port, &uart->capabilities);
      // On success the result is the line number rather than 0, so callers see which ttyS line was
      // taken.
      ret = uart_add_one_port(&serial8250_reg, &uart->port);
      if (ret == 0) ret = (int)uart->port.line;
    } else {
      printk(KERN_INFO "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", uart->port.iobase,
             (unsigned long long)uart->port.mapbase, uart->port.irq);
      ret = 0;
    }
  } else if (uart) {
    ret = -ENOSPC;
  }
  mutex_unlock(&serial_mutex);
  return ret;
}

// Removes a line from the serial core; while the "serial8250" device exists the slot is re-added
// to it as a blank port of unknown type, keeping the line present.
void serial8250_unregister_port(int line) {
  struct uart_8250_port *uart = &serial8250_ports[line];
  mutex_lock(&serial_mutex);
  // RS-485 state is torn down under the port lock so its timers see a consistent em485 pointer.
  if (uart->em485) {
    unsigned long flags;
    spin_lock_irqsave(&uart->port.lock, flags);
    serial8250_em485_destroy(uart);
    spin_unlock_irqrestore(&uart->port.lock, flags);
  }
  uart_remove_one_port(&serial8250_reg, &uart->port);
  if (serial8250_isa_devs) {
    uart->port.flags &= ~UPF_BOOT_AUTOCONF;
    if (skip_txen_test) uart->port.flags |= UPF_NO_TXEN_TEST;
    uart->port.type = PORT_UNKNOWN;
    uart->port.dev = &serial8250_isa_devs->dev;
    uart->capabilities = 0;
    uart_add_one_port(&serial8250_reg, &uart->port);
  } else {
    uart->port.dev = nullptr;
  }
  mutex_unlock(&serial_mutex);
}

// Fills table slot port->line from a caller's description before the driver registers; returns
// -ENODEV for a line beyond the table or when nr_uarts is 0.
int early_serial_setup(struct uart_port *port) {
  if (port->line >= UART_NR || nr_uarts == 0) return -ENODEV;
  // The table must be set up first, because the fields written below land in the slot that init
  // sets up.
  serial8250_isa_init_ports();
  struct uart_port *p = &serial8250_ports[port->line].port;
  p->iobase = port->iobase;
  p->membase = port->membase;
  p->irq = port->irq;
  p->irqflags = port->irqflags;
  p->uartclk = port->uartclk;
  p->fifosize = port->fifosize;
  p->regshift = port->regshift;
  p->iotype = port->iotype;
  p->flags = port->flags;
  p->mapbase = port->mapbase;
  p->mapsize = port->mapsize;
  p->private_data = port->private_data;
  p->type = port->type;
  p->line = port->line;
  serial8250_set_defaults(up_to_u8250p(p));
  if (port->serial_in) p->serial_in = port->serial_in;
  if (port->serial_out) p->serial_out = port->serial_out;
  if (port->handle_irq) p->handle_irq = port->handle_irq;
  return 0;
}

// When the console stays alive through suspend, 0xa5 is written to the scratch register and, if it
// reads back, kept as a canary; serial8250_console_write later restores the line settings when SCR
// no longer holds it.
void serial8250_suspend_port(int line) {
  struct uart_8250_port *up = &serial8250_ports[line];
  struct uart_port *port = &up->port;
  if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
    serial_port_out(port, UART_SCR, 0xa5);
    if ((unsigned char)serial_port_in(port, UART_SCR) == 0xa5) up->canary = 0xa5;
  }
  uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line) {
  struct uart_8250_port *up = &serial8250_ports[line];
  struct uart_port *port = &up->port;
  up->canary = 0;
  // For a UART_NATSEMI port, if bits 0x30 of register 0x04 are not 0x10, they are rewritten and
  // the divisor is multiplied by 8 (shift by 3, kept to 16 bits); uartclk becomes 921600 * 16 =
  // 14745600.
  if (up->capabilities & UART_NATSEMI) {
    serial_port_out(port, UART_LCR, 0xe0);
    unsigned int tmp = serial_port_in(port, 0x04);
    if ((tmp & 0x30) != 0x10) {
      int quot = up->dl_read(up);
      serial_port_out(port, 0x04, (int)((tmp & 0x4f) | 0x10));
      up->dl_write(up, (quot << 3) & 0xffff);
    }
    serial_port_out(port, UART_LCR, 0);
    port->uartclk = 921600 * 16;
  }
  uart_resume_port(&serial8250_reg, port);
}

// ---- The platform driver ----

int serial8250_probe(struct platform_device *dev) {
  // Registers each port listed in the device's platform data, reusing one zeroed record; this is
  // safe since registration copies the fields into a table slot.
  auto *p = static_cast<struct plat_serial8250_port *>(dev->dev.platform_data);
  struct uart_8250_port uart;
  memset(&uart, 0, sizeof(uart));
  unsigned long irqflag = share_irqs ? IRQF_SHARED : 0;
  // The list ends at an entry whose flags are 0; null platform data registers nothing.
  for (int i = 0; p && p->flags != 0; p++, i++) {
    uart.port.iobase = p->iobase;
    uart.port.membase = static_cast<unsigned char *>(p->membase);
    uart.port.irq = p->irq;
    uart.port.irqflags = p->irqflags | irqflag;
    uart.port.uartclk = p->uartclk;
    uart.port.regshift = p->regshift;
    uart.port.iotype = p->iotype;
    uart.port.flags = p->flags;
    uart.port.mapbase = p->mapbase;
    uart.port.hub6 = p->hub6;
    uart.port.private_data = p->private_data;
    uart.port.type = p->type;
    uart.port.serial_in = p->serial_in;
    uart.port.serial_out = p->serial_out;
    uart.port.handle_irq = p->handle_irq;
    uart.port.handle_break = p->handle_break;
    uart.port.set_termios = p->set_termios;
    uart.port.get_mctrl = p->get_mctrl;
    uart.port.pm = p->pm;
    uart.port.dev = &dev->dev;
    int ret = serial8250_register_8250_port(&uart);
    // A failed port is logged and skipped; probe itself always reports success.
    if (ret < 0)
      printk(KERN_ERR "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
             (unsigned long long)p->mapbase, p->irq, ret);
  }
  return 0;
}

// Unregisters every table port that belongs to this device.
int serial8250_remove(struct platform_device *dev) {
  for (unsigned int i = 0; i < nr_uarts; i++) {
    struct uart_8250_port *up = &serial8250_ports[i];
    if (up->port.dev == &dev->dev) serial8250_unregister_port((int)i);
  }
  return 0;
}

static int serial8250_suspend(struct platform_device *dev, int) {
  // Only ports of known type belonging to this device are suspended; resume below takes the same
  // set.
  for (unsigned int i = 0; i < UART_NR; i++) {
    struct uart_8250_port *up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) uart_suspend_port(&serial8250_reg, &up->port);
  }
  return 0;
}

static int serial8250_resume(struct platform_device *dev) {
  for (unsigned int i = 0; i < UART_NR; i++) {
    struct uart_8250_port *up = &serial8250_ports[i];
    if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) serial8250_resume_port((int)i);
  }
  return 0;
}

static struct platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

// ---- The console ----

static void univ8250_console_write(struct console *co, const char *s, unsigned int count) {
  serial8250_console_write(&serial8250_ports[co->index], s, count);
}

static int univ8250_console_setup(struct console *co, char *options) {
  // A line the driver does not have, before its first or past its last, falls back to line 0.
  if (co->index < 0 || co->index >= (int)nr_uarts) co->index = 0;
  struct uart_port *port = &serial8250_ports[co->index].port;
  // The console is attached before setup so the serial core setup can reach it; a failed setup
  // detaches it again.
  port->cons = co;
  int retval = serial8250_console_setup(port, options, false);
  if (retval != 0) port->cons = nullptr;
  return retval;
}

// Matches a console named with a "uart" prefix whose options uart_parse_earlycon parses into an
// I/O type and address; the first table port with that type and address becomes the console.
static int univ8250_console_match(struct console *co, char *name, int idx, char *options) {
  char match[] = "uart";
  unsigned char iotype;
  u32 addr;
  if (strncmp(name, match, 4) != 0) return -ENODEV;
  if (!options || uart_parse_earlycon(options, &iotype, &addr, &options)) return -ENODEV;
  (void)idx;
  for (unsigned int i = 0; i < nr_uarts; i++) {
    struct uart_port *port = &serial8250_ports[i].port;
    if (port->iotype != iotype) continue;
    // Memory-mapped types compare the physical mapbase, port I/O compares iobase; other types
    // match on type alone.
    if ((iotype == UPIO_MEM || iotype == UPIO_MEM16 || iotype == UPIO_MEM32 || iotype == UPIO_MEM32BE) &&
        port->mapbase != addr)
      continue;
    if (iotype == UPIO_PORT && port->iobase != addr) continue;
    co->index = (short)i;
    port->cons = co;
    return serial8250_console_setup(port, options, !options);
  }
  return -ENODEV;
}

struct console univ8250_console = {
    "ttyS",
    univ8250_console_write,
    nullptr,
    uart_console_device,
    nullptr,
    univ8250_console_setup,
    univ8250_console_match,
    CON_PRINTBUFFER | CON_CONSDEV | CON_ANYTIME,
    -1,
    0,
    &serial8250_reg,
    nullptr,
};

struct uart_driver serial8250_reg = {
    nullptr, "serial", "ttyS", 4, 64, UART_NR, &univ8250_console, nullptr, nullptr,
};

// Sets up the table before registering the console, so console setup finds initialised ports even
// before the driver is registered.
int univ8250_console_init() {
  if (nr_uarts == 0) return -ENODEV;
  serial8250_isa_init_ports();
  register_console(&univ8250_console);
  return 0;
}
console_initcall(univ8250_console_init);

// ---- Start-up ----

int __init serial8250_init() {
  // Registers the serial core driver, creates the "serial8250" device, adds every unclaimed table
  // port to it and registers the platform driver; each failure undoes the earlier steps in reverse
  // order.
  if (nr_uarts == 0) return -ENODEV;
  serial8250_isa_init_ports();
  printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts, share_irqs ? "en" : "dis");
  serial8250_reg.nr = UART_NR;
  int ret = uart_register_driver(&serial8250_reg);
  if (ret) return ret;

  serial8250_isa_devs = platform_device_alloc("serial8250", -1);
  if (!serial8250_isa_devs) {
    uart_unregister_driver(&serial8250_reg);
    return -ENOMEM;
  }
  ret = platform_device_add(serial8250_isa_devs);
  if (ret) {
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
    uart_unregister_driver(&serial8250_reg);
    return ret;
  }

  // Ports already owning a device, from early setup or registration, are skipped, as are CIR
  // ports; the rest become ttyS lines on the new device even with no hardware behind them.
  for (unsigned int i = 0; i < nr_uarts; i++) {
    struct uart_8250_port *up = &serial8250_ports[i];
    if (up->port.type == PORT_8250_CIR || up->port.dev) continue;
    up->port.dev = &serial8250_isa_devs->dev;
    if (skip_txen_test) up->port.flags |= UPF_NO_TXEN_TEST;
    uart_add_one_port(&serial8250_reg, &up->port);
  }

  // The platform driver is registered last, so its probe finds the device and the blank ports
  // already in place.
  ret = platform_driver_register(&serial8250_isa_driver);
  if (ret) {
    platform_device_del(serial8250_isa_devs);
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
    uart_unregister_driver(&serial8250_reg);
  }
  return ret;
}
device_initcall(serial8250_init);

void serial8250_exit() {
  struct platform_device *isa_dev = serial8250_isa_devs;
  // Clearing the pointer first stops serial8250_unregister_port, reached through the driver's
  // remove, from re-adding ports to the device being torn down.
  serial8250_isa_devs = nullptr;
  platform_driver_unregister(&serial8250_isa_driver);
  platform_device_unregister(isa_dev);
  uart_unregister_driver(&serial8250_reg);
}
