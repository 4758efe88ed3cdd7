/* Pseudo-terminals as programs use them: glibc's posix_openpt, grantpt, unlockpt and ptsname over
 * /dev/ptmx (devtmpfs) and devpts on /dev/pts, packet mode, window sizes, job-control signals, the
 * two sides closing, and per-instance and system-wide limits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "statfs_util.h"
#include "utest.h"

#define DEVPTS_MAGIC 0x1cd1

/* /dev from devtmpfs and devpts on /dev/pts, as a system sets them up: 0, or -1. */
static int ensure_pts(void) {
  if (ensure_proc()) return -1;
  if (access("/dev/ptmx", F_OK) != 0) {
    mkdir("/dev", 0755);
    if (mount("devtmpfs", "/dev", "devtmpfs", 0, NULL)) return -1;
  }
  struct statfs s;
  mkdir("/dev/pts", 0755);
  if (statfs("/dev/pts", &s) == 0 && s.f_type == DEVPTS_MAGIC) return 0;
  return mount("devpts", "/dev/pts", "devpts", 0, "gid=5,mode=620");
}

static int sysctl_int(const char *name) {
  char path[64], text[32];
  snprintf(path, sizeof(path), "/proc/sys/kernel/pty/%s", name);
  return read_text(path, text, sizeof(text)) < 0 ? -1 : atoi(text);
}
static int set_sysctl_int(const char *name, int v) {
  char path[64], text[32];
  snprintf(path, sizeof(path), "/proc/sys/kernel/pty/%s", name);
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  int n = snprintf(text, sizeof(text), "%d\n", v);
  int r = write(fd, text, (size_t)n) == n ? 0 : -1;
  close(fd);
  return r;
}

/* A master with its slave open (unlocked): 0, or -1. */
static int open_pair(int *master, int *slave, int slave_flags) {
  *master = posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0 || grantpt(*master) || unlockpt(*master)) return -1;
  *slave = open(ptsname(*master), O_RDWR | O_NOCTTY | slave_flags);
  return *slave < 0 ? -1 : 0;
}

static void make_raw(int fd) {
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

/* Reads what arrives within a second. */
static ssize_t read_soon(int fd, void *buf, size_t n) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return -2;
  return read(fd, buf, n);
}

UTEST(pty, openpt_names_and_counts_the_slave) {
  UASSERT_EQ(0, ensure_pts());
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  UASSERT_TRUE(m >= 0);
  UEXPECT_EQ(0, grantpt(m));
  const char *name = ptsname(m);
  UASSERT_TRUE(name != NULL);
  UEXPECT_EQ(0, strcmp(name, "/dev/pts/0"));
  struct stat st;
  UASSERT_EQ(0, stat("/dev/pts/0", &st));
  UEXPECT_TRUE(S_ISCHR(st.st_mode));
  UEXPECT_EQ(136, (int)major(st.st_rdev));
  UEXPECT_EQ(0, (int)minor(st.st_rdev));
  UEXPECT_EQ(3, (int)st.st_ino);
  UEXPECT_EQ(5, (int)st.st_gid);
  UEXPECT_EQ(0620, (int)(st.st_mode & 07777));
  UEXPECT_EQ(1, sysctl_int("nr"));
  /* Locked until unlockpt. */
  UEXPECT_ERRNO(EIO, open("/dev/pts/0", O_RDWR | O_NOCTTY));
  UEXPECT_EQ(0, unlockpt(m));
  int s = open("/dev/pts/0", O_RDWR | O_NOCTTY);
  UEXPECT_TRUE(s >= 0);
  UEXPECT_TRUE(isatty(s));
  close(s);
  close(m);
  UEXPECT_EQ(0, sysctl_int("nr"));
}

UTEST(pty, packet_mode_status_bytes) {
  UASSERT_EQ(0, ensure_pts());
  int m, s;
  UASSERT_EQ(0, open_pair(&m, &s, 0));
  make_raw(m);
  int one = 1;
  UEXPECT_EQ(0, ioctl(m, TIOCPKT, &one));
  unsigned char buf[16];
  UEXPECT_EQ(1, write(s, "x", 1));
  UEXPECT_EQ(2, read_soon(m, buf, sizeof(buf)));
  UEXPECT_EQ(0, buf[0]);
  UEXPECT_EQ('x', buf[1]);
  UEXPECT_EQ(0, tcflush(s, TCIFLUSH));
  UEXPECT_EQ(1, read_soon(m, buf, sizeof(buf)));
  UEXPECT_EQ(TIOCPKT_FLUSHREAD, buf[0]);
  UEXPECT_EQ(0, tcflow(s, TCOOFF));
  UEXPECT_EQ(1, read_soon(m, buf, sizeof(buf)));
  UEXPECT_EQ(TIOCPKT_STOP, buf[0]);
  UEXPECT_EQ(0, tcflow(s, TCOON));
  UEXPECT_EQ(1, read_soon(m, buf, sizeof(buf)));
  UEXPECT_EQ(TIOCPKT_START, buf[0]);
  /* IXON with ^S and ^Q, then without: NOSTOP. (make_raw on the master set the slave's
   * settings, which took IXON away.) */
  struct termios t;
  tcgetattr(s, &t);
  t.c_iflag |= IXON;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VSTART] = 0x11;
  UEXPECT_EQ(0, tcsetattr(s, TCSANOW, &t));
  read_soon(m, buf, sizeof(buf)); /* whatever that posted */
  t.c_iflag &= ~IXON;
  UEXPECT_EQ(0, tcsetattr(s, TCSANOW, &t));
  UEXPECT_EQ(1, read_soon(m, buf, sizeof(buf)));
  UEXPECT_EQ(TIOCPKT_NOSTOP, buf[0]);
  close(s);
  close(m);
}

static volatile sig_atomic_t got_sig;
static void note_sig(int sig) { got_sig = sig; }

/* A child that makes the slave its controlling terminal and waits for one signal; the pipe says
 * when it is ready. */
static pid_t start_session(int s, int sig, int ready[2]) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(sig, note_sig);
    setsid();
    if (ioctl(s, TIOCSCTTY, 0)) _exit(10);
    if (write(ready[1], "r", 1) != 1) _exit(11);
    for (int i = 0; i < 200 && !got_sig; i++) usleep(10000);
    _exit(got_sig == sig ? 0 : 12);
  }
  char c;
  if (read(ready[0], &c, 1) != 1) return -1;
  return pid;
}

UTEST(pty, tiocsig_and_window_size_signal_the_slave_group) {
  UASSERT_EQ(0, ensure_pts());
  const struct {
    int sig;
    unsigned short rows; /* 0: TIOCSIG */
  } cases[] = {{SIGINT, 0}, {SIGWINCH, 40}};
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    int m, s, ready[2];
    UASSERT_EQ(0, open_pair(&m, &s, 0));
    UASSERT_EQ(0, pipe(ready));
    if (cases[i].rows) {
      struct winsize ws = {24, 80, 0, 0};
      UEXPECT_EQ(0, ioctl(m, TIOCSWINSZ, &ws));
    }
    pid_t pid = start_session(s, cases[i].sig, ready);
    UASSERT_TRUE(pid > 0);
    if (cases[i].rows) {
      struct winsize ws = {24, 80, 0, 0};
      UEXPECT_EQ(0, ioctl(m, TIOCSWINSZ, &ws)); /* the same size: no signal */
      ws.ws_row = cases[i].rows;
      UEXPECT_EQ(0, ioctl(m, TIOCSWINSZ, &ws));
      struct winsize back;
      UEXPECT_EQ(0, ioctl(s, TIOCGWINSZ, &back));
      UEXPECT_EQ(cases[i].rows, back.ws_row);
    } else {
      UEXPECT_ERRNO(EINVAL, ioctl(m, TIOCSIG, SIGKILL));
      UEXPECT_EQ(0, ioctl(m, TIOCSIG, SIGINT));
    }
    int status;
    UEXPECT_EQ(pid, waitpid(pid, &status, 0));
    UEXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
    close(s);
    close(m);
  }
}

UTEST(pty, nonblocking_write_stops_at_the_buffer_limit) {
  UASSERT_EQ(0, ensure_pts());
  int m, s;
  UASSERT_EQ(0, open_pair(&m, &s, 0));
  UASSERT_EQ(0, fcntl(m, F_SETFL, O_NONBLOCK));
  static char big[20000];
  memset(big, 'a', sizeof(big));
  ssize_t w = write(m, big, sizeof(big));
  UEXPECT_TRUE(w > 0 && w < (ssize_t)sizeof(big));
  /* The buffer may still be draining into the slave's discipline: write until it is full. */
  int eagain = 0;
  for (int i = 0; i < 100 && !eagain; i++) {
    if (write(m, big, sizeof(big)) < 0) eagain = errno == EAGAIN;
    usleep(1000);
  }
  UEXPECT_TRUE(eagain);
  close(s);
  close(m);
}

UTEST(pty, closing_either_side) {
  UASSERT_EQ(0, ensure_pts());
  int m, s;
  /* The master goes: the node goes, the slave is hung up. */
  UASSERT_EQ(0, open_pair(&m, &s, 0));
  char name[32];
  snprintf(name, sizeof(name), "%s", ptsname(m));
  close(m);
  UEXPECT_ERRNO(ENOENT, access(name, F_OK));
  char c;
  UEXPECT_EQ(0, read(s, &c, 1));
  struct pollfd p = {s, POLLIN, 0};
  UEXPECT_EQ(1, poll(&p, 1, 0));
  UEXPECT_TRUE(p.revents & POLLHUP);
  close(s);
  UEXPECT_EQ(0, sysctl_int("nr"));
  /* The slave goes: the master reads what is left, then EIO. */
  UASSERT_EQ(0, open_pair(&m, &s, 0));
  make_raw(m);
  UEXPECT_EQ(2, write(s, "ok", 2));
  close(s);
  char buf[8];
  UEXPECT_EQ(2, read_soon(m, buf, sizeof(buf)));
  UEXPECT_ERRNO(EIO, read(m, buf, sizeof(buf)));
  close(m);
}

/* Opens pairs through `ptmx` until one fails: how many opened; the descriptors stay open. */
static int open_all(const char *ptmx, int *fds, int max, int *err) {
  int n = 0;
  while (n < max) {
    int fd = open(ptmx, O_RDWR | O_NOCTTY);
    if (fd < 0) {
      *err = errno;
      break;
    }
    fds[n++] = fd;
  }
  return n;
}
static void close_all(int *fds, int n) {
  for (int i = 0; i < n; i++) close(fds[i]);
}

UTEST(pty, instance_and_system_limits) {
  UASSERT_EQ(0, ensure_pts());
  char dir[64], ptmx[80];
  UASSERT_EQ(0, fresh_dir(dir, sizeof(dir), "pts"));
  UASSERT_EQ(0, mount("devpts", dir, "devpts", 0, "max=2,ptmxmode=666"));
  snprintf(ptmx, sizeof(ptmx), "%s/ptmx", dir);
  int fds[16], err = 0;
  UEXPECT_EQ(2, open_all(ptmx, fds, 16, &err));
  UEXPECT_EQ(ENOSPC, err);
  int other = posix_openpt(O_RDWR | O_NOCTTY);
  UEXPECT_TRUE(other >= 0);
  close(other);
  close_all(fds, 2);
  UEXPECT_EQ(0, umount(dir));

  /* Outside the initial mount namespace the reserve is not available. */
  int saved = sysctl_int("max");
  UASSERT_EQ(0, set_sysctl_int("max", 1030));
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL)) _exit(10);
    if (mount("devpts", dir, "devpts", 0, "ptmxmode=666")) _exit(11);
    int e = 0;
    int n = open_all(ptmx, fds, 16, &e);
    _exit(n == 6 && e == ENOSPC ? 0 : 20 + n);
  }
  int status;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  UEXPECT_EQ(0, set_sysctl_int("max", saved));
  rmdir(dir);
}

UTEST(pty, ptmx_copy_without_pts_beside_it) {
  UASSERT_EQ(0, ensure_pts());
  char dir[64], node[80];
  UASSERT_EQ(0, fresh_dir(dir, sizeof(dir), "ptmx"));
  snprintf(node, sizeof(node), "%s/ptmx", dir);
  UASSERT_EQ(0, mknod(node, S_IFCHR | 0666, makedev(5, 2)));
  UEXPECT_ERRNO(ENODEV, open(node, O_RDWR | O_NOCTTY));
  unlink(node);
  rmdir(dir);
}
