// Serial lines opened through the tty core as user space would open their nodes: ttyS1 with a
// recording discipline, the transmit ring, UART 1's loop-back carrying written bytes back to the
// receiver, modem lines, draining and the last close; ttyS3 (no UART) opens but stays in error.
#include <vorex/delay.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/root_dev.h>
#include <vorex/serial_8250.h>
#include <vorex/serial_reg.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/tty.h>
#include <vorex/tty_ldisc.h>
#include <vorex/tty_termios.h>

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

struct tfile {
  struct inode inode;
  struct file file;
};

int topen(tfile &t, int line) {
  memset(&t, 0, sizeof(t));
  t.inode.i_rdev = MKDEV(4, 64 + line);
  t.file.f_inode = &t.inode;
  t.file.f_op = &tty_fops;
  t.file.f_flags = O_RDWR | O_NONBLOCK;
  t.file.f_mode = FMODE_READ | FMODE_WRITE;
  spin_lock_init(&t.file.f_lock);
  atomic_long_set(&t.file.f_count, 1);
  return t.file.f_op->open(&t.inode, &t.file);
}
void tclose(tfile &t) { t.file.f_op->release(&t.inode, &t.file); }
struct tty_struct *ttyof(tfile &t) { return static_cast<struct tty_file_private *>(t.file.private_data)->tty; }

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
  unsigned int tx0 = port->icount.tx;
  tty->stopped = 1;
  KEXPECT_EQ(4095, tty->ops->write(tty, buf, 5000));
  KEXPECT_EQ(0, tty->ops->write_room(tty));
  KEXPECT_EQ(4095, tty->ops->chars_in_buffer(tty));
  KEXPECT_EQ(0, tty->ops->put_char(tty, 'x'));
  KEXPECT_EQ(0, tty->ops->write(tty, buf, 1));
  KEXPECT_EQ(tx0, port->icount.tx);
  tty->stopped = 0;
  tty->ops->start(tty);
  for (int i = 0; i < 300 && tty->ops->chars_in_buffer(tty); i++) msleep(10);
  KEXPECT_EQ(0, tty->ops->chars_in_buffer(tty));
  KEXPECT_EQ(tx0 + 4095, port->icount.tx);
  tty->ops->wait_until_sent(tty, 0);
  KEXPECT_TRUE(port->ops->tx_empty(port) != 0);

  // In loop-back what the line sends comes back in through its receiver and reaches the
  // discipline (five bytes stay under the FIFO trigger: the character time-out delivers them).
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, TIOCM_LOOP, 0));
  KEXPECT_TRUE(serial_port_in(port, UART_MCR) & UART_MCR_LOOP);
  unsigned int rx0 = port->icount.rx;
  KEXPECT_EQ(5, t.file.f_op->write(&t.file, "hello", 5, &t.file.f_pos));
  // The flip buffer hands the bytes over from its work item on the unbound workqueue.
  for (int i = 0; i < 200 && rec.ngot < 5; i++) msleep(10);
  KEXPECT_EQ(5, rec.ngot);
  KEXPECT_TRUE(!memcmp(rec.got, "hello", 5));
  KEXPECT_EQ(0, rec.flags[0] | rec.flags[4]);
  KEXPECT_EQ(rx0 + 5, port->icount.rx);
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, 0, TIOCM_LOOP));

  // Rate B0 drops DTR and RTS; leaving B0 raises DTR, and RTS too unless hardware flow control
  // is on and the line is throttled.
  KEXPECT_EQ(0, tty->ops->tiocmset(tty, TIOCM_DTR | TIOCM_RTS, 0));
  struct ktermios old = tty->termios;
  tty->termios.c_cflag &= ~CBAUD;
  tty->ops->set_termios(tty, &old);
  KEXPECT_EQ(0u, port->mctrl & (TIOCM_DTR | TIOCM_RTS));
  old = tty->termios;
  tty->termios.c_cflag |= kB9600 | CRTSCTS;
  tty_set_flag(tty, TTY_THROTTLED);
  tty->ops->set_termios(tty, &old);
  KEXPECT_EQ((unsigned int)TIOCM_DTR, port->mctrl & (TIOCM_DTR | TIOCM_RTS));
  KEXPECT_TRUE(port->status & UPSTAT_CTS_ENABLE);
  KEXPECT_EQ(0, port->hw_stopped);  // the host end holds CTS up
  // Unthrottling with hardware flow control raises RTS again.
  tty_clear_flag(tty, TTY_THROTTLED);
  tty->ops->unthrottle(tty);
  KEXPECT_EQ((unsigned int)(TIOCM_DTR | TIOCM_RTS), port->mctrl & (TIOCM_DTR | TIOCM_RTS));
  tty->ops->throttle(tty);
  KEXPECT_EQ((unsigned int)TIOCM_DTR, port->mctrl & (TIOCM_DTR | TIOCM_RTS));
  old = tty->termios;
  tty->termios.c_cflag &= ~CRTSCTS;
  tty->ops->set_termios(tty, &old);
  KEXPECT_TRUE(!(port->status & UPSTAT_CTS_ENABLE));

  struct serial_icounter_struct ic = {};
  KEXPECT_EQ(0, tty->ops->get_icount(tty, &ic));
  KEXPECT_EQ((int)port->icount.tx, ic.tx);
  KEXPECT_EQ((int)port->icount.rx, ic.rx);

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
