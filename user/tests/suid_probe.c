/* Installed set-uid root: reports what exec gave it through its exit status, for the capability
 * suite's case that runs it as an ordinary user. 0: effective uid 0, every capability effective
 * and secure mode; otherwise the number of the first check that failed. */
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

int main(void) {
  if (geteuid() != 0) return 1;
  if (getuid() == 0) return 2;
  if (getauxval(AT_SECURE) != 1) return 3;
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return 4;
  char line[128];
  int full = 0;
  while (fgets(line, sizeof(line), f))
    if (!strcmp(line, "CapEff:\t0000003fffffffff\n")) full = 1;
  fclose(f);
  return full ? 0 : 5;
}
