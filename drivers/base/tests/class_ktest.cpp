// Device classes on the running kernel: interfaces see every device once, parentless class
// devices share a glue directory under /sys/devices/virtual, the disk class lands at /sys/block,
// and iteration filters by type.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/root_dev.h>
#include <vorex/string.h>

#include "drivers/base/base.h"
#include "sysfs_view.h"

namespace {


// Counts add_dev calls; the names are appended in call order, so "kakbkc" shows both the count and
// the order. strlcat keeps the text within the 64 bytes.
int added;
char added_names[64];
int note_add(struct device *dev, struct class_interface *) {
  added++;
  strlcat(added_names, dev_name(dev), sizeof(added_names));
  return 0;
}
int removed;
void note_remove(struct device *, struct class_interface *) { removed++; }

}  // namespace

KTEST_LATE(class, interface_sees_each_device_once_in_order) {
  sysfs_view sys;
  KASSERT_TRUE(sys.ok);
  struct class_ *cls = class_create(nullptr, "ktclass");
  KASSERT_TRUE(!IS_ERR(cls));
  struct device *d[3];
  const char *names[] = {"ka", "kb", "kc"};
  for (int i = 0; i < 3; i++) {
    d[i] = device_create_with_groups(cls, nullptr, MKDEV(240, i), nullptr, nullptr, "%s", names[i]);
    KASSERT_TRUE(!IS_ERR(d[i]));
  }
  // Reset on each run so no callback or class from an earlier run is left in the interface.
  static struct class_interface intf;
  intf = {};
  intf.class_ = cls;
  intf.add_dev = note_add;
  intf.remove_dev = note_remove;
  // Zeroed before registering, because registration itself calls add_dev once for each device
  // already in the class: three here.
  added = removed = 0;
  added_names[0] = '\0';
  KEXPECT_EQ(0, class_interface_register(&intf));
  KEXPECT_EQ(3, added);
  KEXPECT_EQ(0, strcmp("kakbkc", added_names));
  // A device added later is announced to the interface as it joins.
  struct device *late = device_create_with_groups(cls, nullptr, MKDEV(240, 9), nullptr, nullptr, "kd");
  KASSERT_TRUE(!IS_ERR(late));
  KEXPECT_EQ(4, added);
  // Destroying the late device calls remove_dev once; unregistering the interface then calls it
  // for the three that remain, so 1 + 3 = 4.
  device_destroy(cls, MKDEV(240, 9));
  KEXPECT_EQ(1, removed);
  class_interface_unregister(&intf);
  KEXPECT_EQ(4, removed);

  // Parentless class devices share /sys/devices/virtual/<class>, which goes with the last one.
  KEXPECT_TRUE(sys.has("/devices/virtual/ktclass/ka"));
  KEXPECT_TRUE(sys.has("/class/ktclass/kb"));
  KEXPECT_TRUE(sys.has("/dev/char/240:2"));
  // The glue directory stays until the last of the three devices is destroyed.
  for (int i = 0; i < 3; i++) device_destroy(cls, MKDEV(240, i));
  KEXPECT_TRUE(!sys.has("/devices/virtual/ktclass"));
  class_destroy(cls);
  KEXPECT_TRUE(!sys.has("/class/ktclass"));
}

KTEST_LATE(class, iteration_by_type_and_unregistered_class) {
  struct class_ *cls = class_create(nullptr, "ktiter");
  KASSERT_TRUE(!IS_ERR(cls));
  static const struct device_type odd = {.name = "odd"};
  struct device *d[4];
  for (int i = 0; i < 4; i++) {
    d[i] = device_create_with_groups(cls, nullptr, 0, nullptr, nullptr, "it%d", i);
    KASSERT_TRUE(!IS_ERR(d[i]));
    // Only it1 and it3 get the type, so a filtered walk should yield just those two.
    if (i % 2) d[i]->type = &odd;
  }
  struct class_dev_iter iter;
  class_dev_iter_init(&iter, cls, nullptr, &odd);
  int seen = 0;
  while (struct device *dev = class_dev_iter_next(&iter)) seen += dev == d[1] || dev == d[3] ? 1 : 100;
  class_dev_iter_exit(&iter);
  KEXPECT_EQ(2, seen);
  for (int i = 0; i < 4; i++) {
    d[i]->type = nullptr;
    device_unregister(d[i]);
  }
  class_destroy(cls);

  // This class was never registered, and walking its devices is expected to fail with -EINVAL.
  static struct class_ never = {.name = "ktnever"};
  KEXPECT_EQ(-EINVAL, class_for_each_device(&never, nullptr, nullptr, [](struct device *, void *) { return 0; }));
}

KTEST_LATE(class, disk_class_lands_at_sys_block) {
  sysfs_view sys;
  KASSERT_TRUE(sys.ok);
  KASSERT_EQ(0, class_register(&block_class));
  KEXPECT_TRUE(sys.has("/block"));
  KEXPECT_TRUE(!sys.has("/class/block"));
  class_unregister(&block_class);
  KEXPECT_TRUE(!sys.has("/block"));
  // Cleared after unregistering, so block_class is left as it was before this case registered it.
  block_class.p = nullptr;
}
