/* The single files of /proc/<pid>: cmdline and environ, auxv, limits, personality, comm, the
 * out-of-memory files, coredump_filter, timerslack_ns, syscall, the cwd and exe links, mem, and
 * busybox ps reading them. */
#include "proc_pid_util.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/personality.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

/* The process's environment vector: the cmdline rewrite test needs its first string to start right
   after the argument area, and the environ test compares its first string with what the file
   shows. */
extern char **environ;

/* Reads `path` until it holds `want` (len bytes) or a virtual second passes: 1 when it did. */
static int wait_for_content(const char *path, const char *want, size_t len) {
  /* The loop makes up to 100 reads 10 ms apart, so about a second in all. Both the length and the
     bytes must match, so a read taken before the exec, which still shows the parent's command
     line, keeps it waiting. */
  char buf[256];
  for (int i = 0; i < 100; i++) {
    ssize_t n = read_once(path, buf, sizeof(buf));
    /* An exact length match also rejects a failed read, since -1 never equals len. */
    if (n == (ssize_t)len && !memcmp(buf, want, len)) return 1;
    usleep(10000);
  }
  return 0;
}

UTEST(proc_pid, cmdline_of_a_program_and_of_a_kernel_thread) {
  UASSERT_EQ(0, ensure_proc());
  pid_t pid = fork();
  if (pid == 0) {
    /* Two extra arguments give three zero-terminated strings: 6 + 4 + 2 = 12 bytes, the len passed
       below. */
    execl("/bin/sleep", "sleep", "100", "5", (char *)NULL);
    _exit(127);
  }
  char path[64];
  /* The literal is split after each "\0" because "\0" followed by "1" would be read as one octal
     escape instead of a zero byte and the digit. */
  UEXPECT_TRUE(wait_for_content(pid_file(path, sizeof(path), pid, "cmdline"), "sleep\0" "100\0" "5\0", 12));
  /* busybox ps shows the command line; kernel threads (no command line) in brackets. */
  char out[8192];
  const char *argv[] = {"ps", NULL};
  /* The sleep child must still be alive while ps runs, so it is reaped only afterwards. */
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), argv));
  UEXPECT_TRUE(strstr(out, "sleep 100 5") != NULL);
  UEXPECT_TRUE(strstr(out, "[kthreadd]") != NULL);
  reap(pid);
  /* kthreadd is process 2. */
  char buf[64];
  /* A kernel thread has no command line, so the read returns 0 bytes rather than failing. */
  UEXPECT_EQ(0, read_once("/proc/2/cmdline", buf, sizeof(buf)));
}

/* A process that wrote one string over its arguments, without a zero at the end of the area,
 * shows that string running on into the environment up to its first zero byte. */
UTEST(proc_pid, cmdline_rewritten_into_the_environment) {
  UASSERT_EQ(0, ensure_proc());
  char before[4096];
  /* len counts every argument byte with its terminating zero, which is where the environment
     begins. */
  int len = read_text("/proc/self/cmdline", before, sizeof(before));
  UASSERT_TRUE(len > 3);
  char *area = program_invocation_name; /* argv[0], the start of the argument area */
  /* Example: with argv "prog\0ab\0", len is 8 and environ[0] must sit at area + 8; otherwise the
     test's expected text would be wrong. */
  UASSERT_TRUE(environ && environ[0] && environ[0] == area + len);
  /* Overwriting the terminators too leaves no zero in the area, so the file's text has to run on
     into environ[0]. */
  memset(area, 'x', (size_t)len);
  memcpy(area, "abc", 3);
  char want[4096 + 256];
  memcpy(want, area, (size_t)len);
  /* The expected text is the len rewritten bytes, then environ[0] up to its own zero; strcpy
     terminates want, so strlen gives the expected count. */
  strcpy(want + len, environ[0]);
  char got[sizeof(want)];
  int n = read_text("/proc/self/cmdline", got, sizeof(got));
  UEXPECT_EQ((int)strlen(want), n);
  UEXPECT_STREQ(want, got);
  /* From a position inside the environment part. */
  int fd = open("/proc/self/cmdline", O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  /* Offset len is exactly where environ[0] starts, so only its bytes come back. */
  UEXPECT_EQ((ssize_t)strlen(environ[0]), pread(fd, got, sizeof(got), len));
  close(fd);
}

/* Each failed check returns its own code, from 10 upward, so the parent's expectation of 0 shows
   which step went wrong. */
static int open_init_environ(void *arg) {
  (void)arg;
  if (become_user()) return 10;
  if (open("/proc/1/environ", O_RDONLY) >= 0) return 11;
  /* Success and an error other than EACCES are told apart: 11 against 12. */
  if (errno != EACCES) return 12;
  if (open("/proc/1/mem", O_RDONLY) >= 0 || errno != EACCES) return 13;
  /* Its own are open to it. */
  char buf[64];
  if (read_once("/proc/self/environ", buf, sizeof(buf)) <= 0) return 14;
  return 0;
}

UTEST(proc_pid, environ_and_mem_of_another_user_are_closed) {
  UASSERT_EQ(0, ensure_proc());
  UEXPECT_EQ(0, in_child(open_init_environ, NULL));
  /* Root reads the environment as the process started with it. */
  char buf[4096];
  /* STREQ stops at the first zero, so only the first environment string is compared. */
  int n = read_text("/proc/self/environ", buf, sizeof(buf));
  UASSERT_TRUE(n > 0);
  UEXPECT_STREQ(environ[0], buf);
}

UTEST(proc_pid, auxv_pairs_end_at_key_zero) {
  UASSERT_EQ(0, ensure_proc());
  unsigned long v[128];
  int n = read_text("/proc/self/auxv", (char *)v, sizeof(v));
  /* Each pair is two 4-byte words, 8 bytes. For example, 200 bytes give 25 pairs, and the last key
     is v[48]. */
  UASSERT_TRUE(n > 0 && n % 8 == 0);
  int pairs = n / 8;
  unsigned long pagesz = 0, entry = 0;
  UEXPECT_EQ(0, v[2 * pairs - 2]);
  /* The loop stops before the final pair, so a zero key anywhere earlier fails: exactly one
     terminator, and it is last. */
  for (int i = 0; i < pairs - 1; i++) {
    UEXPECT_TRUE(v[2 * i] != 0);
    if (v[2 * i] == AT_PAGESZ) pagesz = v[2 * i + 1];
    if (v[2 * i] == AT_ENTRY) entry = v[2 * i + 1];
  }
  UEXPECT_EQ(4096, pagesz);
  /* getauxval reads libc's copy of the same vector, so both must give the same entry point. */
  UEXPECT_EQ(getauxval(AT_ENTRY), entry);
}

/* The line of `text` starting with `prefix`, into line. */
static int line_starting(const char *text, const char *prefix, char *line, size_t size) {
  for (const char *l = text; *l;) {
    const char *end = strchr(l, '\n');
    if (!end) return 0;
    if (!strncmp(l, prefix, strlen(prefix))) {
      /* n includes the newline. A line longer than size - 1 is cut and still terminated, and a
         last line without a newline is never matched. */
      size_t n = (size_t)(end - l + 1) < size - 1 ? (size_t)(end - l + 1) : size - 1;
      memcpy(line, l, n);
      line[n] = 0;
      return 1;
    }
    l = end + 1;
  }
  return 0;
}

UTEST(proc_pid, limits_personality_and_coredump_filter) {
  UASSERT_EQ(0, ensure_proc());
  struct rlimit rl;
  UASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  rl.rlim_cur = 64;
  rl.rlim_max = 128;
  /* Only the hard limit, 128, is printed through a format; the soft value 64 is written into the
     expected text. */
  UASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  char text[4096], line[128], want[128];
  UASSERT_TRUE(read_text("/proc/self/limits", text, sizeof(text)) > 0);
  UASSERT_TRUE(line_starting(text, "Limit", line, sizeof(line)));
  /* The columns are 26 characters for the name, 21 for each limit and 10 for the units. */
  UEXPECT_STREQ("Limit                     Soft Limit           Hard Limit           Units     \n", line);
  UASSERT_TRUE(line_starting(text, "Max open files", line, sizeof(line)));
  snprintf(want, sizeof(want), "Max open files            64                   %-20lu files     \n",
           (unsigned long)rl.rlim_max);
  UEXPECT_STREQ(want, line);
  /* No unit on the priority rows; infinite limits read "unlimited". */
  UASSERT_TRUE(line_starting(text, "Max nice priority", line, sizeof(line)));
  /* Index 68 is where the units column would start; a newline there means the row ends with no
     units. */
  UEXPECT_EQ('\n', line[26 + 21 + 21]);
  UASSERT_TRUE(line_starting(text, "Max file size", line, sizeof(line)));
  UEXPECT_STREQ("Max file size             unlimited            unlimited            bytes     \n", line);

  /* The personality word as the process itself reads it (a program with an executable stack
   * gets READ_IMPLIES_EXEC). */
  UASSERT_TRUE(read_text("/proc/self/personality", text, sizeof(text)) > 0);
  /* An argument of 0xffffffff only queries the personality; it is printed as eight hex digits. */
  snprintf(want, sizeof(want), "%08x\n", (unsigned)personality(0xffffffff));
  UEXPECT_STREQ(want, text);
  /* Setting the plain personality makes the next read all zeros. */
  UEXPECT_TRUE(personality(0) != -1);
  UASSERT_TRUE(read_text("/proc/self/personality", text, sizeof(text)) > 0);
  UEXPECT_STREQ("00000000\n", text);

  /* A value with a 0x prefix is taken as hex and read back as eight digits with no prefix. */
  UEXPECT_EQ(4, write_file("/proc/self/coredump_filter", "0x33", 4));
  UASSERT_TRUE(read_text("/proc/self/coredump_filter", text, sizeof(text)) > 0);
  UEXPECT_STREQ("00000033\n", text);
  UEXPECT_ERRNO(EINVAL, write_file("/proc/self/coredump_filter", "x", 1));
}

UTEST(proc_pid, comm_writes) {
  UASSERT_EQ(0, ensure_proc());
  char text[64], name[17] = {0};
  /* The write reports all 17 bytes, but only the first 15 are kept as the name. */
  UEXPECT_EQ(17, write_file("/proc/self/comm", "abcdefghijklmnopq", 17));
  UASSERT_TRUE(read_text("/proc/self/comm", text, sizeof(text)) > 0);
  UEXPECT_STREQ("abcdefghijklmno\n", text);
  /* The name is the bytes as written, newline and all. */
  UEXPECT_EQ(4, write_file("/proc/self/comm", "foo\n", 4));
  /* name has 17 zeroed bytes, so PR_GET_NAME's result is terminated; it shows that the newline was
     stored as part of the name. */
  UASSERT_EQ(0, prctl(PR_GET_NAME, name, 0, 0, 0));
  UEXPECT_STREQ("foo\n", name);
  /* A thread's comm through the task directory. */
  char path[64];
  /* The main thread's task id is the pid. */
  snprintf(path, sizeof(path), "/proc/self/task/%d/comm", (int)getpid());
  UEXPECT_EQ(3, write_file(path, "bar", 3));
  UASSERT_TRUE(read_text(path, text, sizeof(text)) > 0);
  UEXPECT_STREQ("bar\n", text);
  /* Another process may not be renamed, even by root. */
  pid_t pid = sleeping_child();
  /* Renaming another process fails with EINVAL, not a permission error. */
  UEXPECT_ERRNO(EINVAL, write_file(pid_file(path, sizeof(path), pid, "comm"), "baz", 3));
  reap(pid);
}

/* A value to write to oom_adj, the oom_score_adj expected after it, and the oom_adj then read
   back. */
struct adj_case {
  const char *write;
  int want_adj;
  int want_legacy;
};

UTEST(proc_pid, oom_adj_and_oom_score_adj) {
  UASSERT_EQ(0, ensure_proc());
  /* 8 scales to 8000 / 17 = 470, which reads back as 470 * 17 / 1000 = 7. The ends 15 and -17 map
     to 1000 and -1000 and read back unchanged. */
  static const struct adj_case legacy[] = {{"15", 1000, 15}, {"-17", -1000, -17}, {"8", 470, 7}};
  char text[32];
  for (unsigned i = 0; i < sizeof(legacy) / sizeof(legacy[0]); i++) {
    UEXPECT_EQ((ssize_t)strlen(legacy[i].write), write_file("/proc/self/oom_adj", legacy[i].write,
                                                             strlen(legacy[i].write)));
    UASSERT_TRUE(read_text("/proc/self/oom_score_adj", text, sizeof(text)) > 0);
    UEXPECT_EQ(legacy[i].want_adj, atoi(text));
    UASSERT_TRUE(read_text("/proc/self/oom_adj", text, sizeof(text)) > 0);
    UEXPECT_EQ(legacy[i].want_legacy, atoi(text));
  }
  /* 16 is one above the legacy maximum. */
  UEXPECT_ERRNO(EINVAL, write_file("/proc/self/oom_adj", "16", 2));
  /* A leading blank and a trailing newline are accepted. */
  UEXPECT_EQ(6, write_file("/proc/self/oom_score_adj", " -500\n", 6));
  UASSERT_TRUE(read_text("/proc/self/oom_score_adj", text, sizeof(text)) > 0);
  UEXPECT_STREQ("-500\n", text);
  UEXPECT_ERRNO(EINVAL, write_file("/proc/self/oom_score_adj", "1001", 4));
  UEXPECT_ERRNO(EINVAL, write_file("/proc/self/oom_score_adj", "abc", 3));
  /* A longer write is cut to 12 bytes, which is what it reports. */
  UEXPECT_EQ(12, write_file("/proc/self/oom_score_adj", "  0x64      trailing", 20));
  UASSERT_TRUE(read_text("/proc/self/oom_score_adj", text, sizeof(text)) > 0);
  UEXPECT_STREQ("100\n", text);
}

static int lower_without_capability(void *arg) {
  (void)arg;
  /* Root sets the value and with it the minimum; an ordinary user may raise it, not lower it. */
  if (write_file("/proc/self/oom_score_adj", "-500", 4) != 4) return 10;
  if (become_user()) return 11;
  if (write_file("/proc/self/oom_score_adj", "-600", 4) != -1 || errno != EACCES) return 12;
  if (write_file("/proc/self/oom_score_adj", "-400", 4) != 4) return 13;
  /* -17 maps to -1000, below the -500 floor. */
  if (write_file("/proc/self/oom_adj", "-17", 3) != -1 || errno != EACCES) return 14;
  return 0;
}

UTEST(proc_pid, oom_score_adj_minimum_needs_the_capability) {
  UASSERT_EQ(0, ensure_proc());
  UEXPECT_EQ(0, in_child(lower_without_capability, NULL));
}

/* A map shared with another process (clone with CLONE_VM, not vfork) takes the setting too. */
static int shared_map_child(void *arg) {
  (void)arg;
  /* The child waits here and never returns on its own. */
  for (;;) pause();
  return 0;
}

UTEST(proc_pid, oom_score_adj_reaches_processes_sharing_the_map) {
  UASSERT_EQ(0, ensure_proc());
  /* clone needs the top of the child's stack, since the stack grows down. SIGCHLD lets the parent
     wait for it like a forked child. */
  static char stack[16384];
  pid_t pid = clone(shared_map_child, stack + sizeof(stack), CLONE_VM | SIGCHLD, NULL);
  UASSERT_TRUE(pid > 0);
  /* The value is written through our own file and read through the child's. */
  UEXPECT_EQ(3, write_file("/proc/self/oom_score_adj", "300", 3));
  char path[64], text[32];
  UASSERT_TRUE(read_text(pid_file(path, sizeof(path), pid, "oom_score_adj"), text, sizeof(text)) > 0);
  UEXPECT_STREQ("300\n", text);
  reap(pid);
}

UTEST(proc_pid, oom_score_grows_with_memory) {
  UASSERT_EQ(0, ensure_proc());
  pid_t idle = fork();
  if (idle == 0) {
    /* The shell blocks in read, staying small. */
    execl("/bin/sh", "sh", "-c", "read x", (char *)NULL);
    _exit(127);
  }
  int p[2];
  UASSERT_EQ(0, pipe(p));
  pid_t big = fork();
  if (big == 0) {
    char *m = mmap(NULL, 8 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Touching each of the 2048 pages makes them resident; if the mmap fails, nothing is touched
       and only the signal is sent. */
    for (int i = 0; m != MAP_FAILED && i < 8 << 20; i += 4096) m[i] = 1;
    write(p[1], "r", 1);
    for (;;) pause();
  }
  char c;
  /* The big child writes only after its memory is resident, so its score is taken at full size. */
  UASSERT_EQ(1, read(p[0], &c, 1));
  usleep(100000); /* the shell is running its read by now */
  char path[64], text[32];
  UASSERT_TRUE(read_text(pid_file(path, sizeof(path), big, "oom_score"), text, sizeof(text)) > 0);
  int big_score = atoi(text);
  UASSERT_TRUE(read_text(pid_file(path, sizeof(path), idle, "oom_score"), text, sizeof(text)) > 0);
  int idle_score = atoi(text);
  UEXPECT_TRUE(big_score > idle_score);
  UEXPECT_TRUE(big_score <= 1000);
  reap(big);
  reap(idle);
}

UTEST(proc_pid, timerslack_ns) {
  UASSERT_EQ(0, ensure_proc());
  char initial[32], text[32];
  /* The starting value is saved because writing 0 must restore it. */
  UASSERT_TRUE(read_text("/proc/self/timerslack_ns", initial, sizeof(initial)) > 0);
  UEXPECT_EQ(5, write_file("/proc/self/timerslack_ns", "12345", 5));
  UASSERT_TRUE(read_text("/proc/self/timerslack_ns", text, sizeof(text)) > 0);
  UEXPECT_STREQ("12345\n", text);
  UEXPECT_EQ(1, write_file("/proc/self/timerslack_ns", "0", 1));
  UASSERT_TRUE(read_text("/proc/self/timerslack_ns", text, sizeof(text)) > 0);
  UEXPECT_STREQ(initial, text);
  UEXPECT_ERRNO(EINVAL, write_file("/proc/self/timerslack_ns", "-1", 2));
}

/* A child asleep in nanosleep (4166), called directly or through the indirect call 4000. */
static pid_t nanosleeping_child(int indirect) {
  pid_t pid = fork();
  if (pid == 0) {
    static struct timespec ts = {100, 0};
    /* v0 holds the call number and a0 to a2 its arguments. The indirect form puts the real number
       in a0 and shifts the timespec up to a1. */
    register long v0 __asm__("v0") = indirect ? 4000 : 4166;
    register long a0 __asm__("a0") = indirect ? 4166 : (long)&ts;
    register long a1 __asm__("a1") = indirect ? (long)&ts : 0;
    register long a2 __asm__("a2") = 0;
    /* Registers the kernel may change, hi, lo and memory are listed as clobbered so the compiler
       keeps nothing in them across the call. */
    __asm__ volatile("syscall" : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2) : : "$3", "$7", "$8", "$9", "$10", "$11",
                     "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
    _exit(0);
  }
  return pid;
}

UTEST(proc_pid, syscall_of_a_sleeper_and_of_a_runner) {
  UASSERT_EQ(0, ensure_proc());
  char path[64], text[256];
  int found = 0;
  for (int indirect = 0; indirect < 2; indirect++) {
    pid_t sleeper = nanosleeping_child(indirect);
    found = 0;
    /* Both forms must report 4166, the call that is actually sleeping. */
    for (int i = 0; i < 100 && !found; i++) {
      usleep(10000);
      found = read_text(pid_file(path, sizeof(path), sleeper, "syscall"), text, sizeof(text)) > 0 &&
              !strncmp(text, "4166 0x", 7);
    }
    UEXPECT_TRUE(found);
    int fields = 0;
    /* There are nine fields: the number, six argument words, the stack pointer and the program
       counter. */
    for (char *t = strtok(text, " \n"); t; t = strtok(NULL, " \n")) fields++;
    UEXPECT_EQ(9, fields);
    reap(sleeper);
  }

  pid_t runner = fork();
  /* A busy loop that never enters a system call, so the file reads "running". */
  if (runner == 0)
    for (;;) {
    }
  found = 0;
  for (int i = 0; i < 100 && !found; i++) {
    usleep(10000);
    found = read_text(pid_file(path, sizeof(path), runner, "syscall"), text, sizeof(text)) > 0 &&
            !strcmp(text, "running\n");
  }
  UEXPECT_TRUE(found);
  reap(runner);
}

UTEST(proc_pid, cwd_root_and_exe_links) {
  UASSERT_EQ(0, ensure_proc());
  /* The result is ignored: the directory may already exist. */
  mkdir("/tmp", 01777);
  UASSERT_EQ(0, chdir("/tmp"));
  char link[256];
  /* readlink does not terminate its result, so one byte is kept free for the zero. */
  ssize_t n = readlink("/proc/self/cwd", link, sizeof(link) - 1);
  UASSERT_TRUE(n > 0);
  link[n] = 0;
  UEXPECT_STREQ("/tmp", link);
  n = readlink("/proc/self/root", link, sizeof(link) - 1);
  UASSERT_TRUE(n > 0);
  link[n] = 0;
  UEXPECT_STREQ("/", link);
  n = readlink("/proc/self/exe", link, sizeof(link) - 1);
  UASSERT_TRUE(n > 0);
  link[n] = 0;
  UEXPECT_STREQ("/tests/utest", link);
}

/* volatile makes the child reload it after the parent writes it through mem. After fork, the
   child's copy has the same address. */
static volatile unsigned long long mem_target;

static int open_child_mem_as_user(void *arg) {
  if (become_user()) return 10;
  char path[64];
  if (open(pid_file(path, sizeof(path), *(int *)arg, "mem"), O_RDWR) >= 0 || errno != EACCES) return 11;
  return 0;
}

UTEST(proc_pid, mem_of_a_child) {
  UASSERT_EQ(0, ensure_proc());
  int p[2];
  UASSERT_EQ(0, pipe(p));
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    /* The child blocks until the parent has finished with mem, then reports through its exit
       status whether the write reached it. */
    read(p[0], &c, 1);
    _exit(mem_target == 0x1122334455667788ull ? 0 : 1);
  }
  char path[64];
  int fd = open(pid_file(path, sizeof(path), pid, "mem"), O_RDWR);
  UASSERT_TRUE(fd >= 0);
  unsigned long long v = 0x1122334455667788ull;
  /* The offset into mem is the virtual address itself. */
  UEXPECT_EQ(8, pwrite(fd, &v, 8, (off_t)(unsigned long)&mem_target));
  unsigned long long back = 0;
  UEXPECT_EQ(8, pread(fd, &back, 8, (off_t)(unsigned long)&mem_target));
  UEXPECT_EQ(v, back);
  /* Reading where nothing is mapped moves nothing. */
  UEXPECT_ERRNO(EIO, pread(fd, &back, 8, 0));
  /* Positions are addresses: above the signed limit too; only SEEK_SET and SEEK_CUR. */
  UEXPECT_EQ(0x80001000ll, lseek64(fd, 0x80001000ll, SEEK_SET));
  /* SEEK_CUR adds 0x10 to the current position, 0x80001000. */
  UEXPECT_EQ(0x80001010ll, lseek64(fd, 0x10, SEEK_CUR));
  UEXPECT_ERRNO(EINVAL, lseek64(fd, 0, SEEK_END));
  close(fd);
  /* A user must not open a root-owned child's mem. */
  UEXPECT_EQ(0, in_child(open_child_mem_as_user, &pid));
  /* This releases the child, which then checks the value. */
  UASSERT_EQ(1, write(p[1], "g", 1));
  int status;
  UASSERT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
