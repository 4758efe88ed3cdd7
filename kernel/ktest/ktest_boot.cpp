// The test image's stage hooks: "ktest=SEL" on the command line runs the selected in-kernel cases
// at their stages, then the machine stops with status 0 (all passed) or 1.
#include <asm/bootinfo.h>
#include <asm/qbl.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/string.h>

namespace {

char selection[256];
bool active;
int passed, failed;

[[noreturn]] void finish() {
  printk("ktest: done, %d passed, %d failed\n", passed, failed);
  // Not machine_power_off: a power-off always leaves the board model with status 0, while the
  // firmware's exit call carries the status the harness reads.
  qbl_exit(0, failed ? 1 : 0);
  for (;;) __asm__ __volatile__("wait");
}

}  // namespace

void ktest_boot_hook() {
  const char *p = strstr(boot_command_line, "ktest=");
  if (!p || (p != boot_command_line && p[-1] != ' ')) return;
  p += 6;
  size_t n = 0;
  while (p[n] && p[n] != ' ' && n + 1 < sizeof(selection)) n++;
  memcpy(selection, p, n);
  selection[n] = '\0';
  if (!strcmp(selection, "list")) {
    ktest_list();
    qbl_exit(0, 0);
    for (;;) __asm__ __volatile__("wait");
  }
  active = true;
  ktest_run_stage(selection, KTEST_STAGE_EARLY, &passed, &failed);
  // The boot goes on to the late stage only when it has cases to run.
  if (!ktest_stage_selected(selection, KTEST_STAGE_LATE)) finish();
}

void ktest_late_hook() {
  if (!active) return;
  ktest_run_stage(selection, KTEST_STAGE_LATE, &passed, &failed);
  finish();
}
