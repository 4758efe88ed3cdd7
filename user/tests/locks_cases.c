/* Record locks and flock as programs use them, on a tmpfs of the case's own: fcntl's classic and
 * open-file locks between processes, what close takes away, flock's conversions and refusals,
 * deadlocks, interrupted waits and mandatory locking. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* A fresh tmpfs (mounted with `flags`) holding a 100-byte file of `mode`: its path in `name`, and
 * a descriptor open for reading and writing. */
static int lock_file(struct utest_ctx *ctx, char *name, size_t size, unsigned long flags, mode_t mode) {
  char dir[64];
  snprintf(dir, sizeof(dir), "/tmp/locks-%d", getpid());
  mkdir(dir, 0755);
  if (mount("tmpfs", dir, "tmpfs", flags, 0) != 0) {
    UEXPECT_EQ(0, errno);
    return -1;
  }
  snprintf(name, size, "%s/f", dir);
  int fd = open(name, O_RDWR | O_CREAT, 0644);
  UEXPECT_TRUE(fd >= 0);
  if (fd < 0) return -1;
  UEXPECT_EQ(0, fchmod(fd, mode));
  char data[100];
  memset(data, 'x', sizeof(data));
  UEXPECT_EQ(100, write(fd, data, sizeof(data)));
  return fd;
}

static int set_lock(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock l = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len};
  return fcntl(fd, cmd, &l);
}

/* A child that takes `type` over [start, start + len) on its own open of `name` and holds it until
 * the parent writes to `go`; it tells the parent by writing to `ready`. */
static pid_t holder(const char *name, int cmd, short type, off_t start, off_t len, int ready[2], int go[2]) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(name, O_RDWR);
  char c = set_lock(fd, cmd, type, start, len) == 0 ? 'k' : 'e';
  if (write(ready[1], &c, 1) != 1) _exit(2);
  if (read(go[0], &c, 1) != 1) _exit(3);
  _exit(0);
}

static void release(struct utest_ctx *ctx, pid_t pid, int go[2]) {
  int status = -1;
  UEXPECT_EQ(1, write(go[1], "g", 1));
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
}

UTEST(locks, getlk_names_the_other_holder) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  int ready[2], go[2];
  UASSERT_EQ(0, pipe(ready));
  UASSERT_EQ(0, pipe(go));
  pid_t pid = holder(name, F_SETLK, F_WRLCK, 10, 10, ready, go);
  char c = 0;
  UASSERT_EQ(1, read(ready[0], &c, 1));
  UEXPECT_EQ('k', c);

  struct flock l = {.l_type = F_RDLCK, .l_whence = SEEK_END, .l_start = -95, .l_len = 50};
  UEXPECT_EQ(0, fcntl(fd, F_GETLK, &l));
  UEXPECT_EQ(F_WRLCK, l.l_type);
  UEXPECT_EQ(pid, l.l_pid);
  UEXPECT_EQ(SEEK_SET, l.l_whence);
  UEXPECT_EQ(10, l.l_start);
  UEXPECT_EQ(10, l.l_len);
  UEXPECT_ERRNO(EAGAIN, set_lock(fd, F_SETLK, F_RDLCK, 19, 1));
  UEXPECT_EQ(0, set_lock(fd, F_SETLK, F_RDLCK, 20, 10));
  /* A write lock needs a descriptor open for writing. */
  int ro = open(name, O_RDONLY);
  UEXPECT_ERRNO(EBADF, set_lock(ro, F_SETLK, F_WRLCK, 50, 1));
  /* The open-file forms: no pid in the request, and none in the answer. */
  UEXPECT_ERRNO(EINVAL, fcntl(fd, F_OFD_SETLK, &(struct flock){.l_type = F_WRLCK, .l_len = 1, .l_pid = 5}));
  UEXPECT_EQ(0, set_lock(ro, F_OFD_SETLK, F_RDLCK, 60, 5));
  l = (struct flock){.l_type = F_WRLCK, .l_start = 60, .l_len = 1};
  UEXPECT_EQ(0, fcntl(fd, F_OFD_GETLK, &l));
  UEXPECT_EQ(F_RDLCK, l.l_type);
  UEXPECT_EQ(-1, l.l_pid);
  /* The plain fcntl call knows no open-file commands. */
  UEXPECT_ERRNO(EINVAL, syscall(SYS_fcntl, fd, 36, &l));
  release(ctx, pid, go);
}

UTEST(locks, close_of_a_dup_drops_classic_locks_only) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  int ofd = open(name, O_RDWR);
  UEXPECT_EQ(0, set_lock(fd, F_SETLK, F_WRLCK, 0, 10));
  UEXPECT_EQ(0, set_lock(ofd, F_OFD_SETLK, F_WRLCK, 20, 10));
  int dup_fd = dup(fd);
  UEXPECT_EQ(0, close(dup_fd));
  /* Seen from another process: the classic lock went with the close, the open-file one stays. */
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    int cfd = open(name, O_RDWR);
    int ok = set_lock(cfd, F_SETLK, F_WRLCK, 0, 10) == 0 && set_lock(cfd, F_SETLK, F_WRLCK, 25, 1) == -1 &&
             errno == EAGAIN;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
  close(ofd);
  UEXPECT_EQ(0, set_lock(fd, F_SETLK, F_WRLCK, 25, 1));
}

UTEST(locks, flock_conversion_and_refusals) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  int other = open(name, O_RDONLY);
  UEXPECT_EQ(0, flock(fd, LOCK_SH));
  UEXPECT_EQ(0, flock(other, LOCK_SH | LOCK_NB));
  UEXPECT_ERRNO(EAGAIN, flock(fd, LOCK_EX | LOCK_NB));
  /* The shared lock went first: the other file can now have it all. */
  UEXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  UEXPECT_ERRNO(EINVAL, flock(fd, 3));
  UEXPECT_EQ(0, flock(fd, LOCK_UN));
  int path = open(name, O_PATH);
  UEXPECT_ERRNO(EBADF, flock(path, LOCK_SH));
}

static void on_alarm(int sig) { (void)sig; }

UTEST(locks, deadlock_and_interrupted_wait) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  int ready[2], go[2];
  UASSERT_EQ(0, pipe(ready));
  UASSERT_EQ(0, pipe(go));
  UEXPECT_EQ(0, set_lock(fd, F_SETLK, F_WRLCK, 1, 1));
  /* The child holds byte 0 and then waits for byte 1. */
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    int cfd = open(name, O_RDWR);
    char c = set_lock(cfd, F_SETLK, F_WRLCK, 0, 1) == 0 ? 'k' : 'e';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    _exit(set_lock(cfd, F_SETLKW, F_WRLCK, 1, 1) == 0 ? 0 : 1);
  }
  char c = 0;
  UASSERT_EQ(1, read(ready[0], &c, 1));
  UEXPECT_EQ('k', c);
  usleep(100000); /* the child is asleep on byte 1 by now */
  UEXPECT_ERRNO(EDEADLK, set_lock(fd, F_SETLKW, F_WRLCK, 0, 1));
  /* Between open files the cycle is not looked for: the wait lasts until a signal ends it. */
  struct sigaction sa = {.sa_handler = on_alarm};
  sigaction(SIGALRM, &sa, 0);
  alarm(1);
  UEXPECT_ERRNO(EINTR, set_lock(fd, F_OFD_SETLKW, F_WRLCK, 0, 1));
  UEXPECT_EQ(0, set_lock(fd, F_SETLK, F_UNLCK, 1, 1));
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
}

UTEST(locks, mandatory_locks_on_a_mand_mount) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), MS_MANDLOCK, 02644);
  UASSERT_TRUE(fd >= 0);
  int ready[2], go[2];
  UASSERT_EQ(0, pipe(ready));
  UASSERT_EQ(0, pipe(go));
  pid_t pid = holder(name, F_SETLK, F_WRLCK, 0, 10, ready, go);
  char c = 0;
  UASSERT_EQ(1, read(ready[0], &c, 1));
  UEXPECT_EQ('k', c);
  int nb = open(name, O_RDWR | O_NONBLOCK);
  UEXPECT_ERRNO(EAGAIN, pwrite(nb, "y", 1, 5));
  UEXPECT_ERRNO(EAGAIN, pread(nb, &c, 1, 5));
  UEXPECT_EQ(1, pwrite(nb, "y", 1, 50));
  /* A shared writable mapping while another owner holds a lock. */
  UEXPECT_TRUE(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EAGAIN);
  /* The file's own open-file lock does not block its I/O. */
  UEXPECT_EQ(0, set_lock(nb, F_OFD_SETLK, F_RDLCK, 40, 10));
  UEXPECT_EQ(1, pread(nb, &c, 1, 45));
  /* A blocking write waits for the unlock. */
  pid_t writer = fork();
  UASSERT_TRUE(writer >= 0);
  if (writer == 0) {
    int wfd = open(name, O_RDWR);
    _exit(pwrite(wfd, "z", 1, 5) == 1 ? 0 : 1);
  }
  usleep(100000);
  int status = -1;
  UEXPECT_EQ(0, waitpid(writer, &status, WNOHANG));
  release(ctx, pid, go);
  UEXPECT_EQ(writer, waitpid(writer, &status, 0));
  UEXPECT_EQ(0, status);

  /* With a shared writable mapping, no record lock may be set. */
  close(nb);
  void *map = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  UASSERT_TRUE(map != MAP_FAILED);
  UEXPECT_ERRNO(EAGAIN, set_lock(fd, F_SETLK, F_WRLCK, 0, 1));
  munmap(map, 4096);

  /* The same file once the mount no longer allows mandatory locks is never blocked. */
  char dir[64];
  snprintf(dir, sizeof(dir), "/tmp/locks-%d", getpid());
  UEXPECT_EQ(0, mount("tmpfs", dir, "tmpfs", MS_REMOUNT, 0));
  pid = holder(name, F_SETLK, F_WRLCK, 0, 10, ready, go);
  UASSERT_EQ(1, read(ready[0], &c, 1));
  UEXPECT_EQ('k', c);
  nb = open(name, O_RDWR | O_NONBLOCK);
  UEXPECT_EQ(1, pwrite(nb, "y", 1, 5));
  release(ctx, pid, go);
}

/* Two processes serialised by flock on one file, as flock(1) serialises shells; /proc/locks shows
 * the holder with the waiter under it. */
UTEST(locks, flock_serialises_and_proc_locks_lists_it) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  mkdir("/tmp/locks-proc", 0755);
  UASSERT_EQ(0, mount("proc", "/tmp/locks-proc", "proc", 0, 0));
  int ready[2], go[2];
  UASSERT_EQ(0, pipe(ready));
  UASSERT_EQ(0, pipe(go));
  pid_t holder_pid = fork();
  UASSERT_TRUE(holder_pid >= 0);
  if (holder_pid == 0) {
    int hfd = open(name, O_RDONLY);
    char c = flock(hfd, LOCK_EX) == 0 ? 'k' : 'e';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  UASSERT_EQ(1, read(ready[0], &c, 1));
  UEXPECT_EQ('k', c);
  /* A non-blocking attempt fails at once. */
  UEXPECT_ERRNO(EWOULDBLOCK, flock(fd, LOCK_EX | LOCK_NB));
  pid_t waiter_pid = fork();
  UASSERT_TRUE(waiter_pid >= 0);
  if (waiter_pid == 0) {
    int wfd = open(name, O_RDONLY);
    _exit(flock(wfd, LOCK_EX) == 0 ? 0 : 1);
  }
  usleep(200000); /* the waiter is asleep by now */
  static char text[4096];
  int pfd = open("/tmp/locks-proc/locks", O_RDONLY);
  UASSERT_TRUE(pfd >= 0);
  ssize_t n = read(pfd, text, sizeof(text) - 1);
  UASSERT_TRUE(n > 0);
  text[n] = 0;
  close(pfd);
  char want[80];
  snprintf(want, sizeof(want), ": FLOCK  ADVISORY  WRITE %d ", holder_pid);
  UEXPECT_TRUE(strstr(text, want) != 0);
  snprintf(want, sizeof(want), ": -> FLOCK  ADVISORY  WRITE %d ", waiter_pid);
  UEXPECT_TRUE(strstr(text, want) != 0);
  if (!strstr(text, want)) printf("%s", text);
  int status = -1;
  UEXPECT_EQ(0, waitpid(waiter_pid, &status, WNOHANG));
  release(ctx, holder_pid, go);
  UEXPECT_EQ(waiter_pid, waitpid(waiter_pid, &status, 0));
  UEXPECT_EQ(0, status);
  umount("/tmp/locks-proc");
}

static int race_fd;
static char race_stack[16384] __attribute__((aligned(16)));
static int race_close(void *arg) {
  (void)arg;
  close(race_fd);
  return 0;
}

/* A thread closes the descriptor while another sets a classic lock through it: the call either
 * wins (and the close then drops the lock) or fails with EBADF; either way no lock is left. */
UTEST(locks, close_racing_a_classic_lock_leaves_none) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  for (int i = 0; i < 40; i++) {
    race_fd = open(name, O_RDWR);
    UASSERT_TRUE(race_fd >= 0);
    /* The closer shares the address space and the descriptor table, as a thread does. */
    pid_t closer = clone(race_close, race_stack + sizeof(race_stack), CLONE_VM | CLONE_FILES | SIGCHLD, 0);
    UASSERT_TRUE(closer > 0);
    int r = set_lock(race_fd, F_SETLKW, F_WRLCK, 0, 1);
    if (r != 0) UEXPECT_EQ(EBADF, errno);
    UEXPECT_EQ(closer, waitpid(closer, 0, 0));
    /* Another process gets the byte at once. */
    pid_t pid = fork();
    UASSERT_TRUE(pid >= 0);
    if (pid == 0) _exit(set_lock(fd, F_SETLK, F_WRLCK, 0, 1) == 0 ? 0 : 1);
    int status = -1;
    UEXPECT_EQ(pid, waitpid(pid, &status, 0));
    UEXPECT_EQ(0, status);
  }
}

/* A descriptor's fdinfo lists the locks held through it, in the /proc/locks format. */
UTEST(locks, fdinfo_lists_the_lock) {
  char name[80];
  int fd = lock_file(ctx, name, sizeof(name), 0, 0644);
  UASSERT_TRUE(fd >= 0);
  mkdir("/tmp/locks-proc", 0755);
  UASSERT_EQ(0, mount("proc", "/tmp/locks-proc", "proc", 0, 0));
  char path[80];
  snprintf(path, sizeof(path), "/tmp/locks-proc/self/fdinfo/%d", fd);
  static char text[1024];
  int pfd = open(path, O_RDONLY);
  UASSERT_TRUE(pfd >= 0);
  ssize_t n = read(pfd, text, sizeof(text) - 1);
  close(pfd);
  UASSERT_TRUE(n > 0);
  text[n] = 0;
  UEXPECT_TRUE(strstr(text, "lock:") == 0);

  UEXPECT_EQ(0, set_lock(fd, F_SETLK, F_WRLCK, 0, 0));
  pfd = open(path, O_RDONLY);
  UASSERT_TRUE(pfd >= 0);
  n = read(pfd, text, sizeof(text) - 1);
  close(pfd);
  UASSERT_TRUE(n > 0);
  text[n] = 0;
  struct stat st;
  UASSERT_EQ(0, fstat(fd, &st));
  char head[80], tail[80];
  snprintf(head, sizeof(head), "lock:\t1: POSIX  ADVISORY  WRITE %d 00:", getpid());
  snprintf(tail, sizeof(tail), ":%lu 0 EOF\n", (unsigned long)st.st_ino);
  char *at = strstr(text, head);
  UEXPECT_TRUE(at != 0);
  UEXPECT_TRUE(at && strstr(at, tail) != 0);
  if (!at) printf("%s", text);
  umount("/tmp/locks-proc");
}
