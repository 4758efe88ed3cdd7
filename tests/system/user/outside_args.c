/* A program from outside the tree (built by the test with the host's cross compiler): prints
 * its arguments and two environment variables, and exits with the status its first argument
 * names, or 0. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) printf("outside: argv[%d]=%s\n", i, argv[i]);
  printf("outside: HOME=%s TERM=%s\n", getenv("HOME") ? getenv("HOME") : "(none)",
         getenv("TERM") ? getenv("TERM") : "(none)");
  return argc > 1 ? atoi(argv[1]) : 0;
}
