// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <asm/tlmd.h>
#include <vorex/console.h>
#include <vorex/init.h>
#include <vorex/string.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(drivers/tty, "sysrq_always_enabled", standin_sysrq_always_enabled);

VX_STANDIN(drivers/tty) int param_sysrq__sysrq_downtime_ms;
VX_STANDIN(drivers/tty) u16 param_sysrq__reset_seq[20];
static unsigned int param_sysrq__reset_seq_num;
static const struct param_array param_sysrq__reset_seq_arr = {20, sizeof(u16), &param_sysrq__reset_seq_num, &param_ops_ushort, param_sysrq__reset_seq};
VX_STANDIN(drivers/tty) unsigned int param_keyboard__brl_nbchords;
VX_STANDIN(drivers/tty) unsigned int param_keyboard__brl_timeout;
VX_STANDIN(drivers/tty) int param_vt__underline;
VX_STANDIN(drivers/tty) int param_vt__italic;
VX_STANDIN(drivers/tty) int param_vt__color;
VX_STANDIN(drivers/tty) unsigned char param_vt__default_blu[16];
static const struct param_array param_vt__default_blu_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_blu};
VX_STANDIN(drivers/tty) unsigned char param_vt__default_grn[16];
static const struct param_array param_vt__default_grn_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_grn};
VX_STANDIN(drivers/tty) unsigned char param_vt__default_red[16];
static const struct param_array param_vt__default_red_arr = {16, sizeof(unsigned char), nullptr, &param_ops_byte, param_vt__default_red};
VX_STANDIN(drivers/tty) int param_consoleblank;
VX_STANDIN(drivers/tty) int param_vt__cur_default;
VX_STANDIN(drivers/tty) int param_vt__global_cursor_default;
VX_STANDIN(drivers/tty) int param_vt__default_utf8;

VX_STANDIN_PARAM(drivers/tty, "sysrq.sysrq_downtime_ms", &param_ops_int, 0644, 0, &param_sysrq__sysrq_downtime_ms);
VX_STANDIN_PARAM(drivers/tty, "sysrq.reset_seq", &param_array_ops, 0644, 0, &param_sysrq__reset_seq_arr);
VX_STANDIN_PARAM(drivers/tty, "keyboard.brl_nbchords", &param_ops_uint, 0644, 0, &param_keyboard__brl_nbchords);
VX_STANDIN_PARAM(drivers/tty, "keyboard.brl_timeout", &param_ops_uint, 0644, 0, &param_keyboard__brl_timeout);
VX_STANDIN_PARAM(drivers/tty, "vt.underline", &param_ops_int, 0644, 0, &param_vt__underline);
VX_STANDIN_PARAM(drivers/tty, "vt.italic", &param_ops_int, 0644, 0, &param_vt__italic);
VX_STANDIN_PARAM(drivers/tty, "vt.color", &param_ops_int, 0644, 0, &param_vt__color);
VX_STANDIN_PARAM(drivers/tty, "vt.default_blu", &param_array_ops, 0644, 0, &param_vt__default_blu_arr);
VX_STANDIN_PARAM(drivers/tty, "vt.default_grn", &param_array_ops, 0644, 0, &param_vt__default_grn_arr);
VX_STANDIN_PARAM(drivers/tty, "vt.default_red", &param_array_ops, 0644, 0, &param_vt__default_red_arr);
VX_STANDIN_PARAM(drivers/tty, "consoleblank", &param_ops_int, 0444, 0, &param_consoleblank);
VX_STANDIN_PARAM(drivers/tty, "vt.cur_default", &param_ops_int, 0644, 0, &param_vt__cur_default);
VX_STANDIN_PARAM(drivers/tty, "vt.global_cursor_default", &param_ops_int, 0644, 0, &param_vt__global_cursor_default);
VX_STANDIN_PARAM(drivers/tty, "vt.default_utf8", &param_ops_int, 0644, 0, &param_vt__default_utf8);

// Console start-up: the line discipline is not built; the one console initcall is the 8250
// console's.
#include <vorex/serial_8250.h>
VX_STANDIN(drivers/tty) void console_init() {
  printk(KERN_DEBUG "STANDIN: console_init\n");
  univ8250_console_init();
}
// The virtual terminals' dummy driver.
VX_STANDIN(drivers/tty) void setup_dummy_console() {}
// No tty layer yet to tell about console changes.
VX_STANDIN(drivers/tty) void console_sysfs_notify() {}

// Job control is not built yet: every caller counts as being in the line's foreground and no
// line is anybody's controlling terminal.
#include <vorex/tty.h>
VX_STANDIN(drivers/tty) int tty_check_change(struct tty_struct *) { return 0; }

// The driver registry, ports and device nodes are not built yet: a terminal driver gets its line
// arrays and registers without device nodes; a port gets its locks, wait queues and flip buffers.
#include <vorex/err.h>
#include <vorex/slab.h>
#include <vorex/tty.h>

VX_STANDIN(drivers/tty) struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
                                                              unsigned long flags) {
  auto *d = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
  if (!d) return ERR_PTR(-ENOMEM);
  d->magic = TTY_DRIVER_MAGIC;
  atomic_set(&d->kref, 1);
  d->num = lines;
  d->owner = owner;
  d->flags = flags;
  d->ttys = static_cast<struct tty_struct **>(kcalloc(lines, sizeof(*d->ttys), GFP_KERNEL));
  d->ports = static_cast<struct tty_port **>(kcalloc(lines, sizeof(*d->ports), GFP_KERNEL));
  d->termios = static_cast<struct ktermios **>(kcalloc(lines, sizeof(*d->termios), GFP_KERNEL));
  if (!d->ttys || !d->ports || !d->termios) {
    kfree(d->ttys);
    kfree(d->ports);
    kfree(d->termios);
    kfree(d);
    return ERR_PTR(-ENOMEM);
  }
  return d;
}
VX_STANDIN(drivers/tty) void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) {
  driver->ops = op;
}
VX_STANDIN(drivers/tty) int tty_register_driver(struct tty_driver *driver) {
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;
}
VX_STANDIN(drivers/tty) int tty_unregister_driver(struct tty_driver *driver) {
  driver->flags &= ~TTY_DRIVER_INSTALLED;
  return 0;
}
#include <vorex/device.h>
static struct device standin_tty_device;
VX_STANDIN(drivers/tty) struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index,
                                                                struct device *, void *drvdata, const void *) {
  if (index >= driver->num) return ERR_PTR(-EINVAL);
  if (drvdata) driver->ports[index] = static_cast<struct tty_port *>(drvdata);
  return &standin_tty_device;
}
VX_STANDIN(drivers/tty) void tty_unregister_device(struct tty_driver *, unsigned) {}
VX_STANDIN(drivers/tty) void tty_port_init(struct tty_port *port) {
  memset(port, 0, sizeof(*port));
  tty_buffer_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  mutex_init(&port->mutex);
  mutex_init(&port->buf_mutex);
  spin_lock_init(&port->lock);
  port->close_delay = 500;     // half a second, in jiffies
  port->closing_wait = 30000;  // thirty seconds
  atomic_set(&port->kref, 1);
}
VX_STANDIN(drivers/tty) void tty_port_destroy(struct tty_port *port) { tty_buffer_free_all(port); }
VX_STANDIN(drivers/tty) struct tty_struct *tty_port_tty_get(struct tty_port *port) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  struct tty_struct *tty = tty_kref_get(port->tty);
  spin_unlock_irqrestore(&port->lock, flags);
  return tty;
}
VX_STANDIN(drivers/tty) void tty_port_tty_wakeup(struct tty_port *port) {
  struct tty_struct *tty = tty_port_tty_get(port);
  if (tty) {
    tty_wakeup(tty);
    tty_kref_put(tty);
  }
}
// No sessions to signal yet: a hangup only logs.
VX_STANDIN(drivers/tty) void tty_hangup(struct tty_struct *tty) { printk(KERN_DEBUG "STANDIN: tty_hangup %s\n", tty_name(tty)); }
VX_STANDIN(drivers/tty) void tty_vhangup(struct tty_struct *tty) { printk(KERN_DEBUG "STANDIN: tty_vhangup %s\n", tty_name(tty)); }

// SysRq actions are not built: a key handed over is logged and remembered for tests.
#include <vorex/sysrq.h>
VX_STANDIN(drivers/tty) int standin_sysrq_last_key = -1;
VX_STANDIN(drivers/tty) void handle_sysrq(int key) {
  standin_sysrq_last_key = key;
  printk(KERN_DEBUG "STANDIN: handle_sysrq %d\n", key);
}
// No sessions yet, so a secure-attention request has nobody to kill.
VX_STANDIN(drivers/tty) void do_SAK(struct tty_struct *tty) { printk(KERN_DEBUG "STANDIN: do_SAK %s\n", tty_name(tty)); }
