/* System sleep and quality of service as a program sees them: /sys/power's state, pm_async and
 * pm_freeze_timeout files, and a holder of /dev/cpu_dma_latency (a node made with mknod from the
 * minor /proc/misc gives). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file_text.h"
#include "utest.h"

static char text[1024];

/* The file's text (NUL-terminated), or "" when it cannot be read. */
static const char *read_text(const char *path) { return read_text_into(path, text, sizeof(text)); }

static int mount_sys(void) {
  mkdir("/sys", 0755);
  if (access("/sys/power/state", R_OK) != 0 && mount("sysfs", "/sys", "sysfs", 0, NULL) != 0) return -1;
  return 0;
}

UTEST(power, sys_power_files) {
  UASSERT_EQ(0, mount_sys());
  /* No platform operations: only suspend to idle is offered. */
  UEXPECT_EQ(0, strcmp(read_text("/sys/power/state"), "freeze\n"));
  UEXPECT_EQ(-EINVAL, write_text("/sys/power/state", "mem"));
  UEXPECT_EQ(-EINVAL, write_text("/sys/power/state", "MEM"));
  UEXPECT_EQ(-EPERM, write_text("/sys/power/state", "disk"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/power/pm_async"), "1\n"));
  UEXPECT_EQ(0, write_text("/sys/power/pm_async", "0"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/power/pm_async"), "0\n"));
  UEXPECT_EQ(-EINVAL, write_text("/sys/power/pm_async", "2"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/power/pm_async"), "0\n"));
  UEXPECT_EQ(0, write_text("/sys/power/pm_async", "1\n"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/power/pm_freeze_timeout"), "20000\n"));
  UEXPECT_EQ(-EINVAL, write_text("/sys/power/pm_freeze_timeout", "soon"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/power/wakeup_count"), "0\n"));
}

/* The misc minor of a device named in /proc/misc, or -1. */
static int misc_minor(const char *name) {
  mkdir("/proc", 0555);
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
  FILE *f = fopen("/proc/misc", "r");
  if (!f) return -1;
  int minor, found = -1;
  char dev[64];
  while (fscanf(f, "%d %63s", &minor, dev) == 2)
    if (!strcmp(dev, name)) found = minor;
  fclose(f);
  return found;
}

UTEST(power, qos_devices) {
  const char *names[] = {"cpu_dma_latency", "network_latency", "network_throughput", "memory_bandwidth"};
  for (int i = 0; i < 4; i++) UEXPECT_TRUE(misc_minor(names[i]) >= 0);

  int minor = misc_minor("cpu_dma_latency");
  UASSERT_TRUE(minor >= 0);
  mkdir("/qosdev", 0755);
  mount("tmpfs", "/qosdev", "tmpfs", 0, NULL);
  UASSERT_EQ(0, mknod("/qosdev/cpu_dma_latency", S_IFCHR | 0600, makedev(10, minor)));

  int fd = open("/qosdev/cpu_dma_latency", O_RDWR);
  UASSERT_TRUE(fd >= 0);
  /* Four bytes are a binary value, even when they are digits. */
  UEXPECT_EQ(4, write(fd, "1234", 4));
  int32_t value = 0;
  UEXPECT_EQ(4, read(fd, &value, sizeof(value)));
  UEXPECT_EQ(0x34333231, value);
  UEXPECT_EQ(0, read(fd, &value, sizeof(value))); /* one value per open file */
  UEXPECT_EQ(-1, write(fd, "zz\n", 3));
  UEXPECT_EQ(EINVAL, errno);
  UEXPECT_EQ(3, write(fd, "10\n", 3));
  close(fd);

  /* The holder's request went with its close. */
  fd = open("/qosdev/cpu_dma_latency", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  value = 0;
  UEXPECT_EQ(4, read(fd, &value, sizeof(value)));
  UEXPECT_EQ(2000000000, value);
  close(fd);
}
