/* Small whole-file reads and writes of the text files under /proc and /sys. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* The file's text into buf (NUL-terminated), or "" when it cannot be read; returns buf. */
static inline const char *read_text_into(const char *path, char *buf, size_t size) {
  buf[0] = '\0';
  int fd = open(path, O_RDONLY);
  if (fd < 0) return buf;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

/* -errno of the write, or 0. */
static inline int write_text(const char *path, const char *s) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -errno;
  int r = write(fd, s, strlen(s)) < 0 ? -errno : 0;
  close(fd);
  return r;
}
