// What user space reads about serial lines: the /proc/tty/driver text of a serial driver, the
// serial-information record and the attributes of each line's tty device.
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/mutex.h>
#include <vorex/serial_core.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

// Every attribute reads the same record; the name picks the field. The tty device's driver data
// is the line's tty port, the first member of its state.
static ssize_t uart_attr_read(struct device *dev, struct device_attribute *attr, char *buf) {
  // The device's driver data is the tty_port; container_of steps back to the uart_state holding
  // it.
  struct tty_port *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));
  return uart_attr_show(container_of(port, struct uart_state, port), attr->attr.name, buf);
}
// Each entry is named from the macro argument, with mode 0440, read through uart_attr_read and no
// store handler.
#define UART_ATTR(n) {{#n, 0440}, uart_attr_read, nullptr}
static struct device_attribute uart_tty_attrs[] = {
    UART_ATTR(type),        UART_ATTR(line),           UART_ATTR(port),         UART_ATTR(irq),
    UART_ATTR(flags),       UART_ATTR(xmit_fifo_size), UART_ATTR(uartclk),      UART_ATTR(close_delay),
    UART_ATTR(closing_wait), UART_ATTR(custom_divisor), UART_ATTR(io_type),     UART_ATTR(iomem_base),
    UART_ATTR(iomem_reg_shift),
};
#undef UART_ATTR
// A null-terminated list in array order. The static_assert ties the counts, so adding an attribute
// without its pointer fails to compile.
static struct attribute *uart_tty_attr_list[] = {
    &uart_tty_attrs[0].attr, &uart_tty_attrs[1].attr,  &uart_tty_attrs[2].attr,  &uart_tty_attrs[3].attr,
    &uart_tty_attrs[4].attr, &uart_tty_attrs[5].attr,  &uart_tty_attrs[6].attr,  &uart_tty_attrs[7].attr,
    &uart_tty_attrs[8].attr, &uart_tty_attrs[9].attr,  &uart_tty_attrs[10].attr, &uart_tty_attrs[11].attr,
    &uart_tty_attrs[12].attr, nullptr,
};
static_assert(sizeof(uart_tty_attr_list) / sizeof(uart_tty_attr_list[0]) ==
              sizeof(uart_tty_attrs) / sizeof(uart_tty_attrs[0]) + 1);
const struct attribute_group uart_tty_attr_group = {.attrs = uart_tty_attr_list};

// The record is cleared before the mutex is taken, so a detached port yields a zeroed record along
// with -EIO.
int uart_get_info(struct tty_port *port, struct serial_struct *retinfo) {
  struct uart_state *state = container_of(port, struct uart_state, port);
  memset(retinfo, 0, sizeof(*retinfo));
  mutex_lock(&port->mutex);
  struct uart_port *uport = state->uart_port;
  int ret = uport ? 0 : -EIO;
  if (uport) {
    retinfo->type = (s32)uport->type;
    retinfo->line = (s32)uport->line;
    retinfo->port = (u32)uport->iobase;
    retinfo->irq = (s32)uport->irq;
    retinfo->flags = (s32)uport->flags;
    retinfo->xmit_fifo_size = (s32)uport->fifosize;
    retinfo->baud_base = (s32)(uport->uartclk / 16);
    // Jiffies are converted back to hundredths: 3000 ms gives 300, and the "do not wait" value
    // passes unchanged.
    retinfo->close_delay = (u16)(jiffies_to_msecs(port->close_delay) / 10);
    retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                                ? ASYNC_CLOSING_WAIT_NONE
                                : (u16)(jiffies_to_msecs(port->closing_wait) / 10);
    retinfo->custom_divisor = (s32)uport->custom_divisor;
    retinfo->hub6 = uport->hub6;
    retinfo->io_type = uport->iotype;
    retinfo->iomem_reg_shift = uport->regshift;
    retinfo->iomem_base = uport->mapbase;
  }
  mutex_unlock(&port->mutex);
  return ret;
}

int uart_attr_show(struct uart_state *state, const char *name, char *buf) {
  struct serial_struct tmp;
  // The result is ignored, so a detached port prints zeros from the cleared record rather than an
  // error.
  uart_get_info(&state->port, &tmp);
  const size_t page = 4096;
  if (!strcmp(name, "type")) return snprintf(buf, page, "%d\n", tmp.type);
  if (!strcmp(name, "line")) return snprintf(buf, page, "%d\n", tmp.line);
  if (!strcmp(name, "port")) return snprintf(buf, page, "0x%lX\n", (unsigned long)tmp.port);
  if (!strcmp(name, "irq")) return snprintf(buf, page, "%d\n", tmp.irq);
  if (!strcmp(name, "flags")) return snprintf(buf, page, "0x%X\n", (unsigned int)tmp.flags);
  if (!strcmp(name, "xmit_fifo_size")) return snprintf(buf, page, "%d\n", tmp.xmit_fifo_size);
  // Shown as baud_base*16, which rounds the clock down to a multiple of 16, e.g. 1843205 shows as
  // 1843200.
  if (!strcmp(name, "uartclk")) return snprintf(buf, page, "%d\n", tmp.baud_base * 16);
  if (!strcmp(name, "close_delay")) return snprintf(buf, page, "%d\n", tmp.close_delay);
  if (!strcmp(name, "closing_wait")) return snprintf(buf, page, "%d\n", tmp.closing_wait);
  if (!strcmp(name, "custom_divisor")) return snprintf(buf, page, "%d\n", tmp.custom_divisor);
  if (!strcmp(name, "io_type")) return snprintf(buf, page, "%d\n", tmp.io_type);
  if (!strcmp(name, "iomem_base")) return snprintf(buf, page, "0x%lX\n", (unsigned long)tmp.iomem_base);
  if (!strcmp(name, "iomem_reg_shift")) return snprintf(buf, page, "%d\n", tmp.iomem_reg_shift);
  return -EINVAL;
}

// One line of the text; `admin` readers also see counters and modem lines.
static size_t uart_line_info(char *buf, size_t len, struct uart_driver *drv, int i, bool admin) {
  // Writes at most len bytes and returns the count stored; scnprintf never reports more than it
  // wrote, so buf+n stays inside the buffer when text is cut. A detached slot writes nothing.
  struct uart_state *state = drv->state + i;
  struct tty_port *port = &state->port;
  size_t n = 0;
  mutex_lock(&port->mutex);
  struct uart_port *uport = state->uart_port;
  if (!uport) goto out;
  {
    // From UPIO_MEM upward the port is memory mapped and mapbase is shown; below it, iobase is
    // shown.
    bool mmio = uport->iotype >= UPIO_MEM;
    const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
    n += scnprintf(buf + n, len - n, "%d: uart:%s %s%08llX irq:%d", uport->line, type ? type : "unknown",
                   mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
                   uport->irq);
    // An unknown type gets only the address line, without counters or modem lines.
    if (uport->type == PORT_UNKNOWN) {
      n += scnprintf(buf + n, len - n, "\n");
      goto out;
    }
    if (admin) {
      int pm_state = state->pm_state;
      // The port is powered on for the reads, then returned to the state it was found in.
      if (pm_state != UART_PM_STATE_ON) uart_change_pm(state, UART_PM_STATE_ON);
      unsigned long flags;
      spin_lock_irqsave(&uport->lock, flags);
      unsigned int status = uport->ops->get_mctrl(uport);
      // The interrupt handler counts under the lock: report one consistent set.
      struct uart_icount icount = uport->icount;
      spin_unlock_irqrestore(&uport->lock, flags);
      if (pm_state != UART_PM_STATE_ON) uart_change_pm(state, pm_state);
      n += scnprintf(buf + n, len - n, " tx:%d rx:%d", icount.tx, icount.rx);
      if (icount.frame) n += scnprintf(buf + n, len - n, " fe:%d", icount.frame);
      if (icount.parity) n += scnprintf(buf + n, len - n, " pe:%d", icount.parity);
      if (icount.brk) n += scnprintf(buf + n, len - n, " brk:%d", icount.brk);
      if (icount.overrun) n += scnprintf(buf + n, len - n, " oe:%d", icount.overrun);

      // RTS and DTR come from the mctrl the core set, and the other lines from get_mctrl. The
      // leading '|' becomes a space, so RTS and CTS print " RTS|CTS".
      char stat_buf[32];
      stat_buf[0] = 0;
      const struct {
        unsigned int bit;
        bool from_lines;
        const char *text;
      } bits[] = {{TIOCM_RTS, false, "|RTS"}, {TIOCM_CTS, true, "|CTS"}, {TIOCM_DTR, false, "|DTR"},
                  {TIOCM_DSR, true, "|DSR"},  {TIOCM_CAR, true, "|CD"},   {TIOCM_RNG, true, "|RI"}};
      for (const auto &b : bits) {
        unsigned int word = b.from_lines ? status : uport->mctrl;
        // A name is appended only if the total stays at most 30 characters, keeping the terminator
        // inside the 32 bytes.
        if ((word & b.bit) && strlen(stat_buf) + strlen(b.text) <= sizeof(stat_buf) - 2) strcat(stat_buf, b.text);
      }
      if (stat_buf[0]) {
        stat_buf[0] = ' ';
        n += scnprintf(buf + n, len - n, "%s", stat_buf);
      }
    }
    n += scnprintf(buf + n, len - n, "\n");
  }
out:
  mutex_unlock(&port->mutex);
  return n;
}

// Writes a header, then one line per slot from 0 to nr-1. Returns the bytes written, never more
// than len.
size_t uart_proc_render(struct uart_driver *drv, bool admin, char *buf, size_t len) {
  size_t n = scnprintf(buf, len, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
  for (int i = 0; i < drv->nr; i++) n += uart_line_info(buf + n, len - n, drv, i, admin);
  return n;
}
