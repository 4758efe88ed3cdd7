/*
 * The ELF loader's refusals, one child per row: copies of exec-auxv-dyn and exec-auxv with one
 * fault planted at build time (next to this program). Faults found before the point of no return
 * come back as errno; a fault found after it kills the child with SIGSEGV. Prints
 * "exec-errors: ok", else "exec-errors: FAIL" lines.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const struct {
  const char *fixture;
  int err;     /* the execve error, or 0 */
  int signal;  /* the signal that ends the child, or 0 */
} rows[] = {
    {"exec-fixture-interp-4097", ENOEXEC, 0},
    {"exec-fixture-interp-missing", ENOENT, 0},
    {"exec-fixture-interp-script", ELIBBAD, 0},
    {"exec-fixture-filesz-over-memsz", 0, SIGSEGV},
};

/* The interpreter the interp-script fixture names: a script longer than an ELF header. */
static int make_script_interpreter(void) {
  mkdir("/tmp", 01777);
  int fd = open("/tmp/ld.sh", O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return -1;
  static const char text[] = "#!/bin/sh\n# a script named as a program interpreter: the ELF loader refuses it\n";
  ssize_t w = write(fd, text, sizeof(text) - 1);
  close(fd);
  return w == (ssize_t)sizeof(text) - 1 ? 0 : -1;
}

int main(int argc, char **argv) {
  (void)argc;
  int failures = 0;
  char self[256];
  snprintf(self, sizeof(self), "%s", argv[0]);
  const char *dir = dirname(self);
  if (make_script_interpreter()) {
    printf("exec-errors: FAIL cannot write /tmp/ld.sh: %s\n", strerror(errno));
    failures++;
  }
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    char path[300];
    snprintf(path, sizeof(path), "%s/%s", dir, rows[i].fixture);
    pid_t pid = fork();
    if (pid == 0) {
      char *args[] = {path, NULL};
      char *envp[] = {NULL};
      execve(path, args, envp);
      _exit(errno < 256 ? errno : 255);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int ok;
    if (rows[i].signal)
      ok = WIFSIGNALED(status) && WTERMSIG(status) == rows[i].signal;
    else
      ok = WIFEXITED(status) && WEXITSTATUS(status) == rows[i].err;
    if (!ok) {
      printf("exec-errors: FAIL %s: wait status %#x, want %s %d\n", rows[i].fixture, status,
             rows[i].signal ? "signal" : "errno", rows[i].signal ? rows[i].signal : rows[i].err);
      failures++;
    }
  }
  if (failures == 0) printf("exec-errors: ok\n");
  return failures ? 1 : 0;
}
