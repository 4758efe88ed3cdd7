// tty ports: the hardware side of a line. A port outlives the opens of its line: it counts
// them, brings the hardware up on the first open and down on the last close, makes blocking
// opens wait for carrier, and keeps the optional transmit page.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/tty.h>

namespace {

// Tests the bits of the control-flag mask against the line's settings; with a multi-bit mask such
// as CBAUD the result is true when any of them is set, so it is false only at speed code 0.
bool tty_cflag(struct tty_struct *tty, tcflag_t bit) { return tty->termios.c_cflag & bit; }

// `bit` is a bit number, not a mask. The atomic or/and changes only that bit, so INITIALIZED and
// ACTIVE can be updated from different paths without losing each other's change.
void port_set_iflag(struct tty_port *port, int bit, bool on) {
  if (on)
    __atomic_fetch_or(&port->iflags, 1ul << bit, __ATOMIC_SEQ_CST);
  else
    __atomic_fetch_and(&port->iflags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}

// Reached from tty_port_put when the last reference goes. The transmit page and the line buffers
// are released before the port itself; a driver with a destruct hook then takes over freeing the
// port, otherwise it is returned with kfree.
void tty_port_destructor(struct tty_port *port) {
  // A port still bound to a line would leave the line pointing at freed memory.
  if (WARN_ON(port->itty)) return;
  if (port->xmit_buf) free_page((unsigned long)port->xmit_buf);
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct)
    port->ops->destruct(port);
  else
    kfree(port);
}

}  // namespace

// Must run before any other call on the port. The memset leaves count, flags, ops, tty and
// xmit_buf at zero or null, and the single reference it sets belongs to the caller and is dropped
// with tty_port_put.
void tty_port_init(struct tty_port *port) {
  memset(port, 0, sizeof(*port));
  tty_buffer_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  mutex_init(&port->mutex);
  mutex_init(&port->buf_mutex);
  spin_lock_init(&port->lock);
  // Both delays are in jiffies: half a second and thirty seconds, e.g. 125 and 7500 at HZ=250.
  port->close_delay = (50 * HZ) / 100;
  port->closing_wait = (3000 * HZ) / 100;
  atomic_set(&port->kref, 1);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index) {
  // An index at or past the driver's line count only warns, and the table is left unchanged.
  if (WARN_ON(index >= driver->num)) return;
  driver->ports[index] = port;
}

// The port is entered in the driver's table before the device is registered; the result is
// whatever tty_register_device returns.
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device) {
  tty_port_link_device(port, driver, index);
  return tty_register_device(driver, index, device);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                             struct device *device, void *drvdata, const struct attribute_group **attr_grp) {
  tty_port_link_device(port, driver, index);
  return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

// Allocating twice keeps the first page. buf_mutex orders this against tty_port_free_xmit_buf. The
// result is 0 when a page is held afterwards and -ENOMEM otherwise.
int tty_port_alloc_xmit_buf(struct tty_port *port) {
  mutex_lock(&port->buf_mutex);
  if (!port->xmit_buf) port->xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
  int ret = port->xmit_buf ? 0 : -ENOMEM;
  mutex_unlock(&port->buf_mutex);
  return ret;
}

void tty_port_free_xmit_buf(struct tty_port *port) {
  mutex_lock(&port->buf_mutex);
  // With no page held nothing happens. The pointer is reset, so a later alloc gets a fresh zeroed
  // page.
  if (port->xmit_buf) {
    free_page((unsigned long)port->xmit_buf);
    port->xmit_buf = nullptr;
  }
  mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port) {
  // Pending buffer work is cancelled before the buffers are freed, so that work cannot run on
  // freed buffers.
  tty_buffer_cancel_work(port);
  tty_buffer_free_all(port);
}

void tty_port_put(struct tty_port *port) {
  // A null port is ignored.
  if (port && atomic_dec_and_test(&port->kref)) tty_port_destructor(port);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port) {
  unsigned long flags;
  // The reference is taken under port->lock, so tty_port_tty_set cannot drop the line between the
  // read and the get. The caller owns the result, which may be null.
  spin_lock_irqsave(&port->lock, flags);
  struct tty_struct *tty = tty_kref_get(port->tty);
  spin_unlock_irqrestore(&port->lock, flags);
  return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // Passing null, as tty_port_close does, only drops the reference that was held.
  tty_kref_put(port->tty);
  port->tty = tty_kref_get(tty);
  spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty) {
  mutex_lock(&port->mutex);
  // Clearing INITIALIZED under port->mutex lets the hardware go down only once per bring-up, so a
  // hangup after a close skips it. Console ports are never taken down here.
  if (!port->console && tty_port_initialized(port)) {
    port_set_iflag(port, TTY_PORT_INITIALIZED, false);
    // DTR and RTS are lowered only when a line is given and its settings carry HUPCL.
    if (tty && tty_cflag(tty, HUPCL)) tty_port_lower_dtr_rts(port);
    if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
  }
  mutex_unlock(&port->mutex);
}

void tty_port_hangup(struct tty_port *port) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // Resetting the count discards every counted open; block_til_ready checks for a hangup before it
  // counts its own open again.
  port->count = 0;
  struct tty_struct *tty = port->tty;
  // block_til_ready returns at once for a line carrying this flag.
  if (tty) tty_set_flag(tty, TTY_IO_ERROR);
  port->tty = nullptr;
  spin_unlock_irqrestore(&port->lock, flags);
  port_set_iflag(port, TTY_PORT_ACTIVE, false);
  // The line detached above is passed so its HUPCL setting is still seen; its reference is dropped
  // only after shutdown.
  tty_port_shutdown(port, tty);
  tty_kref_put(tty);
  // Waiters in block_til_ready wake up, see the hangup or the cleared INITIALIZED and leave.
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal) {
  struct tty_struct *tty = tty_port_tty_get(port);
  // With check_clocal set, a line in CLOCAL mode is not hung up.
  if (tty && (!check_clocal || !tty_cflag(tty, CLOCAL))) tty_hangup(tty);
  tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port) {
  struct tty_struct *tty = tty_port_tty_get(port);
  if (tty) {
    tty_wakeup(tty);
    tty_kref_put(tty);
  }
}

int tty_port_carrier_raised(struct tty_port *port) {
  // A port without the hook counts as always having carrier, so blocking opens do not wait on it.
  if (!port->ops || !port->ops->carrier_raised) return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port) {
  // The second argument is 1 to raise and 0 to lower; a port without the hook is left alone.
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp) {
  // Returns 0 when the open may go on, or -EAGAIN or -ERESTARTSYS when it must fail.
  if (tty_test_flag(tty, TTY_IO_ERROR)) {
    port_set_iflag(port, TTY_PORT_ACTIVE, true);
    return 0;
  }
  if (filp->f_flags & O_NONBLOCK) {
    // A nonblocking open never waits; DTR and RTS are raised only when a nonzero speed is set.
    if (tty_cflag(tty, CBAUD)) tty_port_raise_dtr_rts(port);
    port_set_iflag(port, TTY_PORT_ACTIVE, true);
    return 0;
  }
  // CLOCAL is read once, so a settings change during the wait is not seen by this open.
  bool do_clocal = tty_cflag(tty, CLOCAL);

  // While it waits the open is not counted, so that a close or hangup in between sees only the
  // opens that completed; it is counted again below unless a hangup reset the count.
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  port->count--;
  port->blocked_open++;
  spin_unlock_irqrestore(&port->lock, flags);

  int retval = 0;
  DEFINE_WAIT(wait);
  for (;;) {
    if (tty_cflag(tty, CBAUD) && tty_port_initialized(port)) tty_port_raise_dtr_rts(port);
    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    // ASYNC_HUP_NOTIFY makes a hangup report -EAGAIN instead of a restartable error.
    if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
      retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
      break;
    }
    if (do_clocal || tty_port_carrier_raised(port)) break;
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    // The line lock is released while sleeping so a close or hangup, which take it, can go ahead.
    tty_unlock(tty);
    schedule();
    tty_lock(tty);
  }
  finish_wait(&port->open_wait, &wait);

  spin_lock_irqsave(&port->lock, flags);
  // After a hangup the count was already set to 0, and counting this open would leave a count with
  // no matching close.
  if (!tty_hung_up_p(filp)) port->count++;
  port->blocked_open--;
  spin_unlock_irqrestore(&port->lock, flags);
  if (retval == 0) port_set_iflag(port, TTY_PORT_ACTIVE, true);
  return retval;
}

namespace {

// The wait is proportional to drain_delay divided by the speed: HZ=100, drain_delay 1152 and
// 115200 bps give 100*10*1152/115200 = 10 jiffies, which is also the HZ/10 minimum. At 1200 bps or
// below it is a flat 2 seconds, and a signal ends it early.
void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty) {
  unsigned int bps = tty_get_baud_rate(tty);
  long timeout;
  if (bps > 1200) {
    timeout = (HZ * 10 * port->drain_delay) / bps;
    timeout = max_t(long, timeout, HZ / 10);
  } else {
    timeout = 2 * HZ;
  }
  schedule_timeout_interruptible(timeout);
}

}  // namespace

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp) {
  // Returns 1 only for the last close, whose caller must take the hardware down. A hung-up file
  // returns 0 because the hangup already cleared the count and shut the port.
  if (tty_hung_up_p(filp)) return 0;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // When the line has one open left, the port count is forced to 1 so that this close becomes the
  // last.
  if (tty->count == 1 && port->count != 1) {
    printk(KERN_WARNING "%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
           "tty_port_close_start", port->count);
    port->count = 1;
  }
  // A count that would go negative is clamped to 0 and treated as the last close.
  if (--port->count < 0) {
    printk(KERN_WARNING "%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
           "tty_port_close_start", port->count);
    port->count = 0;
  }
  if (port->count) {
    spin_unlock_irqrestore(&port->lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&port->lock, flags);

  tty->closing = 1;
  if (tty_port_initialized(port)) {
    // Output held back by flow control would never drain: drop it.
    spin_guard_irqsave flow(&tty->flow_lock);
    bool flow_stopped = tty->flow_stopped;
    flow.unlock();
    if (flow_stopped) tty_driver_flush_buffer(tty);
    // closing_wait bounds, in jiffies, how long to wait for queued output to be sent.
    if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) tty_wait_until_sent(tty, port->closing_wait);
    if (port->drain_delay) tty_port_drain_delay(port, tty);
  }
  tty_ldisc_flush(tty);
  return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty) {
  tty_ldisc_flush(tty);
  tty->closing = 0;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // Opens waiting in block_til_ready are woken after close_delay so they retry against hardware
  // that has gone down and will come up again.
  if (port->blocked_open) {
    // The spinlock is dropped because msleep_interruptible sleeps.
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
    spin_lock_irqsave(&port->lock, flags);
    wake_up_interruptible(&port->open_wait);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  port_set_iflag(port, TTY_PORT_ACTIVE, false);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp) {
  // Order matters: the hardware goes down, the line is marked for I/O error, blocked openers are
  // woken, and only then does the port drop its line reference.
  if (tty_port_close_start(port, tty, filp) == 0) return;
  tty_port_shutdown(port, tty);
  tty_set_flag(tty, TTY_IO_ERROR);
  tty_port_close_end(port, tty);
  tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty) {
  // The port is set before the standard install so the line is tied to its port from then on.
  tty->port = port;
  return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp) {
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  // The open is counted before bring-up and before any wait; block_til_ready uncounts it while it
  // sleeps.
  ++port->count;
  spin_unlock_irqrestore(&port->lock, flags);
  tty_port_tty_set(port, tty);

  // Bring-up happens once per set of opens; a failure leaves the count for the close that
  // follows the failed open to undo.
  mutex_lock(&port->mutex);
  if (!tty_port_initialized(port)) {
    tty_clear_flag(tty, TTY_IO_ERROR);
    if (port->ops && port->ops->activate) {
      int retval = port->ops->activate(port, tty);
      if (retval) {
        mutex_unlock(&port->mutex);
        return retval;
      }
    }
    // INITIALIZED is set only after activate succeeded, so a failed bring-up is tried again by the
    // next open.
    port_set_iflag(port, TTY_PORT_INITIALIZED, true);
  }
  mutex_unlock(&port->mutex);
  return tty_port_block_til_ready(port, tty, filp);
}
