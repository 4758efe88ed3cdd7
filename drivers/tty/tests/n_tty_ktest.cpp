// N_TTY on the running kernel: a line of a small driver ("ttyN") whose input comes through the
// flip buffers and their worker, as a serial driver's does, and whose reader is a task of its
// own, possibly on the other CPU.
#include <asm/mipsregs.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/delay.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/pid.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/sys.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/tty.h>
#include <vorex/tty_flip.h>

#include "wait_until.h"

namespace {

int n_write(struct tty_struct *, const unsigned char *, int count) { return count; }
int n_write_room(struct tty_struct *) { return 4096; }
const struct tty_operations n_ops = [] {
  struct tty_operations o = {};
  o.write = n_write;
  o.write_room = n_write_room;
  return o;
}();

// A line with N_TTY open, fed through its port's flip buffers.
struct line {
  struct tty_driver driver;
  struct tty_port port;
  struct tty_struct *tty;
  struct file file;

  bool setup(unsigned long driver_flags = 0) {
    memset(this, 0, sizeof(*this));
    driver.magic = TTY_DRIVER_MAGIC;
    atomic_set(&driver.kref, 2);  // never destroyed here
    driver.name = "ttyN";
    driver.type = TTY_DRIVER_TYPE_SERIAL;
    driver.flags = driver_flags;
    driver.ops = &n_ops;
    driver.init_termios = tty_std_termios;
    tty_port_init(&port);
    tty = alloc_tty_struct(&driver, 0);
    if (!tty) return false;
    tty->termios = tty_std_termios;
    tty->port = &port;
    port.itty = tty;
    file.f_op = &tty_fops;
    if (tty_ldisc_setup(tty, nullptr)) return false;
    return true;
  }
  void teardown() {
    // A line freed directly (not through its last reference) gives its ids back here.
    spin_lock_irq(&tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = tty->pgrp = nullptr;
    spin_unlock_irq(&tty->ctrl_lock);
    tty_ldisc_release(tty);
    tty_buffer_free_all(&port);
    free_tty_struct(tty);
  }
  // Raw input without echo: every byte as it came.
  void raw() {
    struct ktermios t = tty->termios;
    t.c_iflag = 0;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tty_set_termios(tty, &t);
  }
  long read(unsigned char *buf, size_t n, unsigned int flags = 0) {
    file.f_flags = flags;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld) return -EIO;
    long r = ld->ops->read(tty, &file, buf, n);
    tty_ldisc_deref(ld);
    return r;
  }
  unsigned int inq() {
    unsigned int n = 0;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    ld->ops->ioctl(tty, &file, TIOCINQ, (unsigned long)&n);
    tty_ldisc_deref(ld);
    return n;
  }
  // Queues the bytes with one flag and lets the worker hand them over.
  void push(const unsigned char *p, size_t n, char flag = TTY_NORMAL) {
    tty_insert_flip_string_fixed_flag(&port, p, flag, n);
    tty_flip_buffer_push(&port);
  }
};

}  // namespace

KTEST_LATE(n_tty, overruns_are_reported_at_most_once_a_second) {
  static line l;
  KASSERT_TRUE(l.setup());
  unsigned char x = 'x';
  // Within the first second of the line nothing is printed: the counts add up.
  l.push(&x, 1, TTY_OVERRUN);
  l.push(&x, 1, TTY_OVERRUN);
  tty_buffer_flush_work(&l.port);
  msleep(1100);
  l.push(&x, 1, TTY_OVERRUN);  // "3 input overrun(s)" (the harness wants it exactly once)
  tty_buffer_flush_work(&l.port);
  l.push(&x, 1, TTY_OVERRUN);  // too soon for another line
  tty_buffer_flush_work(&l.port);
  KEXPECT_EQ(0u, l.inq());  // overrun flags carry no data
  l.teardown();
}

KTEST_LATE(n_tty, unknown_flag_is_logged_and_its_byte_dropped) {
  static line l;
  KASSERT_TRUE(l.setup());
  l.raw();
  unsigned char b[2] = {'a', 'b'};
  l.push(b, 1, 7);
  l.push(b + 1, 1, TTY_NORMAL);
  tty_buffer_flush_work(&l.port);
  unsigned char got[4] = {};
  KEXPECT_EQ(1, l.read(got, sizeof(got), O_NONBLOCK));
  KEXPECT_EQ('b', got[0]);
  l.teardown();
}

// Non-canonical input beyond the ring's room stays in the flip buffer; a read that frees room
// restarts the worker, and every byte arrives in order.
KTEST_LATE(n_tty, full_buffer_leaves_input_in_the_flip_buffer) {
  static line l;
  static unsigned char in[6000], out[6000];
  KASSERT_TRUE(l.setup());
  l.raw();
  for (size_t i = 0; i < sizeof(in); i++) in[i] = (unsigned char)(i % 251);
  l.push(in, sizeof(in));
  tty_buffer_flush_work(&l.port);
  // One byte of the ring is never used: the consumed count stops one short.
  KEXPECT_EQ(4095u, l.inq());
  KEXPECT_EQ(0u, l.tty->receive_room);
  size_t got = 0;
  while (got < sizeof(out)) {
    long r = l.read(out + got, sizeof(out) - got, O_NONBLOCK);
    if (r == -EAGAIN) {
      // The rest comes once the restarted worker ran.
      KASSERT_TRUE(KWAIT_WITHIN(200, l.inq() > 0));
      continue;
    }
    KASSERT_TRUE(r > 0);
    got += size_t(r);
  }
  KEXPECT_EQ(0, memcmp(in, out, sizeof(in)));
  l.teardown();
}

// VMIN 0 with VTIME: the read gives up after the time in tenths of a second (virtual time).
KTEST_LATE(n_tty, vtime_read_gives_up_after_its_tenths) {
  static line l;
  KASSERT_TRUE(l.setup());
  l.raw();
  struct ktermios t = l.tty->termios;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  tty_set_termios(l.tty, &t);
  unsigned char c;
  unsigned long start = jiffies;
  KEXPECT_EQ(0, l.read(&c, 1));
  unsigned long waited = jiffies - start;
  KEXPECT_TRUE(waited >= HZ / 2 && waited < HZ / 2 + HZ / 10);
  // With a byte waiting it comes at once.
  unsigned char x = 'q';
  l.push(&x, 1);
  start = jiffies;
  KEXPECT_EQ(1, l.read(&c, 1));
  KEXPECT_TRUE(jiffies - start < HZ / 10);
  KEXPECT_EQ('q', c);
  l.teardown();
}

namespace {

constexpr size_t kStreamBytes = 1 << 20;

struct stream {
  line *l;
  size_t received;
  long mismatch_at;  // first byte out of sequence, or -1
  long error;
  struct completion done;
};

unsigned char pattern(size_t i) { return (unsigned char)((i * 7 + i / 4093) % 251); }

int produce(void *arg) {
  auto *s = static_cast<stream *>(arg);
  unsigned char chunk[512];
  size_t sent = 0;
  while (sent < kStreamBytes) {
    size_t n = min(sizeof(chunk), kStreamBytes - sent);
    for (size_t i = 0; i < n; i++) chunk[i] = pattern(sent + i);
    int put = tty_insert_flip_string(&s->l->port, chunk, n);
    if (put > 0) tty_flip_buffer_push(&s->l->port);
    sent += size_t(put);
    // The flip buffers are full: the reader has to catch up.
    if (size_t(put) < n) schedule_timeout_uninterruptible(1);
  }
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

int consume(void *arg) {
  auto *s = static_cast<stream *>(arg);
  static unsigned char buf[1500];
  while (s->received < kStreamBytes) {
    long r = s->l->read(buf, sizeof(buf));
    if (r <= 0) {
      s->error = r;
      break;
    }
    for (long i = 0; i < r; i++)
      if (s->mismatch_at < 0 && buf[i] != pattern(s->received + size_t(i))) s->mismatch_at = long(s->received) + i;
    s->received += size_t(r);
  }
  complete(&s->done);
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

struct task_struct *start_on(unsigned int cpu, int (*fn)(void *), void *arg, const char *name) {
  struct task_struct *k = kthread_create(fn, arg, "%s", name);
  if (IS_ERR(k)) return k;
  kthread_bind(k, cpu);
  wake_up_process(k);
  return k;
}

}  // namespace

// The worker fills the ring while a reader on the other CPU drains it: the two meet only at the
// published heads and the read tail, so no byte may be lost, doubled or seen stale.
KTEST_LATE(n_tty, producer_and_reader_on_two_cpus_lose_no_byte) {
  static line l;
  static stream s;
  KASSERT_TRUE(l.setup());
  l.raw();
  s = {};
  s.l = &l;
  s.mismatch_at = -1;
  init_completion(&s.done);
  struct task_struct *reader = start_on(1, consume, &s, "ntty-reader");
  KASSERT_TRUE(!IS_ERR(reader));
  struct task_struct *writer = start_on(0, produce, &s, "ntty-writer");
  KASSERT_TRUE(!IS_ERR(writer));
  KEXPECT_TRUE(wait_for_completion_timeout(&s.done, 600 * HZ) > 0);
  kthread_stop(writer);
  kthread_stop(reader);
  KEXPECT_EQ(0, s.error);
  KEXPECT_EQ(-1, s.mismatch_at);
  KEXPECT_EQ(kStreamBytes, s.received);
  l.teardown();
}

namespace {

// A task that holds the line, either as its session's controlling terminal or by a descriptor
// only, until a SIGKILL comes.
struct holder {
  line *l;
  bool by_fd;
  int fd, fd2;
  bool ready, killed;
  struct completion done;
};

// The descriptor's file closes as a plain tty file would leave its line.
int holder_release(struct inode *, struct file *file) {
  auto *priv = static_cast<struct tty_file_private *>(file->private_data);
  spin_lock(&priv->tty->files_lock);
  list_del(&priv->list);
  spin_unlock(&priv->tty->files_lock);
  tty_free_file(file);
  return 0;
}
struct file_operations holder_fops;

bool no_files(struct tty_struct *tty) {
  spin_lock(&tty->files_lock);
  bool none = list_empty(&tty->tty_files);
  spin_unlock(&tty->files_lock);
  return none;
}
struct inode holder_inode;

int hold(void *arg) {
  auto *h = static_cast<holder *>(arg);
  spin_lock_irq(&current->sighand->siglock);
  current->sighand->action[SIGKILL - 1].handler = SIG_DFL;
  spin_unlock_irq(&current->sighand->siglock);
  if (h->by_fd) {
    // A table of its own, so that only this task holds the descriptor.
    struct files_struct *displaced = nullptr;
    if (unshare_files(&displaced) == 0 && displaced) put_files_struct(displaced);
    struct file *f = get_empty_filp();
    if (!IS_ERR(f)) {
      holder_inode.i_mode = S_IFCHR | 0600;
      f->f_inode = &holder_inode;
      f->f_op = &holder_fops;
      f->f_mode = FM_READ | FM_WRITE;
      if (tty_alloc_file(f) == 0) {
        tty_add_file(h->l->tty, f);
        // Two descriptors: the message names the lower one.
        h->fd = get_unused_fd_flags(0);
        h->fd2 = get_unused_fd_flags(0);
        fd_install(unsigned(h->fd2), get_file(f));
        fd_install(unsigned(h->fd), f);
      }
    }
  } else {
    sys_setsid();
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(h->l->tty);
    spin_unlock_irq(&current->sighand->siglock);
  }
  h->ready = true;
  while (!fatal_signal_pending(current) && !kthread_should_stop()) schedule_timeout_interruptible(1);
  h->killed = fatal_signal_pending(current);
  if (!h->by_fd) proc_clear_tty(current);
  if (h->fd >= 0) __close_fd(current->files, unsigned(h->fd));
  if (h->fd2 >= 0) __close_fd(current->files, unsigned(h->fd2));
  complete(&h->done);
  return 0;
}

}  // namespace

// The secure-attention key kills whatever holds the line: a task of its session, and a task
// that only has a descriptor open on it. Each kill is logged (the harness checks the lines).
KTEST_LATE(n_tty, sak_kills_the_session_and_descriptor_holders) {
  static line l;
  static holder session_h, fd_h;
  KASSERT_TRUE(l.setup());
  holder_fops = tty_fops;
  holder_fops.release = holder_release;
  session_h = {&l, false, -1, -1, false, false, {}};
  fd_h = {&l, true, -1, -1, false, false, {}};
  init_completion(&session_h.done);
  init_completion(&fd_h.done);
  struct task_struct *a = kthread_run(hold, &session_h, "sak-session");
  struct task_struct *b = kthread_run(hold, &fd_h, "sak-fd");
  KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
  KASSERT_WITHIN(500, session_h.ready && fd_h.ready);
  KEXPECT_TRUE(fd_h.fd >= 0);
  do_SAK(l.tty);
  KEXPECT_TRUE(wait_for_completion_timeout(&session_h.done, 5 * HZ) > 0);
  KEXPECT_TRUE(wait_for_completion_timeout(&fd_h.done, 5 * HZ) > 0);
  KEXPECT_TRUE(session_h.killed);
  KEXPECT_TRUE(fd_h.killed);
  flush_work(&l.tty->SAK_work);
  // The descriptor's file is released after its task closed it (possibly from a work item).
  KEXPECT_WITHIN(500, no_files(l.tty));
  l.teardown();
}

// Benchmark ("ktest=bench_n_tty", make bench): N_TTY's common paths in emulated instructions
// (Count runs at half the instruction rate): one byte from the flip buffer to a raw read, an
// 80-character canonical line with echo, and a 4 KiB write with ONLCR.
KTEST_ALONE(bench_n_tty, receive_read_and_write) {
  static line l;
  static unsigned char buf[4096];
  constexpr int kRounds = 50;
  KASSERT_TRUE(l.setup());
  auto now = [] { return read_c0_count(); };

  l.raw();
  u32 total = 0;
  for (int r = 0; r < kRounds; r++) {
    unsigned char c = 'x';
    u32 c0 = now();
    l.push(&c, 1);
    tty_buffer_flush_work(&l.port);
    long got = l.read(buf, sizeof(buf), O_NONBLOCK);
    total += (now() - c0) * 2;
    KASSERT_EQ(1, got);
  }
  printk("ktest: bench n_tty raw byte %u instructions\n", total / kRounds);

  struct ktermios t = tty_std_termios;
  tty_set_termios(l.tty, &t);
  unsigned char text[80];
  for (int i = 0; i < 79; i++) text[i] = (unsigned char)('a' + i % 26);
  text[79] = '\n';
  total = 0;
  for (int r = 0; r < kRounds; r++) {
    u32 c0 = now();
    l.push(text, sizeof(text));
    tty_buffer_flush_work(&l.port);
    long got = l.read(buf, sizeof(buf), O_NONBLOCK);
    total += (now() - c0) * 2;
    KASSERT_EQ(80, got);
  }
  printk("ktest: bench n_tty canonical 80-byte line with echo %u instructions\n", total / kRounds);

  for (size_t i = 0; i < sizeof(buf); i++) buf[i] = (i % 64 == 63) ? '\n' : (unsigned char)('a' + i % 26);
  total = 0;
  for (int r = 0; r < kRounds; r++) {
    u32 c0 = now();
    l.file.f_flags = O_NONBLOCK;
    long put = l.tty->ldisc->ops->write(l.tty, &l.file, buf, sizeof(buf));
    total += (now() - c0) * 2;
    KASSERT_EQ(long(sizeof(buf)), put);
  }
  printk("ktest: bench n_tty 4 KiB write with ONLCR %u instructions\n", total / kRounds);
  l.teardown();
}
