// The 8250/16550 driver: its port record, the platform data of the "serial8250" device, port
// types and the calls other drivers and the console code use.
#pragma once

#include <vorex/list.h>
#include <vorex/serial_core.h>
#include <vorex/timer.h>
#include <vorex/types.h>

struct platform_device;

// Port records of the driver's platform device; an array ends with an entry whose flags are 0.
struct plat_serial8250_port {
  unsigned long iobase;
  void *membase;
  u32 mapbase;
  unsigned int irq;
  unsigned long irqflags;
  unsigned int uartclk;
  void *private_data;
  u8 regshift;
  u8 iotype;
  u8 hub6;
  u32 flags;
  unsigned int type;
  unsigned int (*serial_in)(struct uart_port *, int);
  void (*serial_out)(struct uart_port *, int, int);
  void (*set_termios)(struct uart_port *, struct ktermios *new_termios, struct ktermios *old);
  unsigned int (*get_mctrl)(struct uart_port *);
  int (*handle_irq)(struct uart_port *);
  void (*pm)(struct uart_port *, unsigned int state, unsigned old);
  void (*handle_break)(struct uart_port *);
};

// Port types.
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_OCTEON 17
#define PORT_AR7 18
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_XR17D15X 21
#define PORT_LPC3220 22
#define PORT_8250_CIR 23
#define PORT_XR17V35X 24
#define PORT_TRUMANAGE 25
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_RT2880 29
#define PORT_16550A_FSL64 30
#define PORT_MAX_8250 30

// Capabilities.
#define UART_NATSEMI 0x8
#define UART_CAP_FIFO 0x100
#define UART_CAP_EFR 0x200
#define UART_CAP_SLEEP 0x400
#define UART_CAP_AFE 0x800
#define UART_CAP_UUE 0x1000
#define UART_CAP_RTOIE 0x2000
#define UART_CAP_HFIFO 0x4000
#define UART_CAP_RPM 0x8000

// Bugs.
#define UART_BUG_QUOT 0x1
#define UART_BUG_TXEN 0x2
#define UART_BUG_NOMSR 0x4
#define UART_BUG_THRE 0x8
#define UART_BUG_PARITY 0x10

// One row of the port-type table.
struct serial8250_config {
  const char *name;
  unsigned short fifo_size;
  unsigned short tx_loadsz;
  unsigned char fcr;
  unsigned char rxtrig_bytes[4];
  unsigned int flags;
};
extern const struct serial8250_config uart_config[PORT_MAX_8250 + 1];

struct uart_8250_port;

// Interrupt hooks of a port.
struct uart_8250_ops {
  int (*setup_irq)(struct uart_8250_port *up);
  void (*release_irq)(struct uart_8250_port *up);
};

struct uart_8250_em485 {
  struct timer_list start_tx_timer;
  struct timer_list stop_tx_timer;
  struct timer_list *active_timer;
};

struct uart_8250_port {
  struct uart_port port;
  struct timer_list timer;
  struct list_head list;
  u16 capabilities;
  u16 bugs;
  bool fifo_bug;
  unsigned int tx_loadsz;
  unsigned char acr;
  unsigned char fcr;
  unsigned char ier;
  unsigned char lcr;
  unsigned char mcr;
  unsigned char mcr_mask;
  unsigned char mcr_force;
  unsigned char cur_iotype;
  unsigned int rpm_tx_active;
  unsigned char canary;
  unsigned char lsr_saved_flags;
  unsigned char msr_saved_flags;
  void *dma;
  const struct uart_8250_ops *ops;
  int (*dl_read)(struct uart_8250_port *up);
  void (*dl_write)(struct uart_8250_port *up, int value);
  struct uart_8250_em485 *em485;
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up) {
  return reinterpret_cast<struct uart_8250_port *>(up);
}
static inline int serial_in(struct uart_8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
static inline void serial_out(struct uart_8250_port *up, int offset, int value) {
  up->port.serial_out(&up->port, offset, value);
}
static inline int serial_port_in(struct uart_port *up, int offset) { return up->serial_in(up, offset); }
static inline void serial_port_out(struct uart_port *up, int offset, int value) { up->serial_out(up, offset, value); }

// Port configuration and operation.
extern const struct uart_hw_ops serial8250_pops;
void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
unsigned int serial8250_do_get_mctrl(struct uart_port *port) VX_REQUIRES(port->lock);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
// The interrupt paths: port lock held.
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr) VX_REQUIRES(up->port.lock);
void serial8250_read_char(struct uart_8250_port *up, unsigned char lsr) VX_REQUIRES(up->port.lock);
void serial8250_tx_chars(struct uart_8250_port *up) VX_REQUIRES(up->port.lock);
unsigned int serial8250_modem_status(struct uart_8250_port *up) VX_REQUIRES(up->port.lock);
int serial8250_em485_init(struct uart_8250_port *p);
void serial8250_em485_destroy(struct uart_8250_port *p);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
// Reading and writing the "rx_trig_bytes" attribute: the text length (or count) or an errno.
int serial8250_rx_trig_show(struct uart_port *port, char *buf);
int serial8250_rx_trig_store(struct uart_port *port, const char *buf, size_t count);
// The operation slots of serial8250_pops that run a port (the serial core holds the port lock
// around get_mctrl, set_mctrl, start_tx and stop_tx).
unsigned int serial8250_tx_empty(struct uart_port *port);
void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl);
unsigned int serial8250_get_mctrl(struct uart_port *port) VX_REQUIRES(port->lock);
void serial8250_stop_tx(struct uart_port *port);
void serial8250_start_tx(struct uart_port *port) VX_REQUIRES(port->lock);
void serial8250_throttle(struct uart_port *port);
void serial8250_unthrottle(struct uart_port *port);
void serial8250_stop_rx(struct uart_port *port);
void serial8250_enable_ms(struct uart_port *port);
void serial8250_break_ctl(struct uart_port *port, int break_state);
int serial8250_startup(struct uart_port *port);
void serial8250_shutdown(struct uart_port *port);
void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios);
void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
// The interrupt handler of the Exar XR17 ports (their sleep and wake-up registers).
int exar_handle_irq(struct uart_port *port);

// The driver's core.
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
struct uart_8250_port *serial8250_get_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, unsigned short *capabilities));
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int early_serial_setup(struct uart_port *port);
int serial8250_probe(struct platform_device *dev);
int serial8250_remove(struct platform_device *dev);
// Finds the port's interrupt line by making the UART raise it (0 when none or several fired).
void serial8250_autoconfig_irq(struct uart_8250_port *up);
int univ8250_console_init();
int serial8250_init();
// Unregisters the driver and its ports: the counterpart of serial8250_init.
void serial8250_exit();
extern struct console univ8250_console;
// The driver record (serial lines ttyS0...).
extern struct uart_driver serial8250_reg;
extern unsigned int nr_uarts;

// The early console.
int setup_earlycon(char *buf);
int param_setup_earlycon(char *buf);
