/* Helpers of the statfs, sync and mount-table cases: running a busybox applet with its output
 * captured, reading a whole file, finding a line by one of its fields, and a fresh directory. */
#ifndef VOREX_STATFS_UTIL_H
#define VOREX_STATFS_UTIL_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs /bin/busybox with `argv` (argv[0] the applet, null-ended), standard output and error in
 * `out` (NUL-ended, cut at size - 1): the exit status, or -1 when it did not exit. */
static inline int run_busybox(char *out, size_t size, const char *const *argv) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    execv("/bin/busybox", (char *const *)argv);
    _exit(127);
  }
  close(p[1]);
  size_t n = 0;
  ssize_t r;
  while ((r = read(p[0], out + n, size - 1 - n)) > 0) n += (size_t)r;
  out[n] = 0;
  close(p[0]);
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/* The whole file in `buf` (NUL-ended): its length, or -1. */
static inline int read_text(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  size_t n = 0;
  ssize_t r;
  while (n + 1 < size && (r = read(fd, buf + n, size - 1 - n)) > 0) n += (size_t)r;
  buf[n] = 0;
  close(fd);
  return (int)n;
}

/* Copies into `line` the first line of `text` whose blank-separated field number `field` (from 0)
 * is `value`: 1, or 0 when there is none. */
static inline int find_line(const char *text, int field, const char *value, char *line, size_t size) {
  size_t vlen = strlen(value);
  for (const char *l = text; *l;) {
    const char *end = strchr(l, '\n');
    if (!end) end = l + strlen(l);
    const char *f = l;
    for (int i = 0; i < field && f < end; i++) {
      f = memchr(f, ' ', (size_t)(end - f));
      if (!f) break;
      f++;
    }
    if (f && f < end && (size_t)(end - f) >= vlen && !memcmp(f, value, vlen) && (f + vlen == end || f[vlen] == ' ')) {
      size_t n = (size_t)(end - l) < size - 1 ? (size_t)(end - l) : size - 1;
      memcpy(line, l, n);
      line[n] = 0;
      return 1;
    }
    l = *end ? end + 1 : end;
  }
  return 0;
}

/* A new empty directory /tmp/<tag>-<pid> in `path`: 0, or -1. */
static inline int fresh_dir(char *path, size_t size, const char *tag) {
  snprintf(path, size, "/tmp/%s-%d", tag, (int)getpid());
  mkdir("/tmp", 01777);
  return mkdir(path, 0755);
}

/* /proc mounted (the runner does not mount it): 0, or -1. */
static inline int ensure_proc(void) {
  if (access("/proc/self", F_OK) == 0) return 0;
  mkdir("/proc", 0555);
  return mount("proc", "/proc", "proc", 0, NULL);
}

#endif
