/* /proc/kallsyms and /proc/config.gz as programs read them: the scheduler's one text line, the
 * addresses an unprivileged reader gets under kernel.kptr_restrict 1 and 2, and the compressed
 * configuration's size, header, last bytes and end. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static void need_proc(void) {
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
}

static int set_kptr_restrict(const char *value) {
  int fd = open("/proc/sys/kernel/kptr_restrict", O_WRONLY);
  if (fd < 0) return -1;
  int ok = write(fd, value, strlen(value)) == (ssize_t)strlen(value);
  close(fd);
  return ok ? 0 : -1;
}

/* The lines of /proc/kallsyms that end in " T schedule": their count, the last one in line. */
static int schedule_lines(char *line, size_t cap) {
  FILE *f = fopen("/proc/kallsyms", "r");
  if (!f) return -1;
  char buf[256];
  int n = 0;
  while (fgets(buf, sizeof(buf), f)) {
    size_t len = strlen(buf);
    if (len > 12 && !strcmp(buf + len - 12, " T schedule\n")) {
      n++;
      snprintf(line, cap, "%s", buf);
    }
  }
  fclose(f);
  return n;
}

/* As uid and gid 1000 without capabilities: 0 when the schedule line's address reads zeros. */
static int user_sees_zeros(void) {
  pid_t pid = fork();
  if (pid == 0) {
    char line[256] = "";
    if (setgid(1000) || setuid(1000)) _exit(2);
    _exit(schedule_lines(line, sizeof(line)) == 1 && !strcmp(line, "00000000 T schedule\n") ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

UTEST(kallsyms, scheduler_has_one_text_line_with_its_address) {
  need_proc();
  UASSERT_EQ(0, set_kptr_restrict("0"));
  char line[256] = "";
  UEXPECT_EQ(1, schedule_lines(line, sizeof(line)));
  UEXPECT_TRUE(line[0] && strncmp(line, "00000000", 8) != 0);
  /* Unrestricted, every reader sees the address. */
  UEXPECT_EQ(1, user_sees_zeros());
}

UTEST(kallsyms, restricted_addresses_read_zero) {
  need_proc();
  char line[256] = "";
  UASSERT_EQ(0, set_kptr_restrict("1"));
  UEXPECT_EQ(0, user_sees_zeros());
  UEXPECT_EQ(1, schedule_lines(line, sizeof(line)));
  UEXPECT_TRUE(strncmp(line, "00000000", 8) != 0); /* root with CAP_SYSLOG still sees it */
  UASSERT_EQ(0, set_kptr_restrict("2"));
  UEXPECT_EQ(0, user_sees_zeros());
  UEXPECT_EQ(1, schedule_lines(line, sizeof(line)));
  UEXPECT_EQ(0, strcmp(line, "00000000 T schedule\n"));
  UEXPECT_EQ(0, set_kptr_restrict("0"));
}

UTEST(kallsyms, config_gz_is_served_whole) {
  need_proc();
  int fd = open("/proc/config.gz", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  struct stat st;
  UASSERT_EQ(0, fstat(fd, &st));
  UEXPECT_EQ(0444, (int)(st.st_mode & 07777));
  static unsigned char data[65536];
  ssize_t total = 0, n;
  while ((n = read(fd, data + total, 100)) > 0 && total + n < (ssize_t)sizeof(data)) total += n;
  UEXPECT_EQ((long long)st.st_size, (long long)total);
  UEXPECT_TRUE(total > 10 && data[0] == 0x1f && data[1] == 0x8b);
  unsigned char tail[16];
  UEXPECT_EQ(5, (int)pread(fd, tail, sizeof(tail), st.st_size - 5));
  UEXPECT_EQ(0, memcmp(tail, data + total - 5, 5));
  UEXPECT_EQ(0, (int)pread(fd, tail, sizeof(tail), st.st_size));
  UEXPECT_EQ(0, (int)pread(fd, tail, sizeof(tail), st.st_size + 100));
  close(fd);
}
