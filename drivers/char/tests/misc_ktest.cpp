// The misc registry on the running kernel: dynamic minors from 63 down, reuse after leaving, the
// exhausted pool, duplicate fixed minors, and no dynamic minor equal to a fixed one. Devices the
// kernel registered at boot (the QoS devices) already hold the top minors, so the cases count
// from the first free one.
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/miscdevice.h>
#include <vorex/sprintf.h>

namespace {

const struct file_operations dummy_fops = {};

struct miscdevice make(int minor, const char *name) {
  struct miscdevice m = {};
  m.minor = minor;
  m.name = name;
  m.fops = &dummy_fops;
  return m;
}

// The dynamic minor the next registration gets: the highest free one.
int first_free_dynamic() {
  struct miscdevice probe = make(MISC_DYNAMIC_MINOR, "ktmisc_probe");
  if (misc_register(&probe)) return -1;
  int minor = probe.minor;
  misc_deregister(&probe);
  return minor;
}

}  // namespace

KTEST_LATE(misc, dynamic_minors_count_down_and_come_back) {
  const int top = first_free_dynamic();
  KASSERT_TRUE(top > 1 && top <= 63);
  struct miscdevice a = make(MISC_DYNAMIC_MINOR, "ktmisc_a"), b = make(MISC_DYNAMIC_MINOR, "ktmisc_b");
  KASSERT_EQ(0, misc_register(&a));
  KEXPECT_EQ(top, a.minor);
  KASSERT_EQ(0, misc_register(&b));
  KEXPECT_EQ(top - 1, b.minor);
  misc_deregister(&a);
  struct miscdevice c = make(MISC_DYNAMIC_MINOR, "ktmisc_c");
  KASSERT_EQ(0, misc_register(&c));
  KEXPECT_EQ(top, c.minor);
  misc_deregister(&c);
  misc_deregister(&b);
}

KTEST_LATE(misc, the_pool_holds_sixty_four) {
  static struct miscdevice devs[65];
  static char names[65][16];
  // The minors above the first free one are the boot's; the 64-minor pool holds the rest.
  const int top = first_free_dynamic();
  KASSERT_TRUE(top >= 0);
  const int free_minors = top + 1;
  int registered = 0;
  for (int i = 0; i < free_minors; i++) {
    snprintf(names[i], sizeof(names[i]), "ktmisc%d", i);
    devs[i] = make(MISC_DYNAMIC_MINOR, names[i]);
    if (misc_register(&devs[i]) == 0) registered++;
  }
  KEXPECT_EQ(free_minors, registered);
  devs[64] = make(MISC_DYNAMIC_MINOR, "ktmisc64");
  KEXPECT_EQ(-EBUSY, misc_register(&devs[64]));
  KEXPECT_EQ(MISC_DYNAMIC_MINOR, devs[64].minor);
  for (int i = 0; i < free_minors; i++)
    if (devs[i].minor != MISC_DYNAMIC_MINOR) misc_deregister(&devs[i]);
}

KTEST_LATE(misc, fixed_minor_twice_is_busy) {
  struct miscdevice a = make(130, "ktmisc_f1"), b = make(130, "ktmisc_f2");
  KASSERT_EQ(0, misc_register(&a));
  KEXPECT_EQ(-EBUSY, misc_register(&b));
  KEXPECT_EQ(130, b.minor);
  misc_deregister(&a);
}

KTEST_LATE(misc, dynamic_minor_skips_a_fixed_one) {
  const int top = first_free_dynamic();
  KASSERT_TRUE(top > 1 && top <= 63);
  struct miscdevice fixed = make(top, "ktmisc_fixed"), dyn = make(MISC_DYNAMIC_MINOR, "ktmisc_dyn");
  KASSERT_EQ(0, misc_register(&fixed));
  KASSERT_EQ(0, misc_register(&dyn));
  KEXPECT_EQ(top - 1, dyn.minor);
  // And a fixed registration of a minor handed out dynamically stays refused.
  struct miscdevice again = make(top - 1, "ktmisc_fixed_dyn");
  KEXPECT_EQ(-EBUSY, misc_register(&again));
  misc_deregister(&dyn);
  misc_deregister(&fixed);
}
