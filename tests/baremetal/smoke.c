// Smoke boot: print a line, then leave the way the environment says: SMOKE_EXIT=n ends through
// the firmware's exit call with status n; otherwise power off through the always-on block.
#include "bm.h"

int main(void) {
  char buf[16];
  out_str("Hello from the board\n");
  if (bm_getenv("SMOKE_EXIT", buf, sizeof buf) == 0) {
    int n = 0;
    for (char *p = buf; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
    bm_exit(n);
  }
  MMIO(0xB0408010u) = 0xFFFF;
  MMIO(0xB0408004u) = 0x1A;
  MMIO(0xB0408004u) = 0x1B;
  for (;;) __asm__ volatile("wait");
}
