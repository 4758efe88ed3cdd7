/* Running out of memory: processes that touch more anonymous memory than the machine has are
 * killed one at a time by the OOM killer, their memory comes back, and what other processes keep
 * in memory-backed files is untouched. Meant for a small machine (booted with 48 MB); the hogs map
 * twice the RAM, so on a larger one they end by themselves and the cases fail. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PAGE 4096

/* A field of /proc/meminfo in kB, or -1. */
static long meminfo_kb(const char *field) {
  mkdir("/proc", 0555);
  if (access("/proc/meminfo", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
  FILE *f = fopen("/proc/meminfo", "r");
  if (!f) return -1;
  char line[128];
  size_t n = strlen(field);
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, field, n) && line[n] == ':') {
      kb = strtol(line + n + 1, NULL, 10);
      break;
    }
  fclose(f);
  return kb;
}

/* Touches a private map of twice the RAM page by page; returns only if nobody stopped it. */
static void hog(void) {
  size_t len = (size_t)meminfo_kb("MemTotal") * 1024 * 2;
  char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) _exit(3);
  for (size_t off = 0; off < len; off += PAGE) p[off] = 1;
}

static pid_t start_hog(void) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "oom-hog");
    hog();
    _exit(0);
  }
  return pid;
}

/* The wait status of pid (-1 when the wait failed). */
static int wait_status(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

static int killed_by_sigkill(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

/* The kernel log, NUL-terminated, in a buffer the caller frees; NULL when it cannot be read. */
static char *read_log(void) {
  int size = klogctl(10, NULL, 0);
  if (size <= 0) return NULL;
  char *buf = malloc((size_t)size + 1);
  if (!buf) return NULL;
  int n = klogctl(3, buf, size);
  if (n < 0) {
    free(buf);
    return NULL;
  }
  buf[n] = 0;
  return buf;
}

/* Where the first "FORMAT-with-pid" text stands in log, or -1. */
static long find_pid_line(const char *log, const char *fmt, pid_t pid) {
  char what[96];
  snprintf(what, sizeof what, fmt, (int)pid);
  const char *at = strstr(log, what);
  return at ? at - log : -1;
}

static int count_pid_lines(const char *log, const char *fmt, pid_t pid) {
  char what[96];
  snprintf(what, sizeof what, fmt, (int)pid);
  int n = 0;
  for (const char *p = log; (p = strstr(p, what)) != NULL; p++) n++;
  return n;
}

#define KILLED "Killed process %d (oom-hog)"
#define REAPED "oom_reaper: reaped process %d (oom-hog)"

/* The reaper works beside the dying victim and may print after the victim's parent has seen it
 * die: waits up to 2 s for the reaped line. Returns the log, or NULL. */
static char *log_after_reap(pid_t pid) {
  for (int i = 0; i < 20; i++) {
    char *log = read_log();
    if (!log || find_pid_line(log, REAPED, pid) >= 0) return log;
    free(log);
    usleep(100000);
  }
  return read_log();
}

/* MemFree once freed memory has settled (work items finish the teardown): the highest of a
 * few readings 100 ms apart. */
static long settled_mem_free(void) {
  long best = -1;
  for (int i = 0; i < 10; i++) {
    long kb = meminfo_kb("MemFree");
    if (kb > best) best = kb;
    usleep(100000);
  }
  return best;
}

UTEST(oom, hog_is_killed_and_reaped) {
  long before = settled_mem_free();
  UASSERT_TRUE(before > 0);
  pid_t pid = start_hog();
  UASSERT_TRUE(pid > 0);
  int status = wait_status(pid);
  UEXPECT_TRUE(killed_by_sigkill(status));
  UEXPECT_EQ(SIGKILL, WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status));
  char *log = log_after_reap(pid);
  UASSERT_TRUE(log != NULL);
  UEXPECT_EQ(1, count_pid_lines(log, KILLED, pid));
  /* The reaper empties the space unless the victim's own exit got there first (then it finds no
   * space and says nothing): the harness expects the line from at least one kill of the suite. */
  long killed = find_pid_line(log, KILLED, pid), reaped = find_pid_line(log, REAPED, pid);
  UEXPECT_TRUE(killed >= 0);
  UEXPECT_TRUE(reaped < 0 || reaped > killed);
  free(log);
  long after = settled_mem_free();
  UEXPECT_TRUE(after + 256 >= before);
  if (after + 256 < before) printf("MemFree before %ld kB, after %ld kB\n", before, after);
}

/* 4 MB of a fixed pseudo-random sequence, and its md5 (worked out once on another machine). */
#define HELD_BYTES (4 << 20)
#define HELD_MD5 "2abc835fbb379b67feadfeceb1e297f7"

static int write_held(int fd) {
  static unsigned int words[4096];
  unsigned int x = 12345;
  for (int done = 0; done < HELD_BYTES; done += (int)sizeof words) {
    for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++) words[i] = x = x * 1103515245u + 12345u;
    if (write(fd, words, sizeof words) != (ssize_t)sizeof words) return -1;
  }
  return 0;
}

/* The md5 of everything in fd, by busybox's md5sum reading it as its input; "" on failure. */
static void md5_of(int fd, char out[33]) {
  out[0] = 0;
  int pfd[2];
  if (pipe(pfd)) return;
  pid_t pid = fork();
  if (pid == 0) {
    lseek(fd, 0, SEEK_SET);
    if (dup2(fd, 0) < 0 || dup2(pfd[1], 1) < 0) _exit(127);
    execl("/bin/busybox", "md5sum", (char *)NULL);
    _exit(127);
  }
  close(pfd[1]);
  char line[128];
  ssize_t n = 0, r;
  while (n < (ssize_t)sizeof line - 1 && (r = read(pfd[0], line + n, sizeof line - 1 - (size_t)n)) > 0) n += r;
  close(pfd[0]);
  int status = wait_status(pid);
  if (n >= 32 && status == 0) {
    memcpy(out, line, 32);
    out[32] = 0;
  }
}

UTEST(oom, memfd_and_tmpfs_contents_survive) {
  int mfd = memfd_create("oom-held", 0);
  UASSERT_TRUE(mfd >= 0);
  UASSERT_EQ(0, write_held(mfd));
  mkdir("/oom-tmp", 0755);
  UASSERT_EQ(0, mount("tmpfs", "/oom-tmp", "tmpfs", 0, "size=8m"));
  int tfd = open("/oom-tmp/held", O_RDWR | O_CREAT | O_TRUNC, 0644);
  UASSERT_TRUE(tfd >= 0);
  UASSERT_EQ(0, write_held(tfd));
  char md5[33];
  md5_of(mfd, md5);
  UEXPECT_EQ(0, strcmp(md5, HELD_MD5));
  md5_of(tfd, md5);
  UEXPECT_EQ(0, strcmp(md5, HELD_MD5));

  /* The victim maps the memfd too, shared: the reaper must leave that mapping's pages alone. */
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "oom-hog");
    volatile char *shared = mmap(NULL, HELD_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (shared == MAP_FAILED) _exit(4);
    unsigned sum = 0;
    for (int off = 0; off < HELD_BYTES; off += PAGE) sum += (unsigned char)shared[off];
    hog();
    _exit(sum == 0xffffffffu ? 5 : 0);
  }
  UASSERT_TRUE(pid > 0);
  UEXPECT_TRUE(killed_by_sigkill(wait_status(pid)));

  md5_of(mfd, md5);
  UEXPECT_EQ(0, strcmp(md5, HELD_MD5));
  md5_of(tfd, md5);
  UEXPECT_EQ(0, strcmp(md5, HELD_MD5));
  close(tfd);
  close(mfd);
  UEXPECT_EQ(0, umount("/oom-tmp"));
}

UTEST(oom, two_hogs_die_one_at_a_time) {
  long before = settled_mem_free();
  /* Their parent is a process of its own, which must outlive both. */
  int pfd[2];
  UASSERT_EQ(0, pipe(pfd));
  pid_t parent = fork();
  if (parent == 0) {
    pid_t hogs[2] = {start_hog(), start_hog()};
    int ok = hogs[0] > 0 && hogs[1] > 0 && killed_by_sigkill(wait_status(hogs[0])) &&
             killed_by_sigkill(wait_status(hogs[1]));
    if (write(pfd[1], hogs, sizeof hogs) != (ssize_t)sizeof hogs) _exit(6);
    _exit(ok ? 0 : 7);
  }
  UASSERT_TRUE(parent > 0);
  close(pfd[1]);
  pid_t hogs[2] = {0, 0};
  UEXPECT_EQ(sizeof hogs, read(pfd[0], hogs, sizeof hogs));
  close(pfd[0]);
  UEXPECT_EQ(0, wait_status(parent));

  char *log = log_after_reap(hogs[1]);
  UASSERT_TRUE(log != NULL);
  long k0 = find_pid_line(log, KILLED, hogs[0]), k1 = find_pid_line(log, KILLED, hogs[1]);
  UEXPECT_EQ(1, count_pid_lines(log, KILLED, hogs[0]));
  UEXPECT_EQ(1, count_pid_lines(log, KILLED, hogs[1]));
  UASSERT_TRUE(k0 >= 0 && k1 >= 0);
  /* While the first victim still holds its memory, the killer waits for it: the second kill
   * comes only after the first victim's space was emptied (by the reaper, when it got there
   * before the victim's own exit). */
  pid_t first = k0 < k1 ? hogs[0] : hogs[1], second = k0 < k1 ? hogs[1] : hogs[0];
  long reaped_first = find_pid_line(log, REAPED, first);
  UEXPECT_TRUE(reaped_first < find_pid_line(log, KILLED, second));
  free(log);
  long after = settled_mem_free();
  UEXPECT_TRUE(after + 256 >= before);
}

UTEST(oom, child_with_own_space_dies_first) {
  int pfd[2];
  UASSERT_EQ(0, pipe(pfd));
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "oom-hog");
    /* The parent holds a quarter of the RAM, then its child hogs in a space of its own. */
    size_t quarter = (size_t)meminfo_kb("MemTotal") * 1024 / 4;
    char *p = mmap(NULL, quarter, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(3);
    for (size_t off = 0; off < quarter; off += PAGE) p[off] = 1;
    pid_t child = start_hog();
    int first = child > 0 && killed_by_sigkill(wait_status(child));
    int report[2] = {child, first};
    if (write(pfd[1], report, sizeof report) != (ssize_t)sizeof report) _exit(6);
    /* Then it hogs itself, and is killed in its turn. */
    hog();
    _exit(0);
  }
  UASSERT_TRUE(pid > 0);
  close(pfd[1]);
  int report[2] = {0, 0};
  UEXPECT_EQ(sizeof report, read(pfd[0], report, sizeof report));
  close(pfd[0]);
  UEXPECT_EQ(1, report[1]);
  UEXPECT_TRUE(killed_by_sigkill(wait_status(pid)));
  char *log = log_after_reap(pid);
  UASSERT_TRUE(log != NULL);
  long child_killed = find_pid_line(log, KILLED, report[0]);
  UEXPECT_TRUE(child_killed >= 0 && child_killed < find_pid_line(log, KILLED, pid));
  free(log);
}
