/* The capability rules as a program meets them: capget and capset, the lowest mapping address,
 * and the reboot call's refusals (and the magic words the C library's wrapper passes). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

struct cap_header {
  unsigned version;
  int pid;
};
struct cap_data {
  unsigned effective, permitted, inheritable;
};
#define CAP_V3 0x20080522u

static int capget2(struct cap_data d[2]) {
  struct cap_header h = {CAP_V3, 0};
  return syscall(SYS_capget, &h, d);
}
static int capset2(const struct cap_data d[2]) {
  struct cap_header h = {CAP_V3, 0};
  return syscall(SYS_capset, &h, d);
}

/* Runs fn in a child that became uid 1000; its answer (0: all held) comes back as the status. */
/* The runner starts with no /proc: the cases read sysctl files and the probe its own status. */
static void need_proc(void) {
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
}

static int as_user(int (*fn)(void)) {
  need_proc();
  pid_t pid = fork();
  if (pid == 0) _exit(setuid(1000) ? 99 : fn());
  int status = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

static int read_int(const char *path) {
  need_proc();
  char buf[32] = "";
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  int n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  return n > 0 ? atoi(buf) : -1;
}
static int write_text(const char *path, const char *text) {
  need_proc();
  int fd = open(path, O_WRONLY);
  if (fd < 0) return -errno;
  int n = write(fd, text, strlen(text));
  int err = n < 0 ? -errno : 0;
  close(fd);
  return err;
}

UTEST(capability, capget_and_capset_as_root) {
  struct cap_data d[2];
  UASSERT_EQ(0, capget2(d));
  UEXPECT_EQ(0xffffffffu, d[0].effective);
  UEXPECT_EQ(0x3fu, d[1].effective);
  /* Drop capability 12 from permitted, then try to raise it again / make it effective. */
  struct cap_data less[2];
  memcpy(less, d, sizeof(less));
  less[0].permitted &= ~(1u << 12);
  less[0].effective &= ~(1u << 12);
  pid_t pid = fork();
  if (pid == 0) {
    if (capset2(less)) _exit(1);
    if (capset2(d) != -1 || errno != EPERM) _exit(2); /* permitted may not grow */
    struct cap_data eff[2];
    memcpy(eff, less, sizeof(eff));
    eff[0].effective |= 1u << 12;
    if (capset2(eff) != -1 || errno != EPERM) _exit(3); /* effective outside permitted */
    _exit(0);
  }
  int status = -1;
  UASSERT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, WEXITSTATUS(status));
}

static int map_page_zero(void) {
  void *p = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p != MAP_FAILED) return 1;
  return errno == EPERM ? 0 : 2;
}
/* The file is root's 0644: a user is refused at the open already. */
static int write_min_addr(void) { return write_text("/proc/sys/vm/mmap_min_addr", "0") == -EACCES ? 0 : 1; }
static int map_below_raised_min(void) {
  void *p = mmap((void *)4096, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p != MAP_FAILED) return 1;
  return errno == EPERM ? 0 : 2;
}

UTEST(capability, lowest_mapping_address) {
  UEXPECT_EQ(4096, read_int("/proc/sys/vm/mmap_min_addr"));
  UEXPECT_EQ(0, as_user(map_page_zero));
  UEXPECT_EQ(0, as_user(write_min_addr));
  /* Root (capability 17) may map page 0. */
  void *p = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  UEXPECT_TRUE(p == (void *)0);
  if (p != MAP_FAILED) munmap(p, 4096);
  /* Raised to 65536 by root, 4096 is refused to a user; then back. */
  UASSERT_EQ(0, write_text("/proc/sys/vm/mmap_min_addr", "65536"));
  UEXPECT_EQ(0, as_user(map_below_raised_min));
  UEXPECT_EQ(0, write_text("/proc/sys/vm/mmap_min_addr", "4096"));
}

static int reboot_as_user(void) { return reboot(RB_DISABLE_CAD) == -1 && errno == EPERM ? 0 : 1; }

UTEST(capability, reboot_refusals_and_cad) {
  /* The C library's command values are the kernel's. */
  UEXPECT_EQ(0x01234567, RB_AUTOBOOT);
  UEXPECT_EQ(0xcdef0123, RB_HALT_SYSTEM);
  UEXPECT_EQ(0x4321fedc, RB_POWER_OFF);
  UEXPECT_EQ(0x89abcdef, RB_ENABLE_CAD);
  UEXPECT_EQ(0, RB_DISABLE_CAD);
  UEXPECT_EQ(0, as_user(reboot_as_user));
  UEXPECT_ERRNO(EINVAL, syscall(SYS_reboot, 0x12345678, 672274793, RB_DISABLE_CAD, 0));
  UEXPECT_ERRNO(EINVAL, syscall(SYS_reboot, 0xfee1dead, 1, RB_DISABLE_CAD, 0));
  /* Through the C library's wrapper: its magic words are accepted. */
  UEXPECT_EQ(0, reboot(RB_DISABLE_CAD));
  UEXPECT_EQ(0, read_int("/proc/sys/kernel/ctrl-alt-del"));
  UEXPECT_EQ(0, reboot(RB_ENABLE_CAD));
  UEXPECT_EQ(1, read_int("/proc/sys/kernel/ctrl-alt-del"));
}

static int run_suid_probe(void) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/tests/suid-probe", "suid-probe", (char *)0);
    _exit(100);
  }
  int status = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

/* A set-uid-root program run by uid 1000: effective uid 0, every capability, secure mode. */
UTEST(capability, setuid_root_program_run_by_a_user) { UEXPECT_EQ(0, as_user(run_suid_probe)); }
