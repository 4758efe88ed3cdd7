// Helpers UART drivers call while applying line settings (rate, divisor, drain time-out) and
// while acting as consoles (option strings, line-end conversion, early-console addresses).
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/serial_core.h>
#include <vorex/string.h>
#include <vorex/tty_termios.h>

#ifndef CS7
#define CS7 0x20
#endif

// Returns a rate within [min, max] in at most two passes. The first pass reads termios and, if it
// is out of range, clears CBAUD and writes either the old settings' rate or a clamped rate back
// into termios. The second pass reads that result back. If both passes fail, the caller gets 0
// after a warning.
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
                                unsigned int min, unsigned int max) {
  unsigned int altbaud;
  switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI: altbaud = 57600; break;
    case UPF_SPD_VHI: altbaud = 115200; break;
    case UPF_SPD_SHI: altbaud = 230400; break;
    case UPF_SPD_WARP: altbaud = 460800; break;
    default: altbaud = 38400; break;
  }
  bool hung_up = false;
  for (int tries = 0; tries < 2; tries++) {
    unsigned int baud = tty_termios_baud_rate(termios);
    // Only the first pass swaps 38400 for the rate picked by the port's UPF_SPD flags. A rate
    // written back by the first pass is therefore taken as it is.
    if (tries == 0 && baud == 38400) baud = altbaud;
    // A zero rate means hang-up. 9600 is tried in its place, and termios is never re-encoded, so
    // CBAUD stays cleared if 9600 is out of range.
    if (baud == 0) {
      hung_up = true;
      baud = 9600;
    }
    if (baud >= min && baud <= max) return baud;

    termios->c_cflag &= ~CBAUD;
    // The old settings are offered once only: old is nulled, so the second pass falls through to
    // clamping if it is still out of range.
    if (old) {
      baud = tty_termios_baud_rate(old);
      if (!hung_up) tty_termios_encode_baud_rate(termios, baud, baud);
      old = nullptr;
      continue;
    }
    // A rate at or below min becomes min+1, and anything above max becomes max-1. For example, min
    // 300, max 115200 and a request of 460800 encode 115199 for the retry.
    if (!hung_up) {
      if (baud <= min)
        tty_termios_encode_baud_rate(termios, min + 1, min + 1);
      else
        tty_termios_encode_baud_rate(termios, max - 1, max - 1);
    }
  }
  WARN(1, "serial: no usable rate between %u and %u\n", min, max);
  return 0;
}

// Under UPF_SPD_CUST, 38400 stands for the port's custom_divisor. Otherwise uartclk/(16*baud) is
// computed with half the denominator added before dividing. For example, uartclk 1843200 at 9600
// gives (1843200+76800)/153600 = 12.
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud) {
  if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST) return port->custom_divisor;
  // No rate, no divisor: nothing to divide by.
  if (baud == 0) return 0;
  return (port->uartclk + 8 * baud) / (16 * baud);
}

// Sets timeout to 1000*bits/baud for a whole FIFO, plus 20. For example, size field 0x10 (8), no
// CSTOPB, no PARENB and fifosize 16 give 128 bits; at 9600 that is 128000/9600 = 13, so timeout
// 33.
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud) {
  unsigned int bits;
  switch (cflag & CSIZE) {
    case 0x00: bits = 7; break;
    case 0x10: bits = 8; break;
    case 0x20: bits = 9; break;
    default: bits = 10; break;
  }
  // A second stop bit and a parity bit each add one bit per character.
  if (cflag & CSTOPB) bits++;
  if (cflag & PARENB) bits++;
  bits *= port->fifosize;
  // Without a rate the drain time cannot be computed; only the margin stays.
  port->timeout = (baud ? (1000u * bits) / baud : 0) + 20;
}

// Reads exactly count characters, with no stop at NUL. Each '\n' is preceded by '\r', so up to
// 2*count characters reach putchar.
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, int)) {
  for (unsigned int i = 0; i < count; i++, s++) {
    if (*s == '\n') putchar(port, '\r');
    putchar(port, *s);
  }
}

// Parses leading digits as the rate, then one character each for parity, bits and flow. For
// example, "115200n8r" gives 115200, 'n', 8, 'r'. A rate with no digits is 0. Each later field is
// written only if the string reaches it, so the caller's defaults survive a short string.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow) {
  const char *s = options;
  int rate = 0;
  while (*s >= '0' && *s <= '9') rate = rate * 10 + (*s++ - '0');
  *baud = rate;
  if (*s) *parity = *s++;
  if (*s) *bits = *s++ - '0';
  if (*s) *flow = *s;
}

// Builds termios from zero: receiver on, HUPCL, modem lines ignored. A bits value of 7 selects CS7
// and any other selects CS8. 'o'/'O' sets odd parity, 'e'/'E' even, and any other value none; flow
// 'r' sets CRTSCTS. DTR is raised before set_termios applies the settings. Always returns 0.
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow) {
  struct ktermios termios;
  // The "old" settings handed to set_termios are one zeroed static, shared by every call.
  static struct ktermios dummy;
  // The lock is initialised only when the port is not an enabled console. Re-initialising a lock
  // another path may hold would corrupt it.
  if (!(uart_console(port) && (port->cons->flags & CON_ENABLED))) spin_lock_init(&port->lock);
  memset(&termios, 0, sizeof(termios));
  termios.c_cflag |= CREAD | HUPCL | CLOCAL;
  tty_termios_encode_baud_rate(&termios, baud, baud);
  termios.c_cflag |= bits == 7 ? CS7 : CS8;
  switch (parity) {
    case 'o': case 'O': termios.c_cflag |= PARODD | PARENB; break;
    case 'e': case 'E': termios.c_cflag |= PARENB; break;
  }
  if (flow == 'r') termios.c_cflag |= CRTSCTS;
  {
    spin_guard_irqsave g(&port->lock);
    port->mctrl |= TIOCM_DTR;
  }
  port->ops->set_termios(port, &termios, &dummy);
  // co may be null. The cflag is read after set_termios, so anything the driver changed in termios
  // is what the console keeps.
  if (co) co->cflag = (int)termios.c_cflag;
  return 0;
}

// Tries the prefixes in order, and the first match sets iotype. For example,
// "mmio32,0x1000,115200n8" gives MEM32, addr 0x1000 and options "115200n8". No match returns
// -EINVAL with the outputs untouched.
int uart_parse_earlycon(char *p, unsigned char *iotype, u32 *addr, char **options) {
  static const struct {
    const char *prefix;
    unsigned char iotype;
    bool skip;
  } kinds[] = {
      {"mmio,", UPIO_MEM, true},        {"mmio16,", UPIO_MEM16, true},   {"mmio32,", UPIO_MEM32, true},
      {"mmio32be,", UPIO_MEM32BE, true}, {"mmio32native,", UPIO_MEM32, true}, {"io,", UPIO_PORT, true},
      {"0x", UPIO_MEM, false},
  };
  bool found = false;
  for (const auto &k : kinds) {
    size_t n = strlen(k.prefix);
    if (!strncmp(p, k.prefix, n)) {
      *iotype = k.iotype;
      // A bare "0x" is not skipped, so the number parse still sees it. Base 0 lets the prefix
      // choose the base.
      if (k.skip) p += n;
      found = true;
      break;
    }
  }
  if (!found) return -EINVAL;
  *addr = (u32)simple_strtoull(p, nullptr, 0);
  // options is null when no comma follows the address.
  p = strchr(p, ',');
  *options = p ? p + 1 : nullptr;
  return 0;
}
