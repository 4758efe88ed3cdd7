// The SoC's serial ports as the driver left them after the boot: types, attributes, the /proc
// text, the receive trigger, and a line started, set and run on UART 1.
#include <asm/delay.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/tty.h>

#include "port_state.h"

using serial_test::port_icount;

namespace {

struct uart_port *line(int n) { return &serial8250_get_port(n)->port; }

}  // namespace

KTEST_LATE(serial8250, soc_ports_fixed_16550a) {
  for (int i = 0; i < 3; i++) {
    struct uart_8250_port *up = serial8250_get_port(i);
    KEXPECT_EQ(4u, up->port.type);
    KEXPECT_EQ(16u, up->port.fifosize);
    KEXPECT_EQ(16u, up->tx_loadsz);
    KEXPECT_EQ(0x100, (int)up->capabilities);
    KEXPECT_EQ(0x81, (int)up->fcr);
    KEXPECT_EQ(81000000u, up->port.uartclk);
    KEXPECT_EQ(64u + (unsigned int)i, up->port.minor);
  }
  KEXPECT_EQ(0u, line(3)->type);
  // The console's line: 115200 8N1 from the preferred console, DTR raised.
  KEXPECT_EQ(0x1CB2, univ8250_console.cflag);
  KEXPECT_EQ(0x13, (int)serial8250_get_port(0)->lcr);
  KEXPECT_TRUE(univ8250_console.flags & CON_ENABLED);
  KEXPECT_EQ(0, (int)univ8250_console.index);
}

KTEST_LATE(serial8250, proc_text_and_attributes) {
  static char buf[1024];
  uart_proc_render(&serial8250_reg, false, buf, sizeof(buf));
  KEXPECT_TRUE(!strncmp(buf, "serinfo:1.0 driver revision:\n", 29));
  KEXPECT_TRUE(strstr(buf, "\n0: uart:16550A mmio:0x10406800 irq:62\n") != nullptr);
  KEXPECT_TRUE(strstr(buf, "\n1: uart:16550A mmio:0x10406840 irq:63\n") != nullptr);
  KEXPECT_TRUE(strstr(buf, "\n3: uart:unknown port:00000000 irq:0\n") != nullptr);
  uart_proc_render(&serial8250_reg, true, buf, sizeof(buf));
  KEXPECT_TRUE(strstr(buf, "\n0: uart:16550A mmio:0x10406800 irq:62 tx:") != nullptr);

  static const struct {
    const char *name, *text;
  } attrs[] = {{"type", "4\n"},         {"line", "0\n"},          {"port", "0x0\n"},
               {"irq", "62\n"},         {"xmit_fifo_size", "16\n"}, {"uartclk", "81000000\n"},
               {"io_type", "3\n"},      {"iomem_base", "0x10406800\n"}, {"iomem_reg_shift", "2\n"},
               {"custom_divisor", "0\n"}};
  for (const auto &a : attrs) {
    memset(buf, 0, 64);
    KEXPECT_TRUE(uart_attr_show(serial8250_reg.state, a.name, buf) > 0);
    KEXPECT_TRUE(!strcmp(buf, a.text));
  }
  KEXPECT_EQ(-EINVAL, uart_attr_show(serial8250_reg.state, "nosuch", buf));
  memset(buf, 0, 64);
  uart_attr_show(serial8250_reg.state + 3, "type", buf);
  KEXPECT_TRUE(!strcmp(buf, "0\n"));
}

KTEST_LATE(serial8250, rx_trigger_attribute) {
  struct uart_port *port = line(1);
  char buf[16];
  KEXPECT_TRUE(serial8250_get_port(1)->port.attr_group != nullptr);
  KEXPECT_EQ(2, serial8250_rx_trig_show(port, buf));
  KEXPECT_TRUE(!strcmp(buf, "8\n"));
  static const struct {
    const char *in;
    unsigned char trig;
    const char *out;
  } cases[] = {{"10", 0x80, "8\n"}, {"0", 0x00, "1\n"}, {"200", 0xc0, "14\n"}, {"4", 0x40, "4\n"}, {"8", 0x80, "8\n"}};
  for (const auto &c : cases) {
    KEXPECT_EQ((int)strlen(c.in), serial8250_rx_trig_store(port, c.in, strlen(c.in)));
    KEXPECT_EQ((int)c.trig, serial8250_get_port(1)->fcr & 0xc0);
    serial8250_rx_trig_show(port, buf);
    KEXPECT_TRUE(!strcmp(buf, c.out));
  }
  KEXPECT_EQ(-EINVAL, serial8250_rx_trig_store(port, "", 0));
  KEXPECT_TRUE(serial8250_rx_trig_store(port, "x", 1) < 0);
}

// Starts UART 1, applies 115200 8N1 and sends `n` bytes through the ring under interrupts (or
// the back-up timer); the port is shut down again.
static void run_uart1(struct ktest_ctx *ctx, int n, int want_bugs) {
  struct uart_8250_port *up = serial8250_get_port(1);
  struct uart_port *port = &up->port;
  struct uart_state *state = port->state;
  state->xmit.buf = static_cast<char *>(kzalloc(UART_XMIT_SIZE, GFP_KERNEL));
  KEXPECT_TRUE(state->xmit.buf != nullptr);
  if (!state->xmit.buf) return;
  uart_circ_clear(&state->xmit);
  KEXPECT_EQ(0, port->ops->startup(port));
  // A UART that loses THRE also fails the transmit-enable test: it gets both work-arounds.
  KEXPECT_EQ(want_bugs, up->bugs & (UART_BUG_TXEN | UART_BUG_THRE));
  struct ktermios t;
  memset(&t, 0, sizeof(t));
  t.c_cflag = 0x1002 | 0x30 | 0x80 | 0x800;  // 115200 CS8 CREAD CLOCAL
  port->ops->set_termios(port, &t, nullptr);
  KEXPECT_EQ(0x05, serial_port_in(port, UART_IER) & 0x0f);
  KEXPECT_EQ(0x13, serial_port_in(port, UART_LCR));  // 8 bits; the even-parity bit is set without parity too
  serial_port_out(port, UART_LCR, 0x93);
  KEXPECT_EQ(44, serial_port_in(port, UART_DLL));
  KEXPECT_EQ(0, serial_port_in(port, UART_DLM));
  serial_port_out(port, UART_LCR, 0x13);

  unsigned int tx0 = port_icount(port).tx;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  for (int i = 0; i < n; i++) {
    state->xmit.buf[state->xmit.head] = (char)('a' + i % 26);
    state->xmit.head = (state->xmit.head + 1) & (UART_XMIT_SIZE - 1);
  }
  port->ops->start_tx(port);
  bool thri = up->ier & UART_IER_THRI;
  spin_unlock_irqrestore(&port->lock, flags);
  KEXPECT_TRUE(thri || n == 0);
  // Without THRE the back-up timer moves the data: each expiry is run here the way the wheel
  // would run it (the case's task keeps the CPU), and it re-arms itself.
  for (int i = 0; i < 10 && !uart_circ_empty(&state->xmit) && (up->bugs & UART_BUG_THRE); i++) {
    KEXPECT_TRUE(timer_pending(&up->timer));
    del_timer(&up->timer);
    up->timer.function(up->timer.data);
  }
  for (int i = 0; i < 200 && !uart_circ_empty(&state->xmit); i++) mdelay(10);
  KEXPECT_TRUE(uart_circ_empty(&state->xmit));
  KEXPECT_EQ((unsigned int)n, port_icount(port).tx - tx0);
  KEXPECT_EQ(0, up->ier & UART_IER_THRI);  // the ring ran dry: transmit interrupt off
  port->ops->shutdown(port);
  KEXPECT_EQ(0, serial_port_in(port, UART_IER) & 0x0f);
  kfree(state->xmit.buf);
  state->xmit.buf = nullptr;
}

KTEST_LATE(serial8250, line_runs_under_interrupts) { run_uart1(ctx, 100, 0); }

// Run with the board's lost-THRE option on UART 1: start-up finds bug 0x8 and the back-up
// timer still moves the data.
KTEST_ALONE(serial8250_lost_thre, uses_backup_timer) { run_uart1(ctx, 40, UART_BUG_THRE | UART_BUG_TXEN); }

static int same_devt(struct device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }

// ttyS1's tty device carries the core's 13 attributes and then the driver's "rx_trig_bytes",
// each read (and the latter written) through the device the way sysfs will.
KTEST_LATE(serial8250, tty_device_attribute_groups) {
  dev_t devt = MKDEV(4, 65);
  struct device *dev = class_find_device(tty_class, nullptr, &devt, same_devt);
  KASSERT_TRUE(dev != nullptr);
  KASSERT_TRUE(dev->groups && dev->groups[0] && dev->groups[1]);
  KEXPECT_TRUE(dev->groups[2] == nullptr);
  static const char *const names[] = {"type",         "line",           "port",    "irq",
                                      "flags",        "xmit_fifo_size", "uartclk", "close_delay",
                                      "closing_wait", "custom_divisor", "io_type", "iomem_base",
                                      "iomem_reg_shift"};
  const struct attribute_group *core = dev->groups[0];
  KEXPECT_TRUE(core->name == nullptr);
  int n = 0;
  while (core->attrs[n]) n++;
  KEXPECT_EQ(13, n);
  char buf[64];
  for (int i = 0; i < n && i < 13; i++) {
    KEXPECT_TRUE(!strcmp(names[i], core->attrs[i]->name));
    KEXPECT_EQ(0440, (int)core->attrs[i]->mode);
    auto *da = container_of(core->attrs[i], struct device_attribute, attr);
    KEXPECT_TRUE(da->show != nullptr && da->store == nullptr);
    memset(buf, 0, sizeof(buf));
    da->show(dev, da, buf);
    if (!strcmp(names[i], "irq")) KEXPECT_TRUE(!strcmp(buf, "63\n"));
    if (!strcmp(names[i], "iomem_base")) KEXPECT_TRUE(!strcmp(buf, "0x10406840\n"));
  }
  const struct attribute_group *own = dev->groups[1];
  KASSERT_TRUE(own->attrs[0] != nullptr);
  KEXPECT_TRUE(own->attrs[1] == nullptr);
  KEXPECT_TRUE(!strcmp("rx_trig_bytes", own->attrs[0]->name));
  KEXPECT_EQ(0640, (int)own->attrs[0]->mode);
  auto *rx = container_of(own->attrs[0], struct device_attribute, attr);
  memset(buf, 0, sizeof(buf));
  KEXPECT_EQ(2, (int)rx->show(dev, rx, buf));
  KEXPECT_TRUE(!strcmp(buf, "8\n"));
  KEXPECT_EQ(1, (int)rx->store(dev, rx, "4", 1));
  KEXPECT_EQ(0x40, serial8250_get_port(1)->fcr & 0xc0);
  KEXPECT_EQ(1, (int)rx->store(dev, rx, "8", 1));
  KEXPECT_EQ(0x80, serial8250_get_port(1)->fcr & 0xc0);
  put_device(dev);
}

// A console record naming a line the driver lacks, before its first or past its last, is set
// up on line 0 (a copy of the console, so the real one keeps its record).
KTEST_LATE(serial8250, console_setup_line_out_of_range) {
  static const short indexes[] = {-12717, -1, 4, 32767};
  for (short index : indexes) {
    struct console co = univ8250_console;
    co.index = index;
    char options[] = "115200";
    KEXPECT_EQ(0, co.setup(&co, options));
    KEXPECT_EQ(0, (int)co.index);
    KEXPECT_TRUE(line(0)->cons == &co);
    line(0)->cons = &univ8250_console;
  }
  KEXPECT_EQ(0x1CB2, univ8250_console.cflag);
}

// "console=1" (a boot of its own): the serial console is ttyS1, the chosen console device, and
// what the log prints leaves through UART 1. The probe line below is for the host, which reads
// UART 1's output from the board's capture of that port.
KTEST_ALONE(serial_console_one, console_is_ttyS1) {
  KEXPECT_EQ(1, console_set_on_cmdline);
  KEXPECT_EQ(1, (int)univ8250_console.index);
  KEXPECT_EQ(CON_ENABLED | CON_CONSDEV, univ8250_console.flags & (CON_ENABLED | CON_CONSDEV));
  KEXPECT_TRUE(serial8250_get_port(1)->port.cons == &univ8250_console);
  printk(KERN_INFO "ttyS1-probe\n");
}

namespace {

// UART 1's divisor latch, read with the latch bit set for the two reads only.
unsigned int divisor_of_uart1() {
  struct uart_port *port = line(1);
  unsigned int lcr = serial_port_in(port, UART_LCR);
  serial_port_out(port, UART_LCR, lcr | UART_LCR_DLAB);
  unsigned int dl = serial_port_in(port, UART_DLL) | serial_port_in(port, UART_DLM) << 8;
  serial_port_out(port, UART_LCR, lcr);
  return dl;
}

}  // namespace

// "earlycon=uart8250,mmio32,<UART 1>,115200" (a boot of its own): the early console set the rate
// from the SoC UARTs' 81 MHz clock, DLL 44 and DLM 0. The serial driver leaves UART 1's divisor
// alone, as no console and no open file uses that line.
KTEST_ALONE(earlycon_rate, divisor_from_the_uart_clock) { KEXPECT_EQ(44u, divisor_of_uart1()); }

// "console=uart,mmio32,<UART 1>" without a rate (a boot of its own), on a UART nothing programmed:
// its divisor latch reads 0, which gives no rate, so the console keeps its default 9600 baud
// (81 MHz / 16 / 9600 = divisor 527).
KTEST_ALONE(console_zero_divisor, keeps_the_default_rate) {
  KEXPECT_TRUE(serial8250_get_port(1)->port.cons == &univ8250_console);
  KEXPECT_EQ(527u, divisor_of_uart1());
}
