// The early console: "earlycon=" (or a "console=" value naming one of its kinds) puts a
// 16550-compatible UART to use as a polled boot console before the serial driver registers.
#include <asm/delay.h>
#include <asm/io.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/string.h>

// The SoC UARTs' input clock. A rate given on the command line is turned into a divisor of this
// clock: the 1,843,200 Hz of a PC UART would program divisor 1 (5,062,500 baud here).
#define EARLYCON_UART_CLOCK 81000000u

struct earlycon_device {
  struct console *con;
  struct uart_port port;
  char options[16];
  unsigned int baud;
};

struct earlycon_id {
  char name[16];
  char compatible[128];
  int (*setup)(struct earlycon_device *, const char *options);
};

static struct console early_con = {
    "uart", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, CON_PRINTBUFFER | CON_BOOT, 0, 0, nullptr, nullptr};

static struct earlycon_device early_console_dev = {&early_con, {}, {}, 0};

static unsigned int serial8250_early_in(struct uart_port *port, int offset) {
  // regshift turns a register number into a byte offset: with regshift 2 (32-bit registers),
  // UART_LSR (register 5) is read at byte 20.
  offset <<= port->regshift;
  switch (port->iotype) {
    // Port I/O is reached through the MIPS I/O window, so iobase is an offset into
    // mips_io_port_base.
    case UPIO_PORT: return readb((void *)(mips_io_port_base + port->iobase + offset));
    case UPIO_MEM: return readb(port->membase + offset);
    case UPIO_MEM16: return readw(port->membase + offset);
    case UPIO_MEM32: return readl(port->membase + offset);
    case UPIO_MEM32BE: return ioread32be(port->membase + offset);
    // An unknown iotype reads as 0, so serial_putc never sees the LSR bits it waits for and runs
    // its full bound on each character.
    default: return 0;
  }
}

static void serial8250_early_out(struct uart_port *port, int offset, int value) {
  offset <<= port->regshift;
  switch (port->iotype) {
    case UPIO_PORT: writeb((u8)value, (void *)(mips_io_port_base + port->iobase + offset)); break;
    case UPIO_MEM: writeb((u8)value, port->membase + offset); break;
    case UPIO_MEM16: writew((u16)value, port->membase + offset); break;
    case UPIO_MEM32: writel((u32)value, port->membase + offset); break;
    case UPIO_MEM32BE: iowrite32be((u32)value, port->membase + offset); break;
    default: break;
  }
}

static void serial_putc(struct uart_port *port, int c) {
  serial8250_early_out(port, UART_TX, c);
  // Bounded like the 8250 console's wait: a UART that never drains costs 10 ms per character.
  for (unsigned int tmout = 10000; tmout; tmout--) {
    // BOTH_EMPTY is compared whole, so the wait ends only when every bit in that mask is set, not
    // when just one is.
    if ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY) break;
    udelay(1);
  }
}

static void early_serial8250_write(struct console *console, const char *s, unsigned int count) {
  struct earlycon_device *device = static_cast<struct earlycon_device *>(console->data);
  // The device comes from console->data, which register_earlycon points at early_console_dev
  // before registering the console.
  uart_console_write(&device->port, s, count, serial_putc);
}

static int __init early_serial8250_setup(struct earlycon_device *device, const char *) {
  struct uart_port *port = &device->port;
  // No address means that parsing found none or that mapping failed; the console is then not set
  // up.
  if (!(port->membase || port->iobase)) return -ENODEV;
  if (!device->baud) {
    // The firmware's rate and format stay; only the interrupts go off.
    unsigned int ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, ier & UART_IER_UUE);
  } else {
    // LCR 0x3 is 8 data bits, no parity, one stop bit, and it also clears DLAB so that IER is
    // reachable at the next step.
    serial8250_early_out(port, UART_LCR, 0x3);
    unsigned int ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, ier & UART_IER_UUE);
    serial8250_early_out(port, UART_FCR, 0);
    // MCR 0x3 raises DTR and RTS.
    serial8250_early_out(port, UART_MCR, 0x3);
    // Adding 8*baud rounds to the nearest divisor: at 115200 baud with the 81 MHz clock, (81000000
    // + 921600) / 1843200 = 44, giving about 115057 baud.
    unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
    unsigned int c = serial8250_early_in(port, UART_LCR);
    // With DLAB set, the TX and IER offsets reach the divisor latch; it is cleared again at the
    // end, or later writes to UART_TX would change the divisor.
    serial8250_early_out(port, UART_LCR, c | UART_LCR_DLAB);
    serial8250_early_out(port, UART_DLL, divisor & 0xff);
    serial8250_early_out(port, UART_DLM, (divisor >> 8) & 0xff);
    serial8250_early_out(port, UART_LCR, c & ~UART_LCR_DLAB);
  }
  // register_earlycon treats a missing write hook as -ENODEV, so this assignment is what marks the
  // setup as done.
  device->con->write = early_serial8250_write;
  return 0;
}

static const struct earlycon_id __earlycon_table[] = {
    {"uart", "", early_serial8250_setup},     {"uart", "", early_serial8250_setup},
    {"ns16550a", "", early_serial8250_setup}, {"ns16550", "", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},     {"uart8250", "", early_serial8250_setup},
};
// The assert fixes the row layout at two name buffers followed by a single function pointer, with
// no padding.
static_assert(sizeof(struct earlycon_id) == 16 + 128 + sizeof(void *));

static int __init parse_options(struct earlycon_device *device, char *options) {
  struct uart_port *port = &device->port;
  u32 addr;
  unsigned char iotype;
  char *rest;
  // uart_parse_earlycon yields the access kind, the address and, in rest, whatever follows the
  // address.
  if (uart_parse_earlycon(options, &iotype, &addr, &rest)) return -EINVAL;
  port->iotype = iotype;
  switch (iotype) {
    case UPIO_MEM: port->mapbase = addr; break;
    // Registers 16 bits wide sit 2 bytes apart (regshift 1), and those 32 bits wide sit 4 bytes
    // apart (regshift 2).
    case UPIO_MEM16: port->regshift = 1; port->mapbase = addr; break;
    case UPIO_MEM32: case UPIO_MEM32BE: port->regshift = 2; port->mapbase = addr; break;
    case UPIO_PORT: port->iobase = addr; break;
    default: return -EINVAL;
  }
  if (rest) {
    // Base 0 accepts decimal or 0x-prefixed rates, and parsing stops at the first non-digit:
    // "115200n8" gives 115200.
    device->baud = (unsigned int)simple_strtoull(rest, nullptr, 0);
    size_t length = strcspn(rest, " ");
    // The copy stops at the first space and is cut to 15 characters, so options always ends with a
    // terminator.
    if (length > sizeof(device->options) - 1) length = sizeof(device->options) - 1;
    memcpy(device->options, rest, length);
    device->options[length] = 0;
  }
  return 0;
}

static int __init register_earlycon(char *buf, const struct earlycon_id *match) {
  struct uart_port *port = &early_console_dev.port;
  // After a successful parse the setup hook gets nullptr; if parsing fails, the raw text is passed
  // on, and the port usually has no address, so setup returns -ENODEV.
  if (buf && !parse_options(&early_console_dev, buf)) buf = nullptr;
  spin_lock_init(&port->lock);
  // With a rate to set, the divisor is computed from the UART's real clock.
  port->uartclk = early_console_dev.baud ? EARLYCON_UART_CLOCK : 115200 * 16;
  if (port->mapbase) {
    unsigned long addr = plat_ioremap(port->mapbase, 64, _CACHE_UNCACHED_ATTR);
    // plat_ioremap is tried first and __ioremap is the fallback; 64 bytes covers the register
    // block at any regshift.
    port->membase = addr ? (unsigned char *)addr : (unsigned char *)__ioremap(port->mapbase, 64, _CACHE_UNCACHED_ATTR);
    if (!port->membase)
      printk(KERN_ERR "earlycon: %s: Couldn't map 0x%llx\n", "earlycon_map", (unsigned long long)port->mapbase);
  }

  // Name and index: trailing digits of the row's name are the index.
  struct console *con = early_console_dev.con;
  size_t len = strlen(match->name);
  size_t end = len;
  while (end > 0 && match->name[end - 1] >= '0' && match->name[end - 1] <= '9') end--;
  if (end < len) con->index = (short)simple_strtoull(match->name + end, nullptr, 10);
  // The name is cut to fit con->name with room for the terminator.
  if (end > sizeof(con->name) - 1) end = sizeof(con->name) - 1;
  memcpy(con->name, match->name, end);
  con->name[end] = 0;
  con->data = &early_console_dev;

  switch (port->iotype) {
    case UPIO_MEM: case UPIO_MEM16: case UPIO_MEM32: case UPIO_MEM32BE: {
      const char *width = port->iotype == UPIO_MEM32 ? "32"
                          : port->iotype == UPIO_MEM32BE ? "32be"
                          : port->iotype == UPIO_MEM16 ? "16" : "";
      printk(KERN_INFO "earlycon: %s%d at MMIO%s %pa (options '%s')\n", con->name, con->index, width,
             &port->mapbase, early_console_dev.options);
      break;
    }
    default:
      printk(KERN_INFO "earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index, port->iobase,
             early_console_dev.options);
  }

  int err = match->setup(&early_console_dev, buf);
  if (err < 0) return err;
  if (!early_console_dev.con->write) return -ENODEV;
  register_console(early_console_dev.con);
  return 0;
}

int __init setup_earlycon(char *buf) {
  if (!buf || !buf[0]) return -EINVAL;
  // Once the early console is enabled, a second request is refused.
  if (early_con.flags & CON_ENABLED) return -EALREADY;
  // The first row whose name matches and is followed by the end or a comma wins: for
  // "ns16550,...", "ns16550a" fails at the comma and "ns16550" matches.
  for (const struct earlycon_id &match : __earlycon_table) {
    size_t len = strlen(match.name);
    if (strncmp(buf, match.name, len)) continue;
    if (buf[len]) {
      // A longer word sharing the prefix goes on to later rows: for "uart8250,..." the "uart" rows
      // are skipped and "uart8250" matches.
      if (buf[len] != ',') continue;
      buf += len + 1;
    } else {
      buf = nullptr;
    }
    return register_earlycon(buf, &match);
  }
  return -ENOENT;
}

int __init param_setup_earlycon(char *buf) {
  if (!buf || !buf[0]) return 0;
  int err = setup_earlycon(buf);
  // No matching kind and an already enabled console are not boot errors; other failures are
  // returned.
  if (err == -ENOENT || err == -EALREADY) return 0;
  return err;
}
early_param("earlycon", param_setup_earlycon);
