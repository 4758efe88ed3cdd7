/* Loadable modules as user space meets them: busybox insmod, rmmod and lsmod, the three system
 * calls, /proc/modules, /sys/module and the kernel's messages, with the test modules in
 * /tests/modules. The cases run in order; the last one switches loading off for good. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* Adjacent string literals join, so "%s.ko" after this prefix gives paths such as
   /tests/modules/hello.ko. */
#define MODDIR "/tests/modules/"

/* Mounts proc and sysfs only where they are missing; a failed mount is not reported and shows up
   later as a failed read or access. */
static void need_proc_sys(void) {
  if (access("/proc/self", F_OK) != 0) {
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, NULL);
  }
  if (access("/sys/module", F_OK) != 0) {
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
  }
}

/* The whole file into a static buffer (NUL-terminated); its length, or -1. */
static char filebuf[256 * 1024];
/* Every helper below shares filebuf, so each call overwrites the text the last one left; anything
   longer than the buffer minus one byte is cut off without notice. */
static long read_file(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  long n = 0, r;
  while (n < (long)sizeof(filebuf) - 1 && (r = read(fd, filebuf + n, sizeof(filebuf) - 1 - n)) > 0) n += r;
  close(fd);
  filebuf[n] = '\0';
  return n;
}

/* Returns -2 when the module file cannot be read, so a caller can tell that apart from the system
   call's -1 with errno set. */
static int init_mod(const char *name, const char *args) {
  char path[128];
  snprintf(path, sizeof(path), MODDIR "%s.ko", name);
  long len = read_file(path);
  if (len < 0) return -2;
  return syscall(SYS_init_module, filebuf, (unsigned long)len, args);
}

/* close can change errno, so the system call's errno is saved across it for the caller's
   UEXPECT_ERRNO checks. */
static int finit_mod(const char *name, const char *args, int flags) {
  char path[128];
  snprintf(path, sizeof(path), MODDIR "%s.ko", name);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -2;
  int r = syscall(SYS_finit_module, fd, args, flags);
  int e = errno;
  close(fd);
  errno = e;
  return r;
}

/* With O_NONBLOCK the removal of a module still in use fails at once, with the EWOULDBLOCK the
   cases expect, instead of waiting. */
static int rm_mod(const char *name) { return syscall(SYS_delete_module, name, O_NONBLOCK); }

/* The /proc/modules line of a module (without its newline), or NULL. */
static char linebuf[512];
/* The name must be followed by a space, so "hello" never matches the hello_badmagic or hello_oot
   lines; a last line without a newline is never examined. The copy in linebuf is cut to 511 bytes
   and replaced by the next call. */
static const char *modules_line(const char *name) {
  if (read_file("/proc/modules") < 0) return NULL;
  size_t len = strlen(name);
  for (char *p = filebuf; *p;) {
    char *nl = strchr(p, '\n');
    if (!nl) break;
    if (strncmp(p, name, len) == 0 && p[len] == ' ') {
      size_t n = (size_t)(nl - p) < sizeof(linebuf) - 1 ? (size_t)(nl - p) : sizeof(linebuf) - 1;
      memcpy(linebuf, p, n);
      linebuf[n] = '\0';
      return linebuf;
    }
    p = nl + 1;
  }
  return NULL;
}

/* Compares the whole file, so `want` must include the trailing newline sysfs writes. */
static int sys_file_is(const char *path, const char *want) {
  return read_file(path) >= 0 && strcmp(filebuf, want) == 0;
}

/* How often the kernel log holds `text`. */
static char logbuf[512 * 1024];
/* Command 3 reads the whole log without clearing it, so counts include messages from earlier cases
   in this run; an expected count of 1 means the text appeared once over the whole sequence. */
static int log_count(const char *text) {
  int n = klogctl(3, logbuf, sizeof(logbuf) - 1);
  if (n < 0) return -1;
  logbuf[n] = '\0';
  int count = 0;
  for (char *p = logbuf; (p = strstr(p, text)); p += strlen(text)) count++;
  return count;
}

/* Runs busybox with up to two arguments after the applet; its exit status, output in filebuf. */
static int busybox(const char *applet, const char *a1, const char *a2) {
  int fds[2];
  if (pipe(fds)) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    /* Both stdout and stderr go into the pipe, so error messages land in filebuf too. */
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    /* A NULL a1 or a2 ends the argument list early, giving zero, one or two arguments. */
    execl("/bin/busybox", "busybox", applet, a1, a2, (char *)NULL);
    _exit(127);
  }
  /* The parent must close its write end, or the read loop would never see end of file. */
  close(fds[1]);
  long n = 0, r;
  while (n < (long)sizeof(filebuf) - 1 && (r = read(fds[0], filebuf + n, sizeof(filebuf) - 1 - n)) > 0) n += r;
  filebuf[n] = '\0';
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  /* A child killed by a signal reports 128 plus the signal number, as shells do. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

UTEST(module, insmod_lsmod_rmmod) {
  need_proc_sys();
  UASSERT_EQ(0, busybox("insmod", MODDIR "hello.ko", NULL));
  const char *line = modules_line("hello");
  UASSERT_TRUE(line != NULL);
  unsigned size = 0;
  char rest[128];
  /* The rest holds the use count, the users, the state and the address, for example "0 - Live
     0x…". */
  UEXPECT_EQ(2, sscanf(line, "hello %u %127[^\n]", &size, rest));
  UEXPECT_TRUE(size > 0);
  UEXPECT_EQ(0, strncmp(rest, "0 - Live 0x", 11));
  /* Nothing after the address means no taint flags such as (F) or (O). */
  UEXPECT_TRUE(strchr(rest + 11, ' ') == NULL); /* no flags */
  UEXPECT_TRUE(sys_file_is("/sys/module/hello/initstate", "live\n"));
  UEXPECT_TRUE(sys_file_is("/sys/module/hello/refcnt", "0\n"));
  UEXPECT_TRUE(sys_file_is("/sys/module/hello/initsize", "0\n"));
  UEXPECT_TRUE(sys_file_is("/sys/module/hello/taint", "\n"));
  /* Its code is all in .init.text and .exit.text. */
  UEXPECT_TRUE(read_file("/sys/module/hello/sections/.exit.text") > 0 && strncmp(filebuf, "0x", 2) == 0);
  UEXPECT_EQ(0, access("/sys/module/hello/holders", F_OK));
  UEXPECT_EQ(1, log_count("hello: init\n"));

  UEXPECT_EQ(0, busybox("lsmod", NULL, NULL));
  UEXPECT_TRUE(strstr(filebuf, "hello") != NULL);

  /* The same name again: the first one holds it. */
  UEXPECT_ERRNO(EEXIST, init_mod("hello", ""));

  UEXPECT_EQ(0, busybox("rmmod", "hello", NULL));
  UEXPECT_TRUE(modules_line("hello") == NULL);
  UEXPECT_EQ(-1, access("/sys/module/hello", F_OK));
  UEXPECT_EQ(1, log_count("hello: exit\n"));
  /* Once removed, the name no longer exists for delete_module. */
  UEXPECT_ERRNO(ENOENT, rm_mod("hello"));
}

UTEST(module, malformed_and_flags) {
  need_proc_sys();
  /* Only the four magic bytes are set; the rest of the 51 bytes is zero. */
  static char tiny[51];
  memcpy(tiny, "\177ELF", 4);
  UEXPECT_ERRNO(ENOEXEC, syscall(SYS_init_module, tiny, sizeof(tiny), ""));
  /* Address 16 cannot be read from user space. */
  UEXPECT_ERRNO(EFAULT, syscall(SYS_init_module, (void *)16, 4096ul, ""));
  /* The flag value 4 is refused with EINVAL. */
  UEXPECT_ERRNO(EINVAL, finit_mod("hello", "", 4));
  UEXPECT_ERRNO(EBADF, syscall(SYS_finit_module, -1, "", 0));
}

UTEST(module, version_magic) {
  need_proc_sys();
  UEXPECT_ERRNO(ENOEXEC, init_mod("hello_badmagic", ""));
  /* The module's string differs from the kernel's only by the trailing space, and even that is
     refused. */
  UEXPECT_EQ(1, log_count("hello_badmagic: version magic '4.8.3 SMP mod_unload TLMIPS 32BIT' should be "
                          "'4.8.3 SMP mod_unload TLMIPS 32BIT '\n"));
  UEXPECT_TRUE(modules_line("hello_badmagic") == NULL);
  /* A file without the magic is refused unless the caller asks to ignore it. */
  UEXPECT_ERRNO(ENOEXEC, finit_mod("hello_nomagic", "", 0));

  /* Flag 2 loads the module anyway, marked with (F) in /proc/modules and F in its taint file. */
  UASSERT_EQ(0, finit_mod("hello_badmagic", "", 2));
  const char *line = modules_line("hello_badmagic");
  UASSERT_TRUE(line != NULL);
  UEXPECT_EQ(0, strcmp(line + strlen(line) - 4, " (F)"));
  UEXPECT_TRUE(sys_file_is("/sys/module/hello_badmagic/taint", "F\n"));
  UEXPECT_EQ(0, rm_mod("hello_badmagic"));

  UASSERT_EQ(0, finit_mod("hello_nomagic", "", 2));
  UEXPECT_TRUE(sys_file_is("/sys/module/hello_nomagic/taint", "F\n"));
  UEXPECT_EQ(0, rm_mod("hello_nomagic"));
}

UTEST(module, out_of_tree_taint_warns_once) {
  need_proc_sys();
  /* Loading and unloading twice checks that the out-of-tree warning below is logged only on the
     first load. */
  for (int i = 0; i < 2; i++) {
    UASSERT_EQ(0, init_mod("hello_oot", ""));
    UEXPECT_TRUE(sys_file_is("/sys/module/hello_oot/taint", "O\n"));
    const char *line = modules_line("hello_oot");
    UASSERT_TRUE(line != NULL);
    UEXPECT_EQ(0, strcmp(line + strlen(line) - 4, " (O)"));
    UEXPECT_EQ(0, rm_mod("hello_oot"));
  }
  UEXPECT_EQ(1, log_count("hello_oot: loading out-of-tree module taints kernel.\n"));
}

UTEST(module, dependencies_block_removal) {
  need_proc_sys();
  UASSERT_EQ(0, init_mod("mod_a", ""));
  UASSERT_EQ(0, init_mod("mod_b", ""));
  /* This message comes from mod_b calling into mod_a during its init. */
  UEXPECT_EQ(1, log_count("mod_b: a says 16\n"));
  /* Three symbols of A: one user record, one reference. */
  const char *line = modules_line("mod_a");
  UASSERT_TRUE(line != NULL);
  /* A use count of 1 with mod_b listed as its user. */
  UEXPECT_TRUE(strstr(line, " 1 mod_b, Live 0x") != NULL);
  UEXPECT_EQ(0, access("/sys/module/mod_a/holders/mod_b", F_OK));
  /* mod_a is still in use by mod_b, so the nonblocking removal fails and the module stays. */
  UEXPECT_ERRNO(EWOULDBLOCK, rm_mod("mod_a"));
  UEXPECT_TRUE(modules_line("mod_a") != NULL);
  UEXPECT_EQ(0, rm_mod("mod_b"));
  UEXPECT_TRUE(sys_file_is("/sys/module/mod_a/refcnt", "0\n"));
  UEXPECT_EQ(0, rm_mod("mod_a"));
  UEXPECT_TRUE(modules_line("mod_a") == NULL);
  /* B alone cannot bind. */
  UEXPECT_ERRNO(ENOENT, init_mod("mod_b", ""));
  /* Once mod_a is gone, binding its symbol fails and the load ends in ENOENT. */
  UEXPECT_EQ(1, log_count("mod_b: Unknown symbol a_add (err 0)\n"));
}

UTEST(module, duplicate_export_refused) {
  need_proc_sys();
  /* A module that exports a symbol the kernel already owns is refused before it appears anywhere. */
  UEXPECT_ERRNO(ENOEXEC, init_mod("dup_printk", ""));
  UEXPECT_EQ(1, log_count("dup_printk: exports duplicate symbol printk (owned by kernel)\n"));
  UEXPECT_TRUE(modules_line("dup_printk") == NULL);
}

UTEST(module, init_results) {
  need_proc_sys();
  /* An init that fails removes the module completely: no /proc/modules line and no sysfs
     directory. */
  UEXPECT_ERRNO(ENODEV, init_mod("init_enodev", ""));
  UEXPECT_TRUE(modules_line("init_enodev") == NULL);
  UEXPECT_EQ(-1, access("/sys/module/init_enodev", F_OK));
  /* The name is free again. */
  UEXPECT_ERRNO(ENODEV, init_mod("init_enodev", ""));

  /* An init returning a positive value still loads the module, after two warnings. */
  UASSERT_EQ(0, init_mod("init_one", ""));
  UEXPECT_EQ(1, log_count("do_init_module: 'init_one'->init suspiciously returned 1, it should follow 0/-E "
                          "convention\n"));
  UEXPECT_EQ(1, log_count("do_init_module: loading module anyway...\n"));
  UEXPECT_TRUE(sys_file_is("/sys/module/init_one/initstate", "live\n"));
  UEXPECT_EQ(0, rm_mod("init_one"));
}

UTEST(module, no_exit_is_permanent) {
  need_proc_sys();
  UASSERT_EQ(0, init_mod("noexit", ""));
  const char *line = modules_line("noexit");
  UASSERT_TRUE(line != NULL);
  /* Without an exit function the module is listed as permanent and removal fails with EBUSY. */
  UEXPECT_TRUE(strstr(line, " 0 [permanent], Live 0x") != NULL);
  UEXPECT_ERRNO(EBUSY, rm_mod("noexit"));
}

UTEST(module, parameters) {
  need_proc_sys();
  /* x is a declared parameter; async_probe is taken without complaint; junk is reported and
     ignored. */
  UASSERT_EQ(0, init_mod("params", "x=1 async_probe junk"));
  UEXPECT_EQ(1, log_count("params: x=1\n"));
  UEXPECT_TRUE(sys_file_is("/sys/module/params/parameters/x", "1\n"));
  UEXPECT_EQ(1, log_count("params: unknown parameter 'junk' ignored\n"));
  UEXPECT_EQ(0, log_count("unknown parameter 'async_probe'"));
  UEXPECT_EQ(0, rm_mod("params"));
  /* A parameter of the wrong type fails the load. */
  UEXPECT_ERRNO(EINVAL, init_mod("params", "x=seven"));
  UEXPECT_TRUE(modules_line("params") == NULL);
}

UTEST(module, open_file_holds_module) {
  need_proc_sys();
  UASSERT_EQ(0, init_mod("chardev", ""));
  UASSERT_TRUE(read_file("/proc/devices") > 0);
  /* /proc/devices lines are "major name"; stepping back to the start of the line lets atoi read
     the major number. */
  char *p = strstr(filebuf, " vxmodchr\n");
  UASSERT_TRUE(p != NULL);
  while (p > filebuf && p[-1] != '\n') p--;
  int major = atoi(p);
  unlink("/tmp/vxmodchr");
  /* The sticky bit matches the usual mode of /tmp. */
  mkdir("/tmp", 01777);
  UASSERT_EQ(0, mknod("/tmp/vxmodchr", S_IFCHR | 0600, makedev(major, 0)));
  int fd = open("/tmp/vxmodchr", O_WRONLY);
  UASSERT_TRUE(fd >= 0);
  /* The device and its operations each hold one. */
  UEXPECT_TRUE(sys_file_is("/sys/module/chardev/refcnt", "2\n"));
  UEXPECT_ERRNO(EWOULDBLOCK, rm_mod("chardev"));
  /* The module's own fix-up table turns the fault into EFAULT. */
  const void *volatile bad = (const void *)16;
  /* Address 16 is passed through to the module's write handler, which must fault and recover. */
  UEXPECT_ERRNO(EFAULT, write(fd, bad, 1));
  UEXPECT_EQ(1, write(fd, "A", 1));
  /* 65 is the byte value of 'A' from the previous write. */
  UEXPECT_EQ(1, log_count("chardev: first byte 65\n"));
  close(fd);
  UEXPECT_EQ(0, rm_mod("chardev"));
  unlink("/tmp/vxmodchr");
}

/* Runs in a child that became uid 1000: 0 when both calls were refused with EPERM. */
static int refused_as_user(void) {
  /* Each refusal that fails to happen gets its own exit code, and 99 means the switch to uid 1000
     itself failed. */
  if (setuid(1000)) return 99;
  if (init_mod("hello", "") != -1 || errno != EPERM) return 1;
  if (rm_mod("noexit") != -1 || errno != EPERM) return 2;
  return 0;
}

UTEST(module, refusals_last) {
  need_proc_sys();
  pid_t pid = fork();
  /* The child drops privileges so the parent keeps root for the writes below. */
  if (pid == 0) _exit(refused_as_user());
  int status = -1;
  waitpid(pid, &status, 0);
  /* 200 stands for a child that ended by a signal. */
  UEXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : 200);

  int fd = open("/proc/sys/kernel/modules_disabled", O_WRONLY);
  UASSERT_TRUE(fd >= 0);
  /* After this write even root is refused for loading and unloading, which is why this case has to
     come last. */
  UEXPECT_EQ(1, write(fd, "1", 1));
  close(fd);
  UEXPECT_ERRNO(EPERM, init_mod("hello", ""));
  UEXPECT_ERRNO(EPERM, finit_mod("hello", "", 0));
  UEXPECT_ERRNO(EPERM, rm_mod("noexit"));
}
