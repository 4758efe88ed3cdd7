/* Programs the kernel starts, seen from the program: the module loader run for a missing file
 * system type, the uevent helper, and the capability masks that bound both. /tests/helper-log
 * stands in for each and logs what it got (argv, environment, ids, capability sets, parent). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

#define LOG "/tmp/helper.log"

static void need_proc_sys(void) {
  mkdir("/proc", 0755);
  mkdir("/sys", 0755);
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
  if (access("/sys/class", F_OK) != 0) mount("sysfs", "/sys", "sysfs", 0, NULL);
}

static int write_text(const char *path, const char *text) {
  need_proc_sys();
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -errno;
  int n = write(fd, text, strlen(text));
  int err = n < 0 ? -errno : 0;
  close(fd);
  return err;
}

static int read_text(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -errno;
  int n = read(fd, buf, size - 1);
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  return n;
}

/* Waits (up to about 3 s) for a complete record in the log; its text into buf, or "". */
static int read_log(char *buf, size_t size) {
  for (int i = 0; i < 300; i++) {
    if (read_text(LOG, buf, size) > 0 && strstr(buf, "\nend\n")) return 1;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  buf[0] = '\0';
  return 0;
}

/* Whether line `line` (whole, without its newline) is in text. */
static int has_line(const char *text, const char *line) {
  size_t len = strlen(line);
  for (const char *p = text; (p = strstr(p, line)); p++)
    if ((p == text || p[-1] == '\n') && p[len] == '\n') return 1;
  return 0;
}

static int count_prefix(const char *text, const char *prefix) {
  int n = 0;
  size_t len = strlen(prefix);
  for (const char *p = text; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : NULL)
    if (!strncmp(p, prefix, len)) n++;
  return n;
}

/* Asks the kernel for the module of a missing file system type; the loader runs to its end. */
static void request_fs_module(const char *type) {
  unlink(LOG);
  mkdir("/mnt", 0755);
  mount("none", "/mnt", type, 0, NULL);
}

UTEST(umh, module_loader_gets_its_fixed_arguments) {
  UASSERT_EQ(0, write_text("/proc/sys/kernel/modprobe", "/tests/helper-log"));
  request_fs_module("vxnofs");
  char log[8192];
  UASSERT_TRUE(read_log(log, sizeof(log)));
  UEXPECT_TRUE(has_line(log, "argv: /tests/helper-log|-q|--|fs-vxnofs"));
  /* Only the three variables: nothing of the caller's environment. */
  UEXPECT_EQ(3, count_prefix(log, "env: "));
  UEXPECT_TRUE(has_line(log, "env: HOME=/"));
  UEXPECT_TRUE(has_line(log, "env: TERM=vorex"));
  UEXPECT_TRUE(has_line(log, "env: PATH=/sbin:/usr/sbin:/bin:/usr/bin"));
  UEXPECT_TRUE(has_line(log, "ids: 0 0"));
  UEXPECT_TRUE(has_line(log, "CapBnd: 0000003fffffffff"));
  UEXPECT_TRUE(has_line(log, "CapInh: 0000000000000000"));
  /* Waited for to its end: the child of a kernel worker. */
  UEXPECT_TRUE(strstr(log, "\nparent: ") && strstr(log, " kworker/"));
}

UTEST(umh, empty_loader_path_starts_nothing) {
  UASSERT_EQ(0, write_text("/proc/sys/kernel/modprobe", "\n"));
  char path[64];
  UEXPECT_EQ(1, read_text("/proc/sys/kernel/modprobe", path, sizeof(path)));
  request_fs_module("vxnofs");
  UEXPECT_EQ(-ENOENT, read_text(LOG, path, sizeof(path)));
  UEXPECT_EQ(0, write_text("/proc/sys/kernel/modprobe", "/sbin/modprobe"));
}

UTEST(umh, uevent_helper_gets_the_event) {
  UASSERT_EQ(0, write_text("/proc/sys/kernel/hotplug", "/tests/helper-log"));
  unlink(LOG);
  UASSERT_EQ(0, write_text("/sys/class/mem/null/uevent", "add"));
  char log[8192];
  int got = read_log(log, sizeof(log));
  UEXPECT_EQ(0, write_text("/proc/sys/kernel/hotplug", "\n"));
  UASSERT_TRUE(got);
  UEXPECT_TRUE(has_line(log, "argv: /tests/helper-log|mem"));
  UEXPECT_TRUE(has_line(log, "env: ACTION=add"));
  UEXPECT_TRUE(has_line(log, "env: DEVPATH=/devices/virtual/mem/null"));
  UEXPECT_TRUE(has_line(log, "env: SUBSYSTEM=mem"));
  UEXPECT_EQ(1, count_prefix(log, "env: SEQNUM="));
  UEXPECT_TRUE(has_line(log, "env: HOME=/"));
  UEXPECT_TRUE(has_line(log, "env: PATH=/sbin:/bin:/usr/sbin:/usr/bin"));
  /* Nobody waits for it: kthreadd is the parent and reaps it. */
  UEXPECT_TRUE(strstr(log, "\nparent: 2 kthreadd\n") != NULL);
}

struct cap_header {
  unsigned version;
  int pid;
};
struct cap_data {
  unsigned effective, permitted, inheritable;
};

/* In a child: drops capability `cap` from the effective set, or becomes uid 1000 (cap < 0),
 * then writes the full mask; the write's error comes back as the exit status. */
static int write_mask_without(int cap) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cap < 0) {
      if (setuid(1000)) _exit(99);
    } else {
      struct cap_header h = {0x20080522u, 0};
      struct cap_data d[2];
      if (syscall(SYS_capget, &h, d)) _exit(98);
      d[cap / 32].effective &= ~(1u << (cap % 32));
      if (syscall(SYS_capset, &h, d)) _exit(97);
    }
    _exit(-write_text("/proc/sys/kernel/usermodehelper/bset", "4294967295\t63"));
  }
  int status = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/* Last in the suite: the masks only ever narrow, for the rest of the boot. */
UTEST(umh, capability_masks_only_narrow) {
  UASSERT_EQ(0, write_text("/proc/sys/kernel/modprobe", "/tests/helper-log"));
  char text[64];
  UASSERT_TRUE(read_text("/proc/sys/kernel/usermodehelper/bset", text, sizeof(text)) > 0);
  UEXPECT_EQ(0, strcmp("4294967295\t63\n", text));
  UEXPECT_TRUE(read_text("/proc/sys/kernel/usermodehelper/inheritable", text, sizeof(text)) > 0);
  UEXPECT_EQ(0, strcmp("4294967295\t63\n", text));
  /* Both capabilities are needed; an ordinary user cannot open the file at all (mode 0600). */
  UEXPECT_EQ(EPERM, write_mask_without(8));
  UEXPECT_EQ(EPERM, write_mask_without(16));
  UEXPECT_EQ(EACCES, write_mask_without(-1));

  static const struct {
    const char *write, *read, *capbnd;
  } steps[] = {
      {"4294967295\t62", "4294967295\t62\n", "CapBnd: 0000003effffffff"},
      {"4294967295\t63", "4294967295\t62\n", "CapBnd: 0000003effffffff"}, /* not given back */
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
    UEXPECT_EQ(0, write_text("/proc/sys/kernel/usermodehelper/bset", steps[i].write));
    UEXPECT_TRUE(read_text("/proc/sys/kernel/usermodehelper/bset", text, sizeof(text)) > 0);
    UEXPECT_EQ(0, strcmp(steps[i].read, text));
    request_fs_module("vxnofs");
    char log[8192];
    UASSERT_TRUE(read_log(log, sizeof(log)));
    UEXPECT_TRUE(has_line(log, steps[i].capbnd));
  }
  UEXPECT_EQ(0, write_text("/proc/sys/kernel/modprobe", "/sbin/modprobe"));
}
