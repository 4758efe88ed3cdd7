// The misc registry on the running kernel: dynamic minors from 63 down, reuse after leaving, the
// exhausted pool, duplicate fixed minors, and no dynamic minor equal to a fixed one.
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

}  // namespace

KTEST_LATE(misc, dynamic_minors_count_down_and_come_back) {
  struct miscdevice a = make(MISC_DYNAMIC_MINOR, "ktmisc_a"), b = make(MISC_DYNAMIC_MINOR, "ktmisc_b");
  KASSERT_EQ(0, misc_register(&a));
  KEXPECT_EQ(63, a.minor);
  KASSERT_EQ(0, misc_register(&b));
  KEXPECT_EQ(62, b.minor);
  misc_deregister(&a);
  struct miscdevice c = make(MISC_DYNAMIC_MINOR, "ktmisc_c");
  KASSERT_EQ(0, misc_register(&c));
  KEXPECT_EQ(63, c.minor);
  misc_deregister(&c);
  misc_deregister(&b);
}

KTEST_LATE(misc, the_pool_holds_sixty_four) {
  static struct miscdevice devs[65];
  static char names[65][16];
  int registered = 0;
  for (int i = 0; i < 64; i++) {
    snprintf(names[i], sizeof(names[i]), "ktmisc%d", i);
    devs[i] = make(MISC_DYNAMIC_MINOR, names[i]);
    if (misc_register(&devs[i]) == 0) registered++;
  }
  KEXPECT_EQ(64, registered);
  devs[64] = make(MISC_DYNAMIC_MINOR, "ktmisc64");
  KEXPECT_EQ(-EBUSY, misc_register(&devs[64]));
  KEXPECT_EQ(MISC_DYNAMIC_MINOR, devs[64].minor);
  for (int i = 0; i < 64; i++)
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
  struct miscdevice fixed = make(63, "ktmisc_fixed63"), dyn = make(MISC_DYNAMIC_MINOR, "ktmisc_dyn");
  KASSERT_EQ(0, misc_register(&fixed));
  KASSERT_EQ(0, misc_register(&dyn));
  KEXPECT_EQ(62, dyn.minor);
  // And a fixed registration of a minor handed out dynamically stays refused.
  struct miscdevice again = make(62, "ktmisc_fixed62");
  KEXPECT_EQ(-EBUSY, misc_register(&again));
  misc_deregister(&dyn);
  misc_deregister(&fixed);
}
