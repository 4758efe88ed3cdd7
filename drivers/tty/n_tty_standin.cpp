// Discipline 0 until the real N_TTY exists: received bytes go to readers unprocessed (no line
// editing, no echo, no signals) and writes go to the driver as they are.
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/string.h>
#include <vorex/tty.h>
#include <vorex/uaccess.h>

namespace {

struct raw_buf {
  unsigned head, tail;  // free-running; head - tail bytes are queued
  unsigned char data[N_TTY_BUF_SIZE];
};

int raw_open(struct tty_struct *tty) {
  auto *b = static_cast<raw_buf *>(kzalloc(sizeof(raw_buf), GFP_KERNEL));
  if (!b) return -ENOMEM;
  tty->disc_data = b;
  tty->receive_room = N_TTY_BUF_SIZE;
  return 0;
}

void raw_close(struct tty_struct *tty) {
  kfree(tty->disc_data);
  tty->disc_data = nullptr;
}

void raw_flush(struct tty_struct *tty) {
  auto *b = static_cast<raw_buf *>(tty->disc_data);
  if (b) b->tail = b->head;
}

int raw_receive(struct tty_struct *tty, const unsigned char *cp, const char *, int count) {
  auto *b = static_cast<raw_buf *>(tty->disc_data);
  int n = 0;
  while (n < count && b->head - b->tail < N_TTY_BUF_SIZE) b->data[b->head++ % N_TTY_BUF_SIZE] = cp[n++];
  if (n) wake_up_interruptible(&tty->read_wait);
  return n;
}

// The path of bytes that do not come through the flip buffers (TIOCSTI): what does not fit is
// dropped.
void raw_receive_all(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count) {
  raw_receive(tty, cp, fp, count);
}

long raw_read(struct tty_struct *tty, struct file *, unsigned char *buf, size_t nr) {
  auto *b = static_cast<raw_buf *>(tty->disc_data);
  size_t n = 0;
  while (n < nr && b->tail != b->head) {
    unsigned char c = b->data[b->tail++ % N_TTY_BUF_SIZE];
    if (copy_to_user(buf + n, &c, 1)) return n ? long(n) : -EFAULT;
    n++;
  }
  if (n && tty->port) tty_buffer_restart_work(tty->port);
  return n ? long(n) : -EAGAIN;
}

long raw_write(struct tty_struct *tty, struct file *, const unsigned char *buf, size_t nr) {
  return tty->ops->write ? tty->ops->write(tty, buf, int(nr)) : -EIO;
}

}  // namespace

VX_STANDIN(drivers/tty) struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .open = raw_open,
    .close = raw_close,
    .flush_buffer = raw_flush,
    .read = raw_read,
    .write = raw_write,
    .ioctl = n_tty_ioctl_helper,
    .receive_buf = raw_receive_all,
    .receive_buf2 = raw_receive,
};

VX_STANDIN(drivers/tty) void n_tty_init() { tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }
