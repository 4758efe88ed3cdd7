// Discipline 0 until the real N_TTY exists: received bytes go to readers unprocessed (no line
// editing, no echo, no signals) and writes go to the driver as they are. A read waits for the
// first byte unless the file is non-blocking, as a reader in raw mode expects.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/poll.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/wait.h>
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

bool raw_empty(const raw_buf *b) { return __atomic_load_n(&b->head, __ATOMIC_ACQUIRE) == b->tail; }

long raw_read(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr) {
  auto *b = static_cast<raw_buf *>(tty->disc_data);
  if (!nr) return 0;
  while (raw_empty(b)) {
    if (file->f_flags & O_NONBLOCK) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    if (tty_test_flag(tty, TTY_OTHER_CLOSED) || tty_hung_up_p(file)) return 0;
    DEFINE_WAIT(wait);
    prepare_to_wait(&tty->read_wait, &wait, TASK_INTERRUPTIBLE);
    if (raw_empty(b) && !signal_pending(current)) schedule();
    finish_wait(&tty->read_wait, &wait);
  }
  size_t n = 0;
  while (n < nr && b->tail != b->head) {
    unsigned char c = b->data[b->tail++ % N_TTY_BUF_SIZE];
    if (copy_to_user(buf + n, &c, 1)) return n ? long(n) : -EFAULT;
    n++;
  }
  if (n && tty->port) tty_buffer_restart_work(tty->port);
  return n ? long(n) : -EAGAIN;
}

unsigned int raw_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait) {
  poll_wait(file, &tty->read_wait, wait);
  poll_wait(file, &tty->write_wait, wait);
  unsigned int mask = POLLOUT | POLLWRNORM;
  if (!raw_empty(static_cast<raw_buf *>(tty->disc_data))) mask |= POLLIN | POLLRDNORM;
  return mask;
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
    .poll = raw_poll,
    .receive_buf = raw_receive_all,
    .receive_buf2 = raw_receive,
};

VX_STANDIN(drivers/tty) void n_tty_init() { tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }
