// The test image's boot hook: "ktest=SEL" on the command line runs the selected in-kernel cases,
// then the machine stops with status 0 (all passed) or 1.
#include <asm/bootinfo.h>
#include <asm/qbl.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/string.h>

void ktest_boot_hook() {
  static char selection[256];
  const char *p = strstr(boot_command_line, "ktest=");
  if (!p || (p != boot_command_line && p[-1] != ' ')) return;
  p += 6;
  size_t n = 0;
  while (p[n] && p[n] != ' ' && n + 1 < sizeof(selection)) n++;
  memcpy(selection, p, n);
  selection[n] = '\0';
  int failed = ktest_run(selection);
  // VX_STANDIN(arch/mips/kernel): power-off through the machine hooks once they exist; the firmware's exit call
  // carries the status out of the board model meanwhile.
  qbl_exit(0, failed ? 1 : 0);
  for (;;) __asm__ __volatile__("wait");
}
