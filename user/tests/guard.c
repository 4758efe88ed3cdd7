/*
 * The ways a test program can end, for the harness's own tests: one program, whose behaviour is
 * chosen by the name it runs under (the last part of argv[0]). Each is added to a run's archive
 * under /ext/NAME.
 *   silent  prints nothing, exits 0        exit3   exits 3
 *   segv    dies of SIGSEGV                mixed   two PASS lines, one FAIL line, exits 0
 *   loop    never ends                     closed  closes its output, then exits 4
 *   args    prints its arguments and HOME and TERM, exits 0
 *   summary prints a summary line of its own, exits 0
 *   escape  prints one PASS line, and another straight to the console, past the runner
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const char *name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (!strcmp(name, "silent")) return 0;
  if (!strcmp(name, "exit3")) return 3;
  if (!strcmp(name, "segv")) {
    /* A store to the unmapped first page, in assembly: the compiler drops a C store through a
     * null pointer. */
    __asm__ volatile("sw $0, 16($0)" ::: "memory");
    return 0;
  }
  if (!strcmp(name, "mixed")) {
    printf("utest: PASS guard.one\nutest: FAIL guard.two: planted\nutest: PASS guard.three\n");
    return 0;
  }
  if (!strcmp(name, "loop"))
    for (;;) {
    }
  if (!strcmp(name, "closed")) {
    close(1);
    close(2);
    sleep(1);
    return 4;
  }
  if (!strcmp(name, "args")) {
    for (int i = 1; i < argc; i++) printf("guard: argv[%d]=%s\n", i, argv[i]);
    printf("guard: HOME=%s TERM=%s\n", getenv("HOME") ? getenv("HOME") : "(none)",
           getenv("TERM") ? getenv("TERM") : "(none)");
    return 0;
  }
  if (!strcmp(name, "summary")) {
    printf("utest: done, 3 passed, 0 failed\n");
    return 0;
  }
  if (!strcmp(name, "escape")) {
    printf("utest: PASS guard.counted\n");
    fflush(stdout);
    int fd = open("/dev/console", O_WRONLY);
    if (fd >= 0) (void)!write(fd, "utest: PASS guard.escaped\n", 26);
    return 0;
  }
  fprintf(stderr, "guard: unknown name %s\n", name);
  return 64;
}
