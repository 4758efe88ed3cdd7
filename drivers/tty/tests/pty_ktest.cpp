// Pseudo-terminal pairs on the running kernel: devpts instances mounted on directories of their
// own, pairs opened through their "ptmx" nodes, and the two sides driven through the tty file
// operations as a program's calls would.
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/devpts_fs.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ioctl.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/open.h>
#include <vorex/poll.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/tty.h>

#include "wait_until.h"

namespace {

// Requests as user space passes them (MIPS numbers).
constexpr unsigned kTIOCSPTLCK = 0x80045431, kTIOCGPTLCK = 0x40045439, kTIOCGPTN = 0x40045430;
constexpr unsigned kTIOCPKT = 0x5470, kTIOCGPKT = 0x40045438, kTIOCSIG = 0x80045436;
constexpr unsigned kTCGETS = 0x540D, kTCSETS = 0x540E, kTCFLSH = 0x5407, kTCXONC = 0x5406;

// A devpts instance on a directory of its own, unmounted again at the end of the case.
struct instance {
  char dir[32];
  int err;
  instance(const char *d, const char *opts) {
    strscpy(dir, d, sizeof(dir));
    sys_mkdir(dir, 0755);
    char data[64];
    strscpy(data, opts, sizeof(data));
    err = int(do_mount("devpts", dir, "devpts", 0, data));
  }
  ~instance() {
    if (!err) sys_umount(dir, 0);
    sys_rmdir(dir);
  }
  void path(char *buf, const char *name) const { snprintf(buf, 48, "%s/%s", dir, name); }
};

struct file *open_at(const instance &in, const char *name, int flags = O_RDWR | O_NOCTTY) {
  char p[48];
  in.path(p, name);
  return filp_open(p, flags, 0);
}

long ioctl(struct file *f, unsigned cmd, int v) { return vfs_ioctl(f, cmd, (unsigned long)&v); }
long ioctl_get(struct file *f, unsigned cmd, int *v) { return vfs_ioctl(f, cmd, (unsigned long)v); }

void close(struct file *f) {
  if (f && !IS_ERR(f)) __fput_sync(f);
}

long rd(struct file *f, void *buf, size_t n) {
  loff_t pos = 0;
  return vfs_read(f, static_cast<char *>(buf), n, &pos);
}
long wr(struct file *f, const void *buf, size_t n) {
  loff_t pos = 0;
  return vfs_write(f, static_cast<const char *>(buf), n, &pos);
}

void set_nonblock(struct file *f, bool on) {
  if (on)
    f->f_flags |= O_NONBLOCK;
  else
    f->f_flags &= ~O_NONBLOCK;
}

// Raw, no echo, one byte at a time.
void make_raw(struct file *f) {
  struct termios t;
  vfs_ioctl(f, kTCGETS, (unsigned long)&t);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  vfs_ioctl(f, kTCSETS, (unsigned long)&t);
}

struct tty_struct *tty_of(struct file *f) { return static_cast<struct tty_file_private *>(f->private_data)->tty; }

// Waits until `n` bytes can be read without blocking and reads them.
long read_within(struct file *f, void *buf, size_t n) {
  set_nonblock(f, true);
  long r = -EAGAIN;
  KWAIT_WITHIN(HZ, (r = rd(f, buf, n)) != -EAGAIN);
  set_nonblock(f, false);
  return r;
}

bool exists(const instance &in, const char *name, struct path *out = nullptr) {
  char p[48];
  in.path(p, name);
  struct path path;
  if (kern_path(p, 0, &path)) return false;
  if (out)
    *out = path;
  else
    path_put(&path);
  return true;
}

}  // namespace

// The pair's life: the slave node with its number, the lock, the opens the rules refuse, and the
// master's close taking the node away and leaving the slave reading EIO.
KTEST_LATE(pty, pair_nodes_lock_and_close) {
  instance in("/ktpts1", "");
  KASSERT_EQ(0, in.err);
  int before = pty_count;
  struct file *m = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m));
  int n = -1, lock = -1;
  KEXPECT_EQ(0, ioctl_get(m, kTIOCGPTN, &n));
  KEXPECT_EQ(0, n);
  KEXPECT_EQ(before + 1, pty_count);
  struct path p;
  KASSERT_TRUE(exists(in, "0", &p));
  KEXPECT_EQ(3u, unsigned(p.dentry->d_inode->i_ino));
  KEXPECT_EQ(u32(MKDEV(136, 0)), u32(p.dentry->d_inode->i_rdev));
  KEXPECT_EQ(unsigned(S_IFCHR | 0600), unsigned(p.dentry->d_inode->i_mode));
  path_put(&p);
  KASSERT_TRUE(exists(in, "ptmx", &p));
  KEXPECT_EQ(2u, unsigned(p.dentry->d_inode->i_ino));
  KEXPECT_EQ(unsigned(S_IFCHR), unsigned(p.dentry->d_inode->i_mode));
  path_put(&p);

  // Locked at birth.
  KEXPECT_EQ(0, ioctl_get(m, kTIOCGPTLCK, &lock));
  KEXPECT_EQ(1, lock);
  struct file *s = open_at(in, "0");
  KEXPECT_EQ(-EIO, PTR_ERR(s));
  KEXPECT_EQ(0, ioctl(m, kTIOCSPTLCK, 0));
  s = open_at(in, "0");
  KASSERT_TRUE(!IS_ERR(s));

  // Data both ways through the flip buffers.
  make_raw(s);
  char buf[8] = {};
  KEXPECT_EQ(3, wr(m, "abc", 3));
  KEXPECT_EQ(3, read_within(s, buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, "abc", 3));
  KEXPECT_EQ(2, wr(s, "xy", 2));
  KEXPECT_EQ(2, read_within(m, buf, sizeof(buf)));
  KEXPECT_EQ(0, memcmp(buf, "xy", 2));

  // TIOCSIG takes only the three job-control signals; other requests go on to the discipline.
  KEXPECT_EQ(-EINVAL, vfs_ioctl(m, kTIOCSIG, 9));
  KEXPECT_EQ(0, vfs_ioctl(m, kTIOCSIG, 2));

  // A second pair in the same instance takes the next index.
  struct file *m2 = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m2));
  KEXPECT_EQ(0, ioctl_get(m2, kTIOCGPTN, &n));
  KEXPECT_EQ(1, n);
  close(m2);
  KEXPECT_TRUE(!exists(in, "1"));

  close(m);
  KEXPECT_TRUE(!exists(in, "0"));
  // The slave is hung up: end of file for reads, EIO for writes, POLLHUP; its node is gone.
  KEXPECT_EQ(0, rd(s, buf, 1));
  KEXPECT_EQ(-EIO, wr(s, "q", 1));
  KEXPECT_TRUE(s->f_op->poll(s, nullptr) & POLLHUP);
  KEXPECT_EQ(-ENOENT, PTR_ERR(open_at(in, "0")));
  close(s);
  KEXPECT_EQ(before, pty_count);
}

// The slave goes first: the master reads what is left, then EIO.
KTEST_LATE(pty, slave_close_drains_then_eio) {
  instance in("/ktpts2", "");
  KASSERT_EQ(0, in.err);
  struct file *m = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m));
  KEXPECT_EQ(0, ioctl(m, kTIOCSPTLCK, 0));
  struct file *s = open_at(in, "0");
  KASSERT_TRUE(!IS_ERR(s));
  make_raw(m);
  KEXPECT_EQ(2, wr(s, "hi", 2));
  close(s);
  char buf[4];
  KEXPECT_EQ(2, read_within(m, buf, sizeof(buf)));
  set_nonblock(m, true);
  KEXPECT_EQ(-EIO, rd(m, buf, sizeof(buf)));
  close(m);
}

// Packet mode: data comes with a 0 byte before it, and the slave's flushes, stops and flow
// changes come as lone status bytes; a status from before packet mode was switched on is dropped.
KTEST_LATE(pty, packet_mode_status_bytes) {
  instance in("/ktpts3", "");
  KASSERT_EQ(0, in.err);
  struct file *m = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m));
  KEXPECT_EQ(0, ioctl(m, kTIOCSPTLCK, 0));
  struct file *s = open_at(in, "0");
  KASSERT_TRUE(!IS_ERR(s));
  make_raw(m);

  // A stale status: posted while packet mode is off, then dropped by switching it on.
  {
    struct tty_struct *slave = tty_of(s);
    unsigned long flags;
    spin_lock_irqsave(&slave->ctrl_lock, flags);
    slave->ctrl_status = 0x02;
    spin_unlock_irqrestore(&slave->ctrl_lock, flags);
  }
  int pkt = -1;
  KEXPECT_EQ(0, ioctl(m, kTIOCPKT, 1));
  KEXPECT_EQ(0, ioctl_get(m, kTIOCGPKT, &pkt));
  KEXPECT_EQ(1, pkt);
  unsigned char buf[8];
  KEXPECT_EQ(1, wr(s, "x", 1));
  KEXPECT_EQ(2, read_within(m, buf, sizeof(buf)));
  KEXPECT_EQ(0, buf[0]);
  KEXPECT_EQ('x', buf[1]);

  const struct {
    unsigned cmd;
    int arg;
    unsigned char status;
  } cases[] = {
      {kTCFLSH, 0, 0x01},  // input flushed
      {kTCXONC, 0, 0x04},  // output stopped
      {kTCXONC, 1, 0x08},  // and restarted
  };
  for (const auto &c : cases) {
    KEXPECT_EQ(0, vfs_ioctl(s, c.cmd, unsigned(c.arg)));
    KEXPECT_EQ(1, read_within(m, buf, sizeof(buf)));
    KEXPECT_EQ(c.status, buf[0]);
  }

  // IXON with the standard characters off: NOSTOP; on again: DOSTOP.
  struct termios t;
  vfs_ioctl(s, kTCGETS, (unsigned long)&t);
  t.c_iflag |= IXON;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VSTART] = 0x11;
  vfs_ioctl(s, kTCSETS, (unsigned long)&t);
  read_within(m, buf, sizeof(buf));  // whatever switching it on posted
  t.c_iflag &= ~IXON;
  KEXPECT_EQ(0, vfs_ioctl(s, kTCSETS, (unsigned long)&t));
  KEXPECT_EQ(1, read_within(m, buf, sizeof(buf)));
  KEXPECT_EQ(0x10, buf[0]);
  // The slave's character settings are forced to 8 bits with the receiver on.
  t.c_cflag = (t.c_cflag & ~0x30u) | 0x10 | 0x100;  // CS6 with parity
  KEXPECT_EQ(0, vfs_ioctl(s, kTCSETS, (unsigned long)&t));
  vfs_ioctl(s, kTCGETS, (unsigned long)&t);
  KEXPECT_EQ(0x30u | 0x80u, t.c_cflag & (0x30u | 0x80u | 0x100u));

  KEXPECT_EQ(0, ioctl(m, kTIOCPKT, 0));
  close(s);
  close(m);
}

// Write room is the free part of the other side's flip buffer: a non-blocking write with nobody
// reading fills it and stops short, and the next one finds no room.
KTEST_LATE(pty, write_room_is_bounded_by_the_peer_buffer) {
  instance in("/ktpts4", "");
  KASSERT_EQ(0, in.err);
  struct file *m = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m));
  struct tty_struct *mt = tty_of(m);
  KEXPECT_TRUE(tty_write_room(mt) <= 8192);
  static char big[20000];
  memset(big, 'a', sizeof(big));
  set_nonblock(m, true);
  long w = wr(m, big, sizeof(big));
  KEXPECT_TRUE(w > 0 && w < long(sizeof(big)));
  KEXPECT_WITHIN(HZ, tty_write_room(mt) == 0);
  KEXPECT_EQ(-EAGAIN, wr(m, big, sizeof(big)));
  // A stopped side writes nothing and has no room.
  stop_tty(mt);
  KEXPECT_EQ(0, mt->ops->write(mt, reinterpret_cast<const unsigned char *>("z"), 1));
  KEXPECT_EQ(0, mt->ops->write_room(mt));
  start_tty(mt);
  close(m);
}

// Per-instance limits and the mount options' show form.
KTEST_LATE(pty, instance_max_and_remount) {
  instance a("/ktpts5", "max=2,mode=620,ptmxmode=666");
  KASSERT_EQ(0, a.err);
  instance b("/ktpts6", "");
  KASSERT_EQ(0, b.err);
  struct file *m[3];
  for (auto &f : m) f = open_at(a, "ptmx");
  KEXPECT_TRUE(!IS_ERR(m[0]) && !IS_ERR(m[1]));
  KEXPECT_EQ(-ENOSPC, PTR_ERR(m[2]));
  struct file *other = open_at(b, "ptmx");
  KEXPECT_TRUE(!IS_ERR(other));
  close(other);
  struct path p;
  KASSERT_TRUE(exists(a, "1", &p));
  KEXPECT_EQ(unsigned(S_IFCHR | 0620), unsigned(p.dentry->d_inode->i_mode));
  path_put(&p);
  for (auto &f : m) close(f);

  // A refused remount changes nothing: neither the options nor the ptmx node's mode.
  char data[32] = "mode=600,bogus";
  KEXPECT_EQ(-EINVAL, do_mount("devpts", a.dir, "devpts", MS_REMOUNT, data));
  KASSERT_TRUE(exists(a, "ptmx", &p));
  KEXPECT_EQ(unsigned(S_IFCHR | 0666), unsigned(p.dentry->d_inode->i_mode));
  path_put(&p);
  // A good one applies the new ptmx mode.
  char good[32] = "ptmxmode=640";
  KEXPECT_EQ(0, do_mount("devpts", a.dir, "devpts", MS_REMOUNT, good));
  KASSERT_TRUE(exists(a, "ptmx", &p));
  KEXPECT_EQ(unsigned(S_IFCHR | 0640), unsigned(p.dentry->d_inode->i_mode));
  path_put(&p);
}

// A ptmx node outside devpts opens in the "pts" instance beside it; without one it is ENODEV.
KTEST_LATE(pty, ptmx_outside_devpts_finds_pts_beside_it) {
  sys_mkdir("/ktptsdir", 0755);
  sys_mkdir("/ktptsdir/pts", 0755);
  KASSERT_EQ(0, sys_mknod("/ktptsdir/ptmx", S_IFCHR | 0666, (5 << 8) | 2));  // the call's own encoding
  struct file *f = filp_open("/ktptsdir/ptmx", O_RDWR | O_NOCTTY, 0);
  KEXPECT_EQ(-ENODEV, PTR_ERR(f));  // "pts" is a plain directory
  KASSERT_EQ(0, do_mount("devpts", "/ktptsdir/pts", "devpts", 0, nullptr));
  f = filp_open("/ktptsdir/ptmx", O_RDWR | O_NOCTTY, 0);
  KEXPECT_TRUE(!IS_ERR(f));
  struct path p;
  KEXPECT_EQ(0, kern_path("/ktptsdir/pts/0", 0, &p));
  if (!IS_ERR(f)) path_put(&p);
  close(f);
  sys_umount("/ktptsdir/pts", 0);
  sys_rmdir("/ktptsdir/pts");
  f = filp_open("/ktptsdir/ptmx", O_RDWR | O_NOCTTY, 0);
  KEXPECT_EQ(-ENODEV, PTR_ERR(f));  // no "pts" at all
  sys_unlink("/ktptsdir/ptmx");
  sys_rmdir("/ktptsdir");
}

// The system-wide limit: an instance without the reserve stops short of it.
KTEST_LATE(pty, reserve_is_kept_for_the_initial_namespace) {
  instance in("/ktpts7", "");
  KASSERT_EQ(0, in.err);
  int saved_limit = pty_limit, saved_reserve = pty_reserve;
  pty_limit = pty_count + 3;
  pty_reserve = 2;
  struct file *m[3] = {};
  // The initial namespace's instance may use all three.
  for (auto &f : m) f = open_at(in, "ptmx");
  KEXPECT_TRUE(!IS_ERR(m[0]) && !IS_ERR(m[1]) && !IS_ERR(m[2]));
  struct file *more = open_at(in, "ptmx");
  KEXPECT_EQ(-ENOSPC, PTR_ERR(more));
  for (auto &f : m) close(f);
  pty_limit = saved_limit;
  pty_reserve = saved_reserve;
}

namespace {

constexpr size_t kStreamBytes = 1 << 20;

unsigned char pattern(size_t i, unsigned salt) { return (unsigned char)((i * 7 + i / 4093 + salt) % 251); }

struct stream {
  struct file *from, *to;
  unsigned salt;
  size_t sent, received;
  long mismatch_at, error;
  struct completion wrote, read;
};

int produce(void *arg) {
  auto *s = static_cast<stream *>(arg);
  static unsigned char chunk[2][700];
  unsigned char *c = chunk[s->salt];
  while (s->sent < kStreamBytes) {
    size_t n = min(sizeof(chunk[0]), kStreamBytes - s->sent);
    for (size_t i = 0; i < n; i++) c[i] = pattern(s->sent + i, s->salt);
    long w = wr(s->from, c, n);
    if (w <= 0) {
      s->error = w;
      break;
    }
    s->sent += size_t(w);
  }
  complete(&s->wrote);
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

int consume(void *arg) {
  auto *s = static_cast<stream *>(arg);
  static unsigned char bufs[2][1500];
  unsigned char *buf = bufs[s->salt];
  while (s->received < kStreamBytes) {
    long r = rd(s->to, buf, sizeof(bufs[0]));
    if (r <= 0) {
      s->error = r;
      break;
    }
    for (long i = 0; i < r; i++)
      if (s->mismatch_at < 0 && buf[i] != pattern(s->received + size_t(i), s->salt))
        s->mismatch_at = long(s->received) + i;
    s->received += size_t(r);
  }
  complete(&s->read);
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

// 1 MiB each way at once, the writers and readers spread over both CPUs: nothing lost, doubled
// or reordered, and the flip buffers never hold more than their limit.
KTEST_LATE(pty, both_ways_on_two_cpus_lose_no_byte) {
  instance in("/ktpts8", "");
  KASSERT_EQ(0, in.err);
  struct file *m = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m));
  KEXPECT_EQ(0, ioctl(m, kTIOCSPTLCK, 0));
  struct file *s = open_at(in, "0");
  KASSERT_TRUE(!IS_ERR(s));
  make_raw(m);
  make_raw(s);
  static stream down, up;
  down = {};
  up = {};
  down.from = m, down.to = s, down.salt = 0;
  up.from = s, up.to = m, up.salt = 1;
  stream *const streams[] = {&down, &up};
  for (stream *st : streams) {
    st->mismatch_at = -1;
    init_completion(&st->wrote);
    init_completion(&st->read);
  }
  struct task_struct *t[4] = {start_on(1, produce, &down, "pty-down-w"), start_on(0, consume, &down, "pty-down-r"),
                              start_on(0, produce, &up, "pty-up-w"), start_on(1, consume, &up, "pty-up-r")};
  for (auto *k : t) KASSERT_TRUE(!IS_ERR(k));
  struct tty_struct *mt = tty_of(m), *sl = mt->link;
  bool room_ok = true;
  for (stream *st : streams) {
    while (!wait_for_completion_timeout(&st->read, 1)) {
      if (tty_write_room(mt) > 8192 || tty_write_room(sl) > 8192) room_ok = false;
      if (st->error) break;
    }
  }
  for (auto *k : t) kthread_stop(k);
  KEXPECT_TRUE(room_ok);
  for (stream *st : streams) {
    KEXPECT_EQ(0, st->error);
    KEXPECT_EQ(-1, st->mismatch_at);
    KEXPECT_EQ(long(kStreamBytes), long(st->received));
  }
  close(s);
  close(m);
}

namespace {

struct blocked_read {
  struct file *s;
  long result;
  bool started;
  struct completion done;
};

int read_slave(void *arg) {
  auto *b = static_cast<blocked_read *>(arg);
  char c;
  b->started = true;
  b->result = rd(b->s, &c, 1);
  complete(&b->done);
  while (!kthread_should_stop()) schedule_timeout_interruptible(1);
  return 0;
}

}  // namespace

// The master goes while a reader on the other CPU sleeps on the slave: the read ends with EIO.
KTEST_LATE(pty, master_close_ends_a_sleeping_slave_read) {
  instance in("/ktpts9", "");
  KASSERT_EQ(0, in.err);
  struct file *m = open_at(in, "ptmx");
  KASSERT_TRUE(!IS_ERR(m));
  KEXPECT_EQ(0, ioctl(m, kTIOCSPTLCK, 0));
  struct file *s = open_at(in, "0");
  KASSERT_TRUE(!IS_ERR(s));
  make_raw(s);
  static blocked_read b;
  b = {};
  b.s = s;
  init_completion(&b.done);
  struct task_struct *k = start_on(1, read_slave, &b, "pty-slave-r");
  KASSERT_TRUE(!IS_ERR(k));
  KEXPECT_WITHIN(HZ, b.started && waitqueue_active(&tty_of(s)->read_wait));
  close(m);
  KEXPECT_TRUE(wait_for_completion_timeout(&b.done, 5 * HZ) > 0);
  kthread_stop(k);
  KEXPECT_EQ(-EIO, b.result);
  close(s);
}
