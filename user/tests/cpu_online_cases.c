/* The CPU files of /sys/devices/system/cpu as glibc and a program see them: the counts of online
 * and configured CPUs, the system-wide lists, the topology lists, and CPU 1 taken offline and
 * back through its "online" file. The case keeps to CPU 0 while it switches CPU 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "file_text.h"
#include "utest.h"

static char text[256];

/* The file's text (NUL-terminated), or "" when it cannot be read. */
static const char *read_text(const char *path) { return read_text_into(path, text, sizeof(text)); }

static int setup(void) {
  mkdir("/sys", 0755);
  if (access("/sys/devices/system/cpu/online", R_OK) != 0 && mount("sysfs", "/sys", "sysfs", 0, NULL) != 0)
    return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  return sched_setaffinity(0, sizeof(set), &set);
}

UTEST(cpu_online, lists_and_counts) {
  UASSERT_EQ(0, setup());
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/online"), "0-1\n"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/present"), "0-1\n"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/offline"), "\n"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/kernel_max"), "1\n"));
  UEXPECT_EQ(2, sysconf(_SC_NPROCESSORS_ONLN));
  UEXPECT_EQ(2, sysconf(_SC_NPROCESSORS_CONF));
  UEXPECT_EQ(2, get_nprocs());
  UEXPECT_EQ(2, get_nprocs_conf());
  /* Both hardware threads share one core and one package. */
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/cpu0/topology/core_siblings_list"), "0-1\n"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/cpu1/topology/physical_package_id"), "0\n"));
}

UTEST(cpu_online, cpu1_offline_and_back) {
  UASSERT_EQ(0, setup());
  UASSERT_EQ(0, write_text("/sys/devices/system/cpu/cpu1/online", "0"));
  UEXPECT_EQ(1, sysconf(_SC_NPROCESSORS_ONLN));
  UEXPECT_EQ(1, get_nprocs());
  UEXPECT_EQ(2, get_nprocs_conf());
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/online"), "0\n"));
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/offline"), "1\n"));
  UEXPECT_EQ(-1, access("/sys/devices/system/cpu/cpu1/topology", F_OK));
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(1, &set);
  UEXPECT_ERRNO(EINVAL, sched_setaffinity(0, sizeof(set), &set));
  UASSERT_EQ(0, write_text("/sys/devices/system/cpu/cpu1/online", "1"));
  UEXPECT_EQ(2, sysconf(_SC_NPROCESSORS_ONLN));
  UEXPECT_EQ(0, strcmp(read_text("/sys/devices/system/cpu/online"), "0-1\n"));
  UEXPECT_EQ(0, access("/sys/devices/system/cpu/cpu1/topology/core_id", R_OK));
}

UTEST(cpu_online, bad_writes_are_refused) {
  UASSERT_EQ(0, setup());
  UEXPECT_EQ(-EINVAL, write_text("/sys/devices/system/cpu/cpu1/online", "x"));
  /* CPU 0 cannot go down: refused, nothing else happens. */
  UEXPECT_TRUE(write_text("/sys/devices/system/cpu/cpu0/online", "0") < 0);
  UEXPECT_EQ(2, sysconf(_SC_NPROCESSORS_ONLN));
}
