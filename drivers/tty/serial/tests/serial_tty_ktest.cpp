// Serial lines opened through the tty core as user space would open their nodes: ttyS1 with a
// recording discipline, the transmit ring, UART 1's loop-back carrying written bytes back to the
// receiver, modem lines, draining and the last close; ttyS3 (no UART) opens but stays in error;
// the drain wait's timing, the close delay and the console line's settings.
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <vorex/completion.h>
#include <vorex/delay.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/printk.h>
#include <vorex/ktest.h>
#include <vorex/root_dev.h>
#include <vorex/serial_8250.h>
#include <vorex/sched.h>
#include <vorex/serial_reg.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/tty.h>
#include <vorex/tty_ldisc.h>
#include <vorex/tty_termios.h>

#include "../serial_lines.h"
#include "port_state.h"
#include "serial_files.h"
#include "wait_until.h"

using namespace serial_test;

namespace {

constexpr unsigned kTIOCSETD = 0x7401;
constexpr int kRecDisc = 22;
constexpr tcflag_t kB9600 = 0x0D;

// What the line handed its discipline.
struct recorder {
  unsigned char got[64];
  char flags[64];
  int ngot;
} rec;

void rec_receive(struct tty_struct *, const unsigned char *cp, const char *fp, int count) {
  for (int i = 0; i < count && rec.ngot < 64; i++, rec.ngot++) {
    rec.got[rec.ngot] = cp[i];
    rec.flags[rec.ngot] = fp ? fp[i] : 0;
  }
}
// Room for whatever arrives.
int rec_open(struct tty_struct *tty) {
  tty->receive_room = 4096;
  return 0;
}
// Writes go straight to the driver.
long rec_write(struct tty_struct *tty, struct file *, const unsigned char *buf, size_t nr) {
  return tty->ops->write(tty, buf, int(nr));
}
struct tty_ldisc_ops rec_ops = [] {
  struct tty_ldisc_ops o = {};
  o.magic = TTY_LDISC_MAGIC;
  o.name = "srec";
  o.open = rec_open;
  o.write = rec_write;
  o.receive_buf = rec_receive;
  return o;
}();

}  // namespace

KTEST_LATE(serial_tty, ttys1_writes_and_receives) {
  struct uart_8250_port *up = serial8250_get_port(1);
  struct uart_port *port = &up->port;
  KASSERT_EQ(0, tty_register_ldisc(kRecDisc, &rec_ops));
  rec = {};
  tfile t;
  KASSERT_EQ(0, topen(t, 1));
  struct tty_struct *tty = ttyof(t);
  struct uart_state *state = port->state;
  KEXPECT_TRUE(tty->driver_data == state);
  KEXPECT_TRUE(tty_port_initialized(&state->port));
  KEXPECT_TRUE(!tty_test_flag(tty, TTY_IO_ERROR));
  KEXPECT_TRUE(state->xmit.buf != nullptr);
  KEXPECT_EQ(UART_PM_STATE_ON, state->pm_state);
  KEXPECT_EQ(0x05, serial_port_in(port, UART_IER) & 0x0f);
  int disc = kRecDisc;
  KASSERT_EQ(0, (int)t.file.f_op->unlocked_ioctl(&t.file, kTIOCSETD, (unsigned long)&disc));

  // The host end holds CTS, DSR and CD up.
  int lines = tty->ops->tiocmget(tty);
  KEXPECT_EQ(TIOCM_CTS | TIOCM_DSR | TIOCM_CAR, lines & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR));

  // A stopped line queues at most 4095 bytes and sends nothing until started.
  auto *buf = static_cast<unsigned char *>(kmalloc(5000, GFP_KERNEL));
  KASSERT_TRUE(buf);
  for (int i = 0; i < 5000; i++) buf[i] = (unsigned char)('a' + i % 26);
  KEXPECT_EQ(4095, tty->ops->write_room(tty));
  unsigned int tx0 = port_icount(port).tx;
  set_tty_stopped(tty, true);
  KEXPECT_EQ(4095, tty->ops->write(tty, buf, 5000));
  KEXPECT_EQ(0, tty->ops->write_room(tty));
  KEXPECT_EQ(4095, tty->ops->chars_in_buffer(tty));
  KEXPECT_EQ(0, tty->ops->put_char(tty, 'x'));
  KEXPECT_EQ(0, tty->ops->write(tty, buf, 1));
  KEXPECT_EQ(tx0, port_icount(port).tx);
  set_tty_stopped(tty, false);
  tty->ops->start(tty);
  for (int i = 0; i < 300 && tty->ops->chars_in_buffer(tty); i++) msleep(10);
  KEXPECT_EQ(0, tty->ops->chars_in_buffer(tty));
  KEXPECT_EQ(tx0 + 4095, port_icount(port).tx);
  tty->ops->wait_until_sent(tty, 0);
  KEXPECT_TRUE(port->ops->tx_empty(port) != 0);

  // In loop-back what the line sends comes back in through its receiver and reaches the
  // discipline (five bytes stay under the FIFO trigger: the character time-out delivers them).
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, TIOCM_LOOP, 0));
  KEXPECT_TRUE(serial_port_in(port, UART_MCR) & UART_MCR_LOOP);
  unsigned int rx0 = port_icount(port).rx;
  KEXPECT_EQ(5, t.file.f_op->write(&t.file, "hello", 5, &t.file.f_pos));
  // The flip buffer hands the bytes over from its work item on the unbound workqueue.
  for (int i = 0; i < 200 && rec.ngot < 5; i++) msleep(10);
  KEXPECT_EQ(5, rec.ngot);
  KEXPECT_TRUE(!memcmp(rec.got, "hello", 5));
  KEXPECT_EQ(0, rec.flags[0] | rec.flags[4]);
  KEXPECT_EQ(rx0 + 5, port_icount(port).rx);
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, 0, TIOCM_LOOP));

  // Rate B0 drops DTR and RTS; leaving B0 raises DTR, and RTS too unless hardware flow control
  // is on and the line is throttled.
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, TIOCM_DTR | TIOCM_RTS, 0));
  struct ktermios old = tty->termios;
  tty->termios.c_cflag &= ~CBAUD;
  tty->ops->set_termios(tty, &old);
  KEXPECT_EQ(0u, port_mctrl(port) & (TIOCM_DTR | TIOCM_RTS));
  old = tty->termios;
  tty->termios.c_cflag |= kB9600 | CRTSCTS;
  tty_set_flag(tty, TTY_THROTTLED);
  tty->ops->set_termios(tty, &old);
  KEXPECT_EQ((unsigned int)TIOCM_DTR, port_mctrl(port) & (TIOCM_DTR | TIOCM_RTS));
  KEXPECT_TRUE(port->status & UPSTAT_CTS_ENABLE);
  KEXPECT_EQ(0, port_hw_stopped(port));  // the host end holds CTS up
  // Unthrottling with hardware flow control raises RTS again.
  tty_clear_flag(tty, TTY_THROTTLED);
  tty->ops->unthrottle(tty);
  KEXPECT_EQ((unsigned int)(TIOCM_DTR | TIOCM_RTS), port_mctrl(port) & (TIOCM_DTR | TIOCM_RTS));
  tty->ops->throttle(tty);
  KEXPECT_EQ((unsigned int)TIOCM_DTR, port_mctrl(port) & (TIOCM_DTR | TIOCM_RTS));
  old = tty->termios;
  tty->termios.c_cflag &= ~CRTSCTS;
  tty->ops->set_termios(tty, &old);
  KEXPECT_TRUE(!(port->status & UPSTAT_CTS_ENABLE));

  struct serial_icounter_struct ic = {};
  KEXPECT_EQ(0, tty->ops->get_icount(tty, &ic));
  KEXPECT_EQ((int)port_icount(port).tx, ic.tx);
  KEXPECT_EQ((int)port_icount(port).rx, ic.rx);

  kfree(buf);
  tclose(t);
  // The last close of a line that is not the console's shuts the port down and powers it off.
  KEXPECT_TRUE(!tty_port_initialized(&state->port));
  KEXPECT_TRUE(state->xmit.buf == nullptr);
  KEXPECT_EQ(UART_PM_STATE_OFF, state->pm_state);
  KEXPECT_EQ(0, serial_port_in(port, UART_IER) & 0x0f);
  KEXPECT_EQ(0, tty_unregister_ldisc(kRecDisc));
}

KTEST_LATE(serial_tty, line_without_uart_opens_in_error) {
  tfile t;
  int ret = topen(t, 3);
  KASSERT_EQ(0, ret);
  struct tty_struct *tty = ttyof(t);
  KEXPECT_TRUE(tty_test_flag(tty, TTY_IO_ERROR));
  KEXPECT_TRUE(!tty_port_initialized(tty->port));
  KEXPECT_EQ(-EIO, tty->ops->tiocmget(tty));
  KEXPECT_EQ(-EIO, tty->ops->tiocmset(tty, TIOCM_DTR, 0));
  KEXPECT_EQ(0, tty->ops->write(tty, reinterpret_cast<const unsigned char *>("x"), 1));
  tclose(t);
}

namespace {

// A port whose transmitter drains after a set number of looks (never when negative).
struct slow_port {
  struct uart_state state;
  struct uart_port port;
  struct uart_hw_ops ops;
  int looks;
  int empty_after;
};
slow_port slow;

unsigned int slow_tx_empty(struct uart_port *) {
  ++slow.looks;
  return slow.empty_after >= 0 && slow.looks > slow.empty_after ? TIOCSER_TEMT : 0;
}

// Waits on the slow port with the caller's timeout: the jiffies it took.
long timed_wait(struct tty_struct *tty, int timeout, int empty_after) {
  slow.looks = 0;
  slow.empty_after = empty_after;
  unsigned long start = jiffies;
  uart_ops.wait_until_sent(tty, timeout);
  return long(jiffies - start);
}

}  // namespace

// Waiting until sent looks at the transmitter every fifth of a character's share of the port's
// time-out and gives up after twice that time-out (or the caller's, when shorter).
KTEST_LATE(serial_tty, wait_until_sent_timing) {
  memset(&slow, 0, sizeof(slow));
  slow.ops.tx_empty = slow_tx_empty;
  slow.port.ops = &slow.ops;
  slow.port.type = PORT_16550A;
  slow.port.fifosize = 16;
  slow.port.timeout = 36;  // 9600 bit/s, 8N1, 16 bytes: 16 jiffies of drain plus 20 of slack
  slow.port.state = &slow.state;
  slow.state.uart_port = &slow.port;
  atomic_set(&slow.state.refcount, 1);
  init_waitqueue_head(&slow.state.remove_wait);
  static struct tty_struct tty;
  tty.driver_data = &slow.state;

  // Never drains: a look after each sleep of a jiffy (a millisecond sleep lasts 2 to 3 jiffies
  // on the timer wheel), for 72 jiffies.
  long took = timed_wait(&tty, 0, -1);
  KEXPECT_TRUE(took >= 72 && took <= 80);
  KEXPECT_TRUE(slow.looks >= 18 && slow.looks <= 74);
  // A caller's timeout beyond twice the port's counts as twice the port's.
  took = timed_wait(&tty, 500, -1);
  KEXPECT_TRUE(took >= 72 && took <= 80);
  // A shorter one is kept.
  took = timed_wait(&tty, 10, -1);
  KEXPECT_TRUE(took >= 10 && took <= 14);
  // Drained at the sixth look: five sleeps.
  took = timed_wait(&tty, 0, 5);
  KEXPECT_EQ(6, slow.looks);
  KEXPECT_TRUE(took >= 5 && took <= 20);
  // A time-out of 154 with a 4-byte FIFO: a look every (134 / 4) / 5 = 6 jiffies.
  slow.port.timeout = 154;
  slow.port.fifosize = 4;
  took = timed_wait(&tty, 0, 2);
  KEXPECT_EQ(3, slow.looks);
  KEXPECT_TRUE(took >= 12 && took <= 22);
  // Nothing to wait for on a port of unknown type or without a FIFO size.
  slow.port.type = PORT_UNKNOWN;
  took = timed_wait(&tty, 0, -1);
  KEXPECT_EQ(0, slow.looks);
  slow.port.type = PORT_16550A;
  slow.port.fifosize = 0;
  took = timed_wait(&tty, 0, -1);
  KEXPECT_EQ(0, slow.looks);
  KEXPECT_EQ(1, atomic_read(&slow.state.refcount));
}

namespace {

// The case's own file on ttyS1 and the one a helper thread opens, blocking, beside it.
struct blocked_opener {
  tfile t;
  bool t_open;
  tfile helper;
  int pending_at_start;  // the helper's pending-signal flag when it started
  int result;            // of the helper's open
  unsigned long done_at;
  struct completion done;
  bool helper_running;   // started and its open not yet collected
};
blocked_opener bo;

int blocked_opener_helper(void *) {
  bo.pending_at_start = signal_pending(current);
  bo.result = topen(bo.helper, 1, O_RDWR);
  bo.done_at = jiffies;
  complete(&bo.done);
  ktest_park();
}

// The line's usual settings before a last close: carrier ignored, no loop-back.
void usual_line_settings(tfile &f) {
  struct tty_struct *tty = ttyof(f);
  struct ktermios old = tty->termios;
  tty->termios.c_cflag |= CLOCAL;
  tty->ops->set_termios(tty, &old);
  tty->ops->tiocmset(tty, 0, TIOCM_LOOP);
}

// Leaves ttyS1 closed, with its usual settings, however the case ended: a file left open here
// would stay on the line's list of files after the case is gone, and the line's saved settings
// (carrier not ignored) would reach its next open.
void close_blocked_opener_files(struct ktest_ctx *ctx, struct uart_state *state, unsigned int close_delay) {
  state->port.close_delay = close_delay;
  if (bo.t_open) {
    usual_line_settings(bo.t);
    tclose(bo.t);  // wakes a helper still waiting: it opens again, ignoring carrier now
    bo.t_open = false;
  }
  if (bo.helper_running) {
    // Its file is in `bo`, which outlives the case: a helper that never returns costs nothing more.
    KASSERT_TRUE(wait_for_completion_timeout(&bo.done, 2000) > 0);
    bo.helper_running = false;
  }
  if (bo.result == 0) {
    usual_line_settings(bo.helper);
    tclose(bo.helper);
    bo.result = -1;
  }
  // A restart request that no fork cleared (the helper was never started).
  spin_lock_irq(&current->sighand->siglock);
  recalc_sigpending();
  spin_unlock_irq(&current->sighand->siglock);
}

// The body of the case below; whatever it leaves open is closed by its caller.
void close_delay_run(struct ktest_ctx *ctx, struct uart_state *state) {
  KASSERT_EQ(0, topen(bo.t, 1));
  bo.t_open = true;
  struct tty_struct *tty = ttyof(bo.t);
  // Loop-back with OUT2 low drops carrier; then the line stops ignoring it.
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, TIOCM_LOOP, TIOCM_OUT2));
  KEXPECT_EQ(0, tty->ops->tiocmget(tty) & TIOCM_CAR);
  struct ktermios saved = tty->termios;
  tty->termios.c_cflag &= ~CLOCAL;
  tty->ops->set_termios(tty, &saved);
  state->port.close_delay = 100;

  // The case's thread carries a restart request from an earlier call (the pending-signal flag
  // with nothing queued), as a sysfs write that met the device hotplug lock taken leaves it in a
  // kernel thread. The helper it starts owes it nothing and must still wait for carrier.
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  KASSERT_TRUE(kernel_thread(blocked_opener_helper, nullptr, 0) > 0);
  bo.helper_running = true;
  KWAIT_WITHIN(2000, state->port.blocked_open != 0 || completion_done(&bo.done));
  KEXPECT_EQ(0, bo.pending_at_start);
  KASSERT_EQ(1, state->port.blocked_open);
  KEXPECT_EQ(0u, wait_for_completion_timeout(&bo.done, 20));

  unsigned long start = jiffies;
  tclose(bo.t);
  bo.t_open = false;
  long closing = long(jiffies - start);
  KEXPECT_TRUE(closing >= 100 && closing < 150);
  KEXPECT_EQ(UART_PM_STATE_ON, state->pm_state);
  KASSERT_TRUE(wait_for_completion_timeout(&bo.done, 2000) > 0);
  bo.helper_running = false;
  KEXPECT_TRUE(long(bo.done_at - start) >= 100);
  KEXPECT_EQ(0, bo.result);
  KEXPECT_EQ(1, state->port.count);
  KEXPECT_EQ(0, state->port.blocked_open);
  KEXPECT_TRUE(tty_port_initialized(&state->port));
}

}  // namespace

// The last close with an open waiting for carrier sleeps the close delay, with the port still
// powered, before it wakes the waiter; the waiter's open finds the line shut down and starts over
// on the fresh line (loop-back with OUT2 raised again at start-up: carrier).
KTEST_LATE(serial_tty, close_delay_with_blocked_opener) {
  struct uart_state *state = serial8250_get_port(1)->port.state;
  unsigned int old_delay = state->port.close_delay;
  memset(&bo, 0, sizeof(bo));
  bo.result = -1;
  init_completion(&bo.done);
  close_delay_run(ctx, state);
  close_blocked_opener_files(ctx, state, old_delay);
  KEXPECT_EQ(0, state->port.count);
  KEXPECT_TRUE(!tty_port_initialized(&state->port));
  KEXPECT_EQ(UART_PM_STATE_OFF, state->pm_state);
}

// The console's line opens with the settings the console runs at, and hands them back when the
// last user closes it.
KTEST_LATE(serial_tty, console_line_keeps_its_settings) {
  KEXPECT_EQ(0x1CB2, univ8250_console.cflag);  // B115200 | CS8 | CREAD | HUPCL | CLOCAL
  tfile t;
  KASSERT_EQ(0, topen(t, 0));
  struct tty_struct *tty = ttyof(t);
  KEXPECT_EQ(0x1CB2u, tty->termios.c_cflag);
  KEXPECT_EQ(0, univ8250_console.cflag);
  KEXPECT_EQ(0x13, (int)serial8250_get_port(0)->lcr);
  KEXPECT_TRUE(univ8250_console.flags & CON_ENABLED);
  tclose(t);
  KEXPECT_EQ(0x1CB2, univ8250_console.cflag);
  // The console's port stays powered.
  KEXPECT_EQ(UART_PM_STATE_ON, serial8250_get_port(0)->port.state->pm_state);
}

// The SysRq stand-in's record of the last key it was handed.
extern int standin_sysrq_last_key;

// Breaks from the host on the console's line (a boot of its own, whose input script waits for
// "serial-break: ready", then sends a break, "h", two breaks and "z"): the first break opens the
// SysRq window and the next character goes to SysRq, neither reaching the discipline; a second
// break inside a window is data, a 0 byte with the break flag; after it characters flow as usual.
KTEST_ALONE(serial_break, host_breaks_on_console_line) {
  struct uart_port *port = &serial8250_get_port(0)->port;
  KASSERT_EQ(0, tty_register_ldisc(kRecDisc, &rec_ops));
  rec = {};
  tfile t;
  KASSERT_EQ(0, topen(t, 0));
  struct tty_struct *tty = ttyof(t);
  int disc = kRecDisc;
  KASSERT_EQ(0, (int)tioctl(t, kTIOCSETD, &disc));
  // Breaks are reported to the discipline only when it asks for them.
  struct ktermios old = tty->termios;
  tty->termios.c_iflag |= BRKINT;
  tty->ops->set_termios(tty, &old);
  unsigned int brk0 = port_icount(port).brk;
  standin_sysrq_last_key = -1;
  printk(KERN_INFO "serial-break: ready\n");

  // There are no workqueues yet: the flip buffer's hand-over is run here as the worker would.
  for (int i = 0; i < 500 && rec.ngot < 2; i++) {
    msleep(10);
    port->state->port.buf.work.func(&port->state->port.buf.work);
  }
  KEXPECT_EQ('h', standin_sysrq_last_key);
  KEXPECT_EQ(3u, port_icount(port).brk - brk0);
  KEXPECT_EQ(2, rec.ngot);
  KEXPECT_EQ(0, (int)rec.got[0]);
  KEXPECT_EQ(TTY_BREAK, (int)rec.flags[0]);
  KEXPECT_EQ('z', (int)rec.got[1]);
  KEXPECT_EQ(TTY_NORMAL, (int)rec.flags[1]);
  KEXPECT_EQ(0ul, port->sysrq);

  struct ktermios cur = tty->termios;
  tty->termios = old;
  tty->ops->set_termios(tty, &cur);
  tclose(t);
  KEXPECT_EQ(0, tty_unregister_ldisc(kRecDisc));
}
