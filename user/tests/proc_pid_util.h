/* Helpers of the /proc/<pid> suites: whole-file reads and writes, children that wait to be told,
 * and a process that has given up root. */
#ifndef VOREX_PROC_PID_UTIL_H
#define VOREX_PROC_PID_UTIL_H

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "statfs_util.h"
#include "utest.h"

/* Strings compared, both shown when they differ. */
#define UEXPECT_STREQ(want, got)                                                         \
  do {                                                                                   \
    const char *__w = (want), *__g = (got);                                              \
    if (strcmp(__w, __g)) {                                                              \
      char __m[160];                                                                     \
      snprintf(__m, sizeof(__m), "\"%.60s\" == \"%.60s\"", __g, __w);                    \
      utest_fail(ctx, __FILE__, __LINE__, __m, 0, 0, 0);                                 \
    }                                                                                    \
  } while (0)

/* /proc/<pid>/<name> into `path`. */
static inline const char *pid_file(char *path, size_t size, int pid, const char *name) {
  snprintf(path, size, "/proc/%d/%s", pid, name);
  return path;
}

/* Writes `text` (len bytes) to `path` in one call: the call's result (errno kept). */
static inline ssize_t write_file(const char *path, const void *text, size_t len) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, len);
  int err = errno;
  close(fd);
  errno = err;
  return n;
}

/* Reads up to size bytes of `path` in one call: the count, or -1 (errno kept). */
static inline ssize_t read_once(const char *path, void *buf, size_t size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size);
  int err = errno;
  close(fd);
  errno = err;
  return n;
}

/* A child that blocks until killed: its pid. */
static inline pid_t sleeping_child(void) {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

static inline void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

/* Becomes an ordinary user (uid and gid 1000, no capabilities) that may still read its own
 * /proc files: 0 or -1. */
static inline int become_user(void) {
  if (setgid(1000) || setuid(1000)) return -1;
  return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

/* Runs fn in a child and gives its exit status (the child's failures go to its own lines, so
 * fn returns 0 when all went well). */
static inline int in_child(int (*fn)(void *), void *arg) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn(arg));
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

#endif
