// What user space reads about serial lines: the /proc/tty/driver text of a serial driver, the
// serial-information record and the attributes of each line's tty device.
#include <vorex/errno.h>
#include <vorex/mutex.h>
#include <vorex/serial_core.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

const char *const uart_tty_attr_names[] = {
    "type", "line", "port", "irq", "flags", "xmit_fifo_size", "uartclk", "close_delay", "closing_wait",
    "custom_divisor", "io_type", "iomem_base", "iomem_reg_shift", nullptr,
};

void uart_get_info(struct tty_port *port, struct serial_struct *retinfo) {
  struct uart_state *state = reinterpret_cast<struct uart_state *>(port);
  memset(retinfo, 0, sizeof(*retinfo));
  mutex_lock(&port->mutex);
  struct uart_port *uport = state->uart_port;
  if (uport) {
    retinfo->type = (s32)uport->type;
    retinfo->line = (s32)uport->line;
    retinfo->port = (u32)uport->iobase;
    retinfo->irq = (s32)uport->irq;
    retinfo->flags = (s32)uport->flags;
    retinfo->xmit_fifo_size = (s32)uport->fifosize;
    retinfo->baud_base = (s32)(uport->uartclk / 16);
    retinfo->close_delay = (u16)(port->close_delay / 10);
    retinfo->closing_wait =
        port->closing_wait == ASYNC_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE : (u16)(port->closing_wait / 10);
    retinfo->custom_divisor = (s32)uport->custom_divisor;
    retinfo->hub6 = uport->hub6;
    retinfo->io_type = uport->iotype;
    retinfo->iomem_reg_shift = uport->regshift;
    retinfo->iomem_base = uport->mapbase;
  }
  mutex_unlock(&port->mutex);
}

int uart_attr_show(struct uart_state *state, const char *name, char *buf) {
  struct serial_struct tmp;
  uart_get_info(&state->port, &tmp);
  const size_t page = 4096;
  if (!strcmp(name, "type")) return snprintf(buf, page, "%d\n", tmp.type);
  if (!strcmp(name, "line")) return snprintf(buf, page, "%d\n", tmp.line);
  if (!strcmp(name, "port")) return snprintf(buf, page, "0x%lX\n", (unsigned long)tmp.port);
  if (!strcmp(name, "irq")) return snprintf(buf, page, "%d\n", tmp.irq);
  if (!strcmp(name, "flags")) return snprintf(buf, page, "0x%X\n", (unsigned int)tmp.flags);
  if (!strcmp(name, "xmit_fifo_size")) return snprintf(buf, page, "%d\n", tmp.xmit_fifo_size);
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
  struct uart_state *state = drv->state + i;
  struct tty_port *port = &state->port;
  size_t n = 0;
  mutex_lock(&port->mutex);
  struct uart_port *uport = state->uart_port;
  if (!uport) goto out;
  {
    bool mmio = uport->iotype >= UPIO_MEM;
    const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
    n += scnprintf(buf + n, len - n, "%d: uart:%s %s%08llX irq:%d", uport->line, type ? type : "unknown",
                   mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
                   uport->irq);
    if (uport->type == PORT_UNKNOWN) {
      n += scnprintf(buf + n, len - n, "\n");
      goto out;
    }
    if (admin) {
      int pm_state = state->pm_state;
      if (pm_state != UART_PM_STATE_ON) uart_change_pm(state, UART_PM_STATE_ON);
      unsigned long flags;
      spin_lock_irqsave(&uport->lock, flags);
      unsigned int status = uport->ops->get_mctrl(uport);
      spin_unlock_irqrestore(&uport->lock, flags);
      if (pm_state != UART_PM_STATE_ON) uart_change_pm(state, pm_state);
      n += scnprintf(buf + n, len - n, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
      if (uport->icount.frame) n += scnprintf(buf + n, len - n, " fe:%d", uport->icount.frame);
      if (uport->icount.parity) n += scnprintf(buf + n, len - n, " pe:%d", uport->icount.parity);
      if (uport->icount.brk) n += scnprintf(buf + n, len - n, " brk:%d", uport->icount.brk);
      if (uport->icount.overrun) n += scnprintf(buf + n, len - n, " oe:%d", uport->icount.overrun);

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

size_t uart_proc_render(struct uart_driver *drv, bool admin, char *buf, size_t len) {
  size_t n = scnprintf(buf, len, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
  for (int i = 0; i < drv->nr; i++) n += uart_line_info(buf + n, len - n, drv, i, admin);
  return n;
}
