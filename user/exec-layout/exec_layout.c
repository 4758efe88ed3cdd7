/*
 * Where a position-independent program lands: exec-layout-pie (next to this program) prints its
 * load base and initial stack pointer. With address randomisation turned off by personality it
 * must sit at 0x55555000 with its stack just below 0x7ffff000; with randomisation two execs give
 * two bases. Prints "exec-layout: ok", else "exec-layout: FAIL" lines.
 */
#define _GNU_SOURCE
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      printf("exec-layout: FAIL ");         \
      printf(__VA_ARGS__);                  \
      printf("\n");                         \
      failures++;                           \
    }                                       \
  } while (0)

static int run(const char *pie, int randomise, unsigned int *base, unsigned int *sp) {
  int fds[2];
  if (pipe(fds)) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    unsigned long persona = (unsigned long)personality(0xffffffff);
    personality(randomise ? persona & ~ADDR_NO_RANDOMIZE : persona | ADDR_NO_RANDOMIZE);
    char *argv[] = {(char *)pie, NULL};
    char *envp[] = {NULL};
    execve(pie, argv, envp);
    _exit(127);
  }
  close(fds[1]);
  char line[64] = "";
  ssize_t got = read(fds[0], line, sizeof(line) - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    CHECK(0, "%s (randomise %d): status %#x, output \"%s\"", pie, randomise, status, got > 0 ? line : "");
    return -1;
  }
  if (sscanf(line, "base=%x sp=%x", base, sp) != 2) {
    CHECK(0, "unreadable line \"%s\"", line);
    return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  char self[256];
  snprintf(self, sizeof(self), "%s", argv[0]);
  char pie[300];
  snprintf(pie, sizeof(pie), "%s/exec-layout-pie", dirname(self));
  (void)argc;

  unsigned int base, sp;
  if (run(pie, 0, &base, &sp) == 0) {
    CHECK(base == 0x55555000u, "base %#x without randomisation", base);
    CHECK(sp < 0x7ffff000u && sp > 0x7ffff000u - 4096, "stack pointer %#x without randomisation", sp);
  }
  unsigned int base1, base2, sp1, sp2;
  if (run(pie, 1, &base1, &sp1) == 0 && run(pie, 1, &base2, &sp2) == 0) {
    CHECK(base1 != base2, "two randomised execs both at %#x", base1);
    CHECK((base1 & 0xfff) == 0 && (base2 & 0xfff) == 0, "bases %#x %#x not page aligned", base1, base2);
  }
  if (failures == 0) printf("exec-layout: ok\n");
  return failures ? 1 : 0;
}
