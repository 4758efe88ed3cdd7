/* A program for the kernel to start (as modprobe, the uevent helper or the power-off command):
 * appends what it was given and who it runs as to a log, then exits or sleeps as a control file
 * says.
 *
 * The log is $HELPER_LOG, or /tmp/helper.log (the module loader gets only a fixed environment).
 * One record per run, written at once:
 *   argv: A|B|C
 *   env: NAME=VALUE        (one line per variable, in order)
 *   ids: UID GID
 *   CapBnd: ... / CapInh: ...   (copied from /proc/self/status when /proc is mounted)
 *   parent: PPID NAME
 *   end
 * /tmp/helper.ctl, when present, holds "exit N" or "sleep N" (seconds, then exit 0). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char record[8192];
static size_t used;

static void add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void add(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(record + used, sizeof(record) - used, fmt, ap);
  va_end(ap);
  if (n > 0) used += (size_t)n < sizeof(record) - used ? (size_t)n : sizeof(record) - used - 1;
}

/* The value of the status file's line `key` ("CapBnd:") into out, or "?" when unreadable. */
static void status_line(const char *path, const char *key, char *out, size_t size) {
  snprintf(out, size, "?");
  FILE *f = fopen(path, "r");
  if (!f) return;
  char line[256];
  size_t klen = strlen(key);
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, key, klen)) continue;
    char *v = line + klen;
    v += strspn(v, " \t");
    v[strcspn(v, "\n")] = '\0';
    snprintf(out, size, "%s", v);
    break;
  }
  fclose(f);
}

int main(int argc, char **argv, char **envp) {
  add("argv:");
  for (int i = 0; i < argc; i++) add("%s%s", i ? "|" : " ", argv[i]);
  add("\n");
  for (char **e = envp; *e; e++) add("env: %s\n", *e);
  add("ids: %u %u\n", (unsigned)getuid(), (unsigned)getgid());
  char value[128], path[64];
  status_line("/proc/self/status", "CapBnd:", value, sizeof(value));
  add("CapBnd: %s\n", value);
  status_line("/proc/self/status", "CapInh:", value, sizeof(value));
  add("CapInh: %s\n", value);
  pid_t ppid = getppid();
  snprintf(path, sizeof(path), "/proc/%d/status", (int)ppid);
  status_line(path, "Name:", value, sizeof(value));
  add("parent: %d %s\nend\n", (int)ppid, value);

  const char *log = getenv("HELPER_LOG");
  int fd = open(log ? log : "/tmp/helper.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    if (write(fd, record, used) != (ssize_t)used) return 2;
    close(fd);
  }

  char ctl[64] = "";
  int cfd = open("/tmp/helper.ctl", O_RDONLY);
  if (cfd >= 0) {
    ssize_t n = read(cfd, ctl, sizeof(ctl) - 1);
    ctl[n > 0 ? n : 0] = '\0';
    close(cfd);
  }
  int arg;
  if (sscanf(ctl, "exit %d", &arg) == 1) return arg;
  if (sscanf(ctl, "sleep %d", &arg) == 1) sleep((unsigned)arg);
  return 0;
}
