// The OOM killer's panics, each ending its boot (run alone, checked by the boot cases): no
// killable process left, and the "panic_on_oom" policy; a SysRq request never panics.
#include <vorex/ktest.h>
#include <vorex/oom.h>
#include <vorex/sysctl.h>

#include "oom_hog.h"

using namespace oomtest;

KTEST_ALONE(oom_panic, no_killable_process) {
  struct hog h = {.name = "hog-never", .pages = 64, .adj = OOM_ADJ_NEVER_KILL};
  start_hog(&h);
  oom();
  KEXPECT_TRUE(false);  // not reached
}

KTEST_ALONE(oom_panic, compulsory) {
  struct hog h = {.name = "hog-compulsory", .pages = 16};
  start_hog(&h);
  sysctl_panic_on_oom = 2;
  oom();
  KEXPECT_TRUE(false);
}

KTEST_ALONE(oom_panic, system_wide) {
  struct hog h = {.name = "hog-system", .pages = 16};
  start_hog(&h);
  sysctl_panic_on_oom = 1;
  oom();
  KEXPECT_TRUE(false);
}

// Order -1 (the SysRq key) kills, but never panics, whatever the policy.
KTEST_ALONE(oom_panic, sysrq_never_panics) {
  struct hog h = {.name = "hog-sysrq", .pages = 16};
  start_hog(&h);
  sysctl_panic_on_oom = 2;
  KEXPECT_TRUE(oom(GFP_KERNEL, -1));
  sysctl_panic_on_oom = 0;
  KEXPECT_TRUE(killed_line(0, h.pid));
  KEXPECT_EQ(SIGKILL, end_hog(&h) & 0x7f);
  struct hog never = {.name = "hog-never", .pages = 16, .adj = OOM_ADJ_NEVER_KILL};
  start_hog(&never);
  KEXPECT_TRUE(oom(GFP_KERNEL, -1));  // nothing to kill: no panic either
  KEXPECT_EQ(0, end_hog(&never));
}
