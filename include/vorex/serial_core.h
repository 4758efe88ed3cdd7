// The serial core: UART drivers, their lines and ports, the low-level operation table, and the
// helpers UART drivers call for rates, console options and early-console addresses.
#pragma once

#include <vorex/atomic.h>
#include <vorex/console.h>
#include <vorex/spinlock.h>
#include <vorex/tty.h>
#include <vorex/tty_port.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct attribute_group;
struct device;
struct module;
struct uart_port;

// Serial-information record of TIOCGSERIAL/TIOCSSERIAL, as user space lays it out.
struct serial_struct {
  s32 type;
  s32 line;
  u32 port;
  s32 irq;
  s32 flags;
  s32 xmit_fifo_size;
  s32 custom_divisor;
  s32 baud_base;
  u16 close_delay;
  u8 io_type;
  u8 reserved_char;
  s32 hub6;
  u16 closing_wait;
  u16 closing_wait2;
  u32 iomem_base;  // a 32-bit user pointer
  u16 iomem_reg_shift;
  u16 pad;
  u32 port_high;
  u32 iomap_base;
};
static_assert(sizeof(struct serial_struct) == 60);
static_assert(__builtin_offsetof(struct serial_struct, close_delay) == 32 &&
              __builtin_offsetof(struct serial_struct, io_type) == 34 &&
              __builtin_offsetof(struct serial_struct, hub6) == 36 &&
              __builtin_offsetof(struct serial_struct, closing_wait) == 40 &&
              __builtin_offsetof(struct serial_struct, iomem_base) == 44 &&
              __builtin_offsetof(struct serial_struct, iomem_reg_shift) == 48 &&
              __builtin_offsetof(struct serial_struct, port_high) == 52);

// RS-485 direction control of TIOCGRS485/TIOCSRS485.
struct serial_rs485 {
  u32 flags;
  u32 delay_rts_before_send;
  u32 delay_rts_after_send;
  u32 padding[5];
};
static_assert(sizeof(struct serial_rs485) == 32);
#define SER_RS485_ENABLED 0x1
#define SER_RS485_RTS_ON_SEND 0x2
#define SER_RS485_RTS_AFTER_SEND 0x4
#define SER_RS485_RX_DURING_TX 0x10

// The serial ioctls every line answers beyond the tty core's own (MIPS numbers).
#define TIOCGSERIAL 0x5484
#define TIOCSSERIAL 0x5485
#define TIOCSERCONFIG 0x5488
#define TIOCSERGWILD 0x5489
#define TIOCSERSWILD 0x548A
#define TIOCSERGETLSR 0x548E
#define TIOCMIWAIT 0x5491
#define TIOCGRS485 0x4020542Eu
#define TIOCSRS485 0xC020542Fu

// The counters of TIOCGICOUNT are struct serial_icounter_struct (vorex/tty.h).

struct uart_icount {
  u32 cts, dsr, rng, dcd;
  u32 rx, tx;
  u32 frame, overrun, parity, brk;
  u32 buf_overrun;
};

// Register access methods.
#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6
#define UPIO_MEM16 7

// Port flags.
#define UPF_FOURPORT (1u << 1)
#define UPF_SAK (1u << 2)
#define UPF_SPD_HI (1u << 4)
#define UPF_SPD_VHI (1u << 5)
#define UPF_SPD_CUST (UPF_SPD_HI | UPF_SPD_VHI)
#define UPF_SPD_SHI (1u << 12)
#define UPF_SPD_WARP (UPF_SPD_HI | UPF_SPD_SHI)
#define UPF_SPD_MASK (UPF_SPD_CUST | UPF_SPD_SHI)
#define UPF_SKIP_TEST (1u << 6)
#define UPF_AUTO_IRQ (1u << 7)
#define UPF_HARDPPS_CD (1u << 11)
#define UPF_LOW_LATENCY (1u << 13)
#define UPF_BUGGY_UART (1u << 14)
#define UPF_NO_TXEN_TEST (1u << 15)
#define UPF_MAGIC_MULTIPLIER (1u << 16)
#define UPF_SOFT_FLOW (1u << 22)
#define UPF_CONS_FLOW (1u << 23)
#define UPF_SHARE_IRQ (1u << 24)
#define UPF_EXAR_EFR (1u << 25)
#define UPF_BUG_THRE (1u << 26)
#define UPF_FIXED_TYPE (1u << 27)
#define UPF_BOOT_AUTOCONF (1u << 28)
#define UPF_FIXED_PORT (1u << 29)
#define UPF_DEAD (1u << 30)
#define UPF_IOREMAP (1u << 31)
#define UPF_CHANGE_MASK 0x17fffu
#define UPF_USR_MASK (UPF_SPD_MASK | UPF_LOW_LATENCY)

// Core status bits.
#define UPSTAT_CTS_ENABLE 0x1
#define UPSTAT_DCD_ENABLE 0x2
#define UPSTAT_AUTORTS 0x4
#define UPSTAT_AUTOCTS 0x8
#define UPSTAT_AUTOXOFF 0x10

// Modem lines (TIOCM bits).
#define TIOCM_LE 0x001
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_SR 0x010
#define TIOCM_ST 0x020
#define TIOCM_CTS 0x040
#define TIOCM_CAR 0x100
#define TIOCM_CD TIOCM_CAR
#define TIOCM_RNG 0x200
#define TIOCM_RI TIOCM_RNG
#define TIOCM_DSR 0x400
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

#define TIOCSER_TEMT 1

// Receive flags that go with each character into the flip buffer.
#ifndef TTY_BREAK
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4
#endif
// The tty port's flag for a line whose hardware is suspended.
#ifndef TTY_PORT_SUSPENDED
#define TTY_PORT_SUSPENDED 1
#endif

// Power states.
#define UART_PM_STATE_ON 0
#define UART_PM_STATE_OFF 3
#define UART_PM_STATE_UNDEFINED 4

// config_port flags.
#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ 2

#define PORT_UNKNOWN 0

#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

struct circ_buf {
  char *buf;
  int head;
  int tail;
};
#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))
#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
#define uart_circ_clear(circ) ((circ)->head = (circ)->tail = 0)
#define uart_circ_chars_pending(circ) (CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))

// The low-level operation table of a UART.
struct uart_hw_ops {
  unsigned int (*tx_empty)(struct uart_port *port);
  void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
  unsigned int (*get_mctrl)(struct uart_port *port);
  void (*stop_tx)(struct uart_port *port);
  void (*start_tx)(struct uart_port *port);
  void (*throttle)(struct uart_port *port);
  void (*unthrottle)(struct uart_port *port);
  void (*send_xchar)(struct uart_port *port, char ch);
  void (*stop_rx)(struct uart_port *port);
  void (*enable_ms)(struct uart_port *port);
  void (*break_ctl)(struct uart_port *port, int state);
  int (*startup)(struct uart_port *port);
  void (*shutdown)(struct uart_port *port);
  void (*flush_buffer)(struct uart_port *port);
  void (*set_termios)(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
  void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
  void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
  const char *(*type)(struct uart_port *port);
  void (*release_port)(struct uart_port *port);
  int (*request_port)(struct uart_port *port);
  void (*config_port)(struct uart_port *port, int flags);
  int (*verify_port)(struct uart_port *port, struct serial_struct *ser);
  int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};
static_assert(sizeof(struct uart_hw_ops) == 23 * sizeof(void *));

struct uart_state;

// `lock` guards the port's running state: the counters, the modem-control outputs, the pending
// XON/XOFF character, the CTS stop and the state's transmit ring. The serial core holds it around
// the hardware table's start_tx, stop_tx, set_mctrl and get_mctrl.
struct uart_port {
  spinlock_t lock;
  unsigned long iobase;
  unsigned char *membase;
  unsigned int (*serial_in)(struct uart_port *port, int offset);
  void (*serial_out)(struct uart_port *port, int offset, int value);
  void (*set_termios)(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
  unsigned int (*get_mctrl)(struct uart_port *port);
  void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
  int (*startup)(struct uart_port *port);
  void (*shutdown)(struct uart_port *port);
  void (*throttle)(struct uart_port *port);
  void (*unthrottle)(struct uart_port *port);
  int (*handle_irq)(struct uart_port *port);
  void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
  void (*handle_break)(struct uart_port *port);
  int (*rs485_config)(struct uart_port *port, struct serial_rs485 *rs485);
  unsigned int irq;
  unsigned long irqflags;
  unsigned int uartclk;
  unsigned int fifosize;
  unsigned char x_char VX_GUARDED_BY(lock);
  unsigned char regshift;
  unsigned char iotype;
  unsigned int read_status_mask;
  unsigned int ignore_status_mask;
  struct uart_state *state;
  struct uart_icount icount VX_GUARDED_BY(lock);
  struct console *cons;
  unsigned long sysrq;
  u32 flags;
  u32 status;
  int hw_stopped VX_GUARDED_BY(lock);
  unsigned int mctrl VX_GUARDED_BY(lock);
  unsigned int timeout;
  unsigned int type;
  const struct uart_hw_ops *ops;
  unsigned int custom_divisor;
  unsigned int line;
  unsigned int minor;
  u32 mapbase;
  u32 mapsize;
  struct device *dev;
  unsigned char hub6;
  unsigned char suspended;
  unsigned char irq_wake;
  const struct attribute_group *attr_group;   // the driver's own attributes of the line
  const struct attribute_group **tty_groups;  // the line's tty device: the core's and the driver's
  struct serial_rs485 rs485;
  void *private_data;
};

struct uart_state {
  struct tty_port port;
  int pm_state;
  // The transmit ring: written by the line and drained by the interrupt handler under the attached
  // port's lock (uart_port->lock); set up and freed under the port mutex while the port is stopped.
  // Not marked guarded: the analysis cannot tie this record's uart_port to the port whose lock a
  // driver holds (port->state->uart_port is that port).
  struct circ_buf xmit;
  atomic_t refcount;
  wait_queue_head_t remove_wait;
  struct uart_port *uart_port;
};

struct uart_driver {
  struct module *owner;
  const char *driver_name;
  const char *dev_name;
  int major;
  int minor;
  int nr;
  struct console *cons;
  struct uart_state *state;
  struct tty_driver *tty_driver;
};

// Drivers and ports.
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);
struct tty_driver *uart_console_device(struct console *co, int *index);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co);
void uart_change_pm(struct uart_state *state, int pm_state);
// The name a port's report line gives its parent device ("" without one).
const char *uart_parent_name(const struct uart_port *port, char *buf, size_t len);

// Rates, console helpers and early-console addresses.
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
                                struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
                     int flow);
int uart_parse_earlycon(char *p, unsigned char *iotype, u32 *addr, char **options);
// The /proc/tty/driver text of a driver into buf (at most len bytes, NUL-terminated): its length.
// `admin` says whether the reader has the administrator capability.
size_t uart_proc_render(struct uart_driver *drv, bool admin, char *buf, size_t len);
// One device attribute of a line ("type", "line", ... "iomem_reg_shift") into a page: its length,
// or -EINVAL for an unknown name.
int uart_attr_show(struct uart_state *state, const char *name, char *buf);
// The serial-information record of a line: 0, or -EIO (and zeros) without a port.
int uart_get_info(struct tty_port *port, struct serial_struct *retinfo);
// TIOCMIWAIT: waits for a change of a modem input in `mask` (TIOCM_RNG/DSR/CD/CTS).
int uart_wait_modem_status(struct uart_state *state, unsigned long mask);

// Receive and modem-line helpers the drivers call from their interrupt paths.
// Port lock held.
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
                      unsigned int ch, unsigned int flag) VX_REQUIRES(port->lock);
void uart_handle_dcd_change(struct uart_port *uport, unsigned int status) VX_REQUIRES(uport->lock);
void uart_handle_cts_change(struct uart_port *uport, unsigned int status) VX_REQUIRES(uport->lock);
void uart_write_wakeup(struct uart_port *port);

// Port lock held.
static inline int uart_tx_stopped(struct uart_port *port) VX_REQUIRES(port->lock) {
  struct tty_struct *tty = port->state->port.tty;
  return (tty && tty_stopped_hint(tty)) || port->hw_stopped;
}
static inline bool uart_console(const struct uart_port *port) {
  return port->cons && port->cons->index == (short)port->line;
}
static inline bool uart_cts_enabled(const struct uart_port *port) { return port->status & UPSTAT_CTS_ENABLE; }

// The attributes of every line's tty device, in order (read through `uart_attr_show`).
extern const struct attribute_group uart_tty_attr_group;

// The serial core's terminal operations.
extern const struct tty_operations uart_ops;
