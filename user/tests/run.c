/*
 * The test runner, started as the first process (rdinit=/tests/run). Its environment (the boot
 * command line's undotted NAME=VALUE words) names what to run:
 *   utest=SUITE                 /tests/utest SUITE (SUITE as utest takes it: "all", a list)
 *   utest_run=PATH [utest_args=A,B,...]   PATH with the arguments A, B, ...
 * It runs the program with its standard output and error on a pipe, copies what comes through to
 * the console line by line, counts the "utest: PASS" and "utest: FAIL" lines, and adds a FAIL line
 * of its own for a bad ending:
 *   utest: FAIL PATH: exit status N
 *   utest: FAIL PATH: killed by signal N
 *   utest: FAIL PATH: exec failed: -E
 * A program that printed no case line and exited 0 counts as one case passed. Last comes
 *   utest: done, N passed, M failed
 * which is the runner's alone: a program's line that starts like it is copied behind "> ", so
 * that whoever watches the console can stop at the first summary.
 * and the run ends: power-off when nothing failed, restart otherwise. Where the system cannot do
 * either, the runner waits for good and whoever watches the console stops the machine.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#define UTEST_PROGRAM "/tests/utest"
#define MAX_ARGS 32

static int passed, failed;

static void out(const char *s, size_t n) {
  while (n) {
    ssize_t w = write(1, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return; /* nowhere left to report to */
    s += w;
    n -= (size_t)w;
  }
}

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if ((size_t)n >= sizeof(line)) n = sizeof(line) - 1;
  out(line, (size_t)n);
}

/* One complete line of the program's output (without its newline). */
static void line_out(const char *s, size_t n) {
  if (n >= 12 && !memcmp(s, "utest: PASS ", 12)) passed++;
  if (n >= 12 && !memcmp(s, "utest: FAIL ", 12)) failed++;
  if (n >= 11 && !memcmp(s, "utest: done", 11)) out("> ", 2);
  out(s, n);
  out("\n", 1);
}

/* The program's output, cut into lines. A line longer than the buffer is copied in pieces (and
 * is no case line). */
struct lines {
  char buf[1024];
  size_t len;
};

static void lines_feed(struct lines *l, const char *p, size_t n) {
  while (n) {
    const char *nl = memchr(p, '\n', n);
    size_t take = nl ? (size_t)(nl - p) : n;
    size_t room = sizeof(l->buf) - l->len;
    if (take > room) take = room;
    memcpy(l->buf + l->len, p, take);
    l->len += take;
    p += take;
    n -= take;
    if (n && *p == '\n') {
      line_out(l->buf, l->len);
      l->len = 0;
      p++;
      n--;
    } else if (l->len == sizeof(l->buf)) {
      out(l->buf, l->len);
      l->len = 0;
    }
  }
}

static void lines_end(struct lines *l) {
  if (l->len) line_out(l->buf, l->len);
  l->len = 0;
}

/* Reads what is there now; 0 at end of file, -1 when nothing is waiting. */
static int drain(int fd, struct lines *l) {
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      lines_feed(l, buf, (size_t)n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? -1 : 0;
  }
}

/* Splits "A,B,..." into argv[0..]; the string is cut in place. -1 for more than `max`. */
static int split_args(char *list, char **argv, int max) {
  int n = 0;
  for (char *p = list; p && *p;) {
    if (n == max) return -1;
    char *comma = strchr(p, ',');
    if (comma) *comma++ = '\0';
    argv[n++] = p;
    p = comma;
  }
  return n;
}

static void run(const char *path, char **argv) {
  int outp[2], errp[2];
  /* errp carries exec's error back: its write end closes on a successful exec. */
  if (pipe(outp) < 0 || pipe(errp) < 0 || fcntl(errp[1], F_SETFD, FD_CLOEXEC) < 0) {
    say("utest: FAIL %s: pipe: -%d\n", path, errno);
    failed++;
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    say("utest: FAIL %s: fork: -%d\n", path, errno);
    failed++;
    return;
  }
  if (pid == 0) {
    close(outp[0]);
    close(errp[0]);
    if (dup2(outp[1], 1) < 0 || dup2(outp[1], 2) < 0) _exit(127);
    /* Without a console the pipe may have taken descriptor 1 or 2 itself. */
    if (outp[1] > 2) close(outp[1]);
    execve(path, argv, environ);
    int e = errno;
    (void)!write(errp[1], &e, sizeof(e));
    _exit(127);
  }
  close(outp[1]);
  close(errp[1]);
  /* The output is read until its end or until the program has ended and nothing more is
   * waiting: something it started may keep the pipe open after it is gone. */
  fcntl(outp[0], F_SETFL, O_NONBLOCK);
  struct lines l = {.len = 0};
  int status = 0, ended = 0;
  for (;;) {
    if (drain(outp[0], &l) == 0) break;
    if (ended) break;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = 1; /* one more read for what it wrote last */
      continue;
    }
    struct pollfd p = {.fd = outp[0], .events = POLLIN};
    poll(&p, 1, 1000);
  }
  lines_end(&l);
  close(outp[0]);
  if (!ended) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  int exec_errno = 0;
  if (read(errp[0], &exec_errno, sizeof(exec_errno)) == (ssize_t)sizeof(exec_errno)) {
    say("utest: FAIL %s: exec failed: -%d\n", path, exec_errno);
    failed++;
  } else if (WIFSIGNALED(status)) {
    say("utest: FAIL %s: killed by signal %d\n", path, WTERMSIG(status));
    failed++;
  } else if (WEXITSTATUS(status)) {
    say("utest: FAIL %s: exit status %d\n", path, WEXITSTATUS(status));
    failed++;
  } else if (passed + failed == 0) {
    passed++;
  }
  close(errp[0]);
}

int main(void) {
  char *argv[MAX_ARGS + 2];
  const char *suite = getenv("utest");
  char *path = getenv("utest_run");
  char *args = getenv("utest_args");
  if (suite && path) {
    say("utest: FAIL /tests/run: both utest= and utest_run= given\n");
    failed++;
  } else if (suite) {
    argv[0] = UTEST_PROGRAM;
    argv[1] = (char *)suite;
    argv[2] = 0;
    run(UTEST_PROGRAM, argv);
  } else if (path) {
    argv[0] = path;
    int n = args ? split_args(args, argv + 1, MAX_ARGS) : 0;
    if (n < 0) {
      say("utest: FAIL /tests/run: more than %d arguments in utest_args=\n", MAX_ARGS);
      failed++;
    } else {
      argv[n + 1] = 0;
      run(path, argv);
    }
  } else {
    say("utest: FAIL /tests/run: neither utest= nor utest_run= given\n");
    failed++;
  }
  say("utest: done, %d passed, %d failed\n", passed, failed);
  sync();
  reboot(failed ? RB_AUTOBOOT : RB_POWER_OFF);
  /* Power off (or restart after a failure) ends the model; should the call be refused, wait for
   * the watcher, which stops the machine once the summary is out. */
  for (;;) pause();
}
