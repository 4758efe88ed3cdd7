// tty ports: the hardware side of a line, with its flip buffers, open count, carrier waits and
// transmit page.
#pragma once

#include <vorex/mutex.h>
#include <vorex/spinlock.h>
#include <vorex/tty_flip.h>
#include <vorex/wait.h>

// Declares a tty port, the hardware side of one line, and the calls that open, close, hang up and
// reference-count it. The flip-buffer head is embedded in the port, so received bytes are queued
// inside the port itself. The driver fills in a table of hooks, and the generic port calls take
// the port plus the tty being served. A port is reference-counted through its kref field:
// tty_port_get adds a reference and tty_port_put is its counterpart.
struct tty_struct;
struct tty_driver;
struct file;
struct device;
struct attribute_group;
struct tty_port;

// Driver hooks, each handed the port; activate also gets the tty being opened.
struct tty_port_operations {
  int (*carrier_raised)(struct tty_port *port);
  void (*dtr_rts)(struct tty_port *port, int raise);
  void (*shutdown)(struct tty_port *port);
  int (*activate)(struct tty_port *port, struct tty_struct *tty);
  void (*destruct)(struct tty_port *port);
};

#define ASYNC_HUP_NOTIFY 0x1
// These are bit numbers in iflags, not masks: the helpers below test 1ul << n, so TTY_PORT_ACTIVE
// is the 0x4 bit.
#define TTY_PORT_INITIALIZED 0
#define TTY_PORT_ACTIVE 2

#define ASYNC_CLOSING_WAIT_NONE 65535
#define ASYNC_CLOSING_WAIT_INF 0

struct tty_port {
  // Embedded by value, so the flip buffers live and die with the port.
  struct tty_bufhead buf;
  struct tty_struct *tty;
  struct tty_struct *itty;
  const struct tty_port_operations *ops;
  spinlock_t lock;
  int blocked_open;
  int count;
  wait_queue_head_t open_wait;
  wait_queue_head_t delta_msr_wait;
  unsigned long flags;
  unsigned long iflags;
  unsigned char console : 1, low_latency : 1;
  struct mutex mutex;
  struct mutex buf_mutex;
  unsigned char *xmit_buf;
  unsigned int close_delay;
  unsigned int closing_wait;
  int drain_delay;
  // Atomic so that tty_port_get can raise it without taking the port's lock or mutex.
  atomic_t kref;
};

void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
// A null port comes back unchanged and no count is touched, so callers can pass a pointer that may
// be null.
static inline struct tty_port *tty_port_get(struct tty_port *port) {
  if (port) atomic_inc(&port->kref);
  return port;
}
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                             struct device *device, void *drvdata, const struct attribute_group **attr_grp);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_hangup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);

// Both helpers read iflags without a lock. For example, iflags of 0x5 reports the port as both
// initialized and active.
static inline bool tty_port_initialized(struct tty_port *port) { return port->iflags & (1ul << TTY_PORT_INITIALIZED); }
static inline bool tty_port_active(struct tty_port *port) { return port->iflags & (1ul << TTY_PORT_ACTIVE); }
