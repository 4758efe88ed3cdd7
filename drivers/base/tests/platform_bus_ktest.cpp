// The platform bus on the running kernel: naming by id, matching (override, id table, name),
// one-shot probing, bulk registration, resource look-ups, and the board's own devices.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/platform_device.h>
#include <vorex/string.h>

#include "log_scan.h"
#include "mm/slab_internal.h"

namespace {

// Returns null when allocation fails or when adding fails (for example a duplicate name); in the
// add-failure case the reference from allocation is dropped first, so a failed add leaves nothing
// for the caller to clean up.
struct platform_device *add_dev(const char *name, int id) {
  struct platform_device *pdev = platform_device_alloc(name, id);
  if (pdev && platform_device_add(pdev)) {
    platform_device_put(pdev);
    return nullptr;
  }
  return pdev;
}

// probed and last_probed are shared by every test that uses count_probe, so each test resets
// probed to zero before it counts probes.
int probed;
struct platform_device *last_probed;
int count_probe(struct platform_device *pdev) {
  probed++;
  last_probed = pdev;
  return 0;
}

// A device attribute of the platform bus by name.
struct device_attribute *bus_attr(const char *name) {
  // Only the first attribute group of the platform bus is searched, and its attribute array ends
  // at a null entry.
  for (struct attribute **a = platform_bus_type.dev_groups[0]->attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, struct device_attribute, attr);
  return nullptr;
}

}  // namespace

// Each case pairs an id with the name it should produce: id -1 gives the bare name, 3 gives a ".3"
// suffix, and -2 draws automatic ids counted from 0 with an ".auto" suffix.
KTEST_LATE(platform, device_names_by_id) {
  const struct {
    int id;
    const char *name;
  } cases[] = {{-1, "pdevtest"}, {3, "pdevtest.3"}, {-2, "pdevtest.0.auto"}, {-2, "pdevtest.1.auto"}};
  struct platform_device *devs[4];
  for (int i = 0; i < 4; i++) {
    devs[i] = add_dev("pdevtest", cases[i].id);
    KASSERT_TRUE(devs[i] != nullptr);
    KEXPECT_EQ(0, strcmp(cases[i].name, dev_name(&devs[i]->dev)));
  }
  KEXPECT_TRUE(devs[2]->id_auto && devs[2]->id == 0);
  // A deleted automatic id is given back and the next automatic device gets it.
  platform_device_unregister(devs[2]);
  struct platform_device *again = add_dev("pdevtest", -2);
  KASSERT_TRUE(again != nullptr);
  KEXPECT_EQ(0, strcmp("pdevtest.0.auto", dev_name(&again->dev)));
  // The same name twice is refused, and the automatic id it took goes back.
  KEXPECT_TRUE(add_dev("pdevtest", 3) == nullptr);
  platform_device_unregister(again);
  platform_device_unregister(devs[0]);
  platform_device_unregister(devs[1]);
  platform_device_unregister(devs[3]);
  // Once all four devices are unregistered, a lookup by name must find nothing, which shows the
  // refused duplicate did not leave "pdevtest.3" behind.
  struct device *gone = bus_find_device_by_name(&platform_bus_type, nullptr, "pdevtest.3");
  KEXPECT_TRUE(gone == nullptr);
  put_device(gone);
}

KTEST_LATE(platform, override_id_table_and_name_matching) {
  // The table ends at the entry with an empty name; the number stored with each name comes back
  // through id_entry->driver_data, so 7 for pdevtest-a.
  static const struct platform_device_id ids[] = {{"pdevtest-a", 7}, {"pdevtest-b", 8}, {""}};
  static struct platform_driver by_table = {.probe = count_probe, .driver = {.name = "pdevtest-b"}, .id_table = ids};
  static struct platform_driver other = {.probe = count_probe, .driver = {.name = "pdevtest-other"}};
  probed = 0;
  KASSERT_EQ(0, platform_driver_register(&by_table));
  KASSERT_EQ(0, platform_driver_register(&other));
  struct platform_device *a = add_dev("pdevtest-a", -1);
  KASSERT_TRUE(a != nullptr);
  // Exactly one probe: pdevtest-a matches by_table through its id table, and the other driver's
  // name matches no device.
  KEXPECT_EQ(1, probed);
  KEXPECT_TRUE(a->dev.driver == &by_table.driver);
  KEXPECT_EQ(7ul, a->id_entry->driver_data);
  // A device named like the driver but absent from its table is not matched.
  struct platform_device *b = add_dev("pdevtest-c", -1);
  KASSERT_TRUE(b != nullptr);
  KEXPECT_TRUE(b->dev.driver == nullptr);

  struct device_attribute *ovr = bus_attr("driver_override");
  KASSERT_TRUE(ovr != nullptr);
  char buf[64];
  // With no override set, show writes "(null)\n", which is 7 characters.
  KEXPECT_EQ(7, ovr->show(&b->dev, ovr, buf));
  KEXPECT_EQ(0, strcmp("(null)\n", buf));
  // "pdevtest-other" is 14 characters, plus the newline makes the count of 15 that store returns.
  KEXPECT_EQ(15, ovr->store(&b->dev, ovr, "pdevtest-other\n", 15));  // the whole count
  KEXPECT_EQ(1, device_attach(&b->dev));
  KEXPECT_TRUE(b->dev.driver == &other.driver);
  KEXPECT_TRUE(last_probed == b);
  // The driver is released before the override is cleared, so the next attach has to match the
  // device again from scratch.
  device_release_driver(&b->dev);
  // A bare newline clears the override; pdevtest-c then matches no driver by name or table, so
  // device_attach returns 0.
  KEXPECT_EQ(1, ovr->store(&b->dev, ovr, "\n", 1));
  KEXPECT_TRUE(b->driver_override == nullptr);
  KEXPECT_EQ(0, device_attach(&b->dev));

  struct device_attribute *alias = bus_attr("modalias");
  KASSERT_TRUE(alias != nullptr);
  alias->show(&a->dev, alias, buf);
  KEXPECT_EQ(0, strcmp("platform:pdevtest-a\n", buf));

  platform_device_unregister(a);
  platform_device_unregister(b);
  platform_driver_unregister(&by_table);
  platform_driver_unregister(&other);
}

KTEST_LATE(platform, resources_and_irqs) {
  // One memory range, two IRQs and one port range; IRQ indexes count only the IRQ entries, so
  // index 0 is 62, index 1 is 63 and index 2 does not exist.
  const struct resource res[] = {
      {0x10406800, 0x1040681f, "regs", IORESOURCE_MEM},
      {62, 62, "rx", IORESOURCE_IRQ},
      {63, 63, "tx", IORESOURCE_IRQ},
      {0x3f8, 0x3ff, nullptr, IORESOURCE_IO},
  };
  struct platform_device *pdev = platform_device_alloc("pdevtest-res", -1);
  KASSERT_TRUE(pdev != nullptr);
  KASSERT_EQ(0, platform_device_add_resources(pdev, res, 4));
  KASSERT_EQ(0, platform_device_add(pdev));
  KEXPECT_EQ(62, platform_get_irq(pdev, 0));
  KEXPECT_EQ(63, platform_get_irq(pdev, 1));
  KEXPECT_EQ(-ENXIO, platform_get_irq(pdev, 2));
  KEXPECT_EQ(2, platform_irq_count(pdev));
  KEXPECT_EQ(63, platform_get_irq_byname(pdev, "tx"));
  // Look-up by name is limited to IRQ resources, so the memory range "regs" is not found.
  KEXPECT_EQ(-ENXIO, platform_get_irq_byname(pdev, "regs"));
  KEXPECT_TRUE(platform_get_resource_byname(pdev, IORESOURCE_MEM, "regs") == &pdev->resource[0]);
  // The index counts only resources of the requested type; there is a single memory range, so
  // index 1 gives null.
  KEXPECT_TRUE(platform_get_resource(pdev, IORESOURCE_MEM, 1) == nullptr);
  // An unnamed resource takes the device's name; memory and port ranges are claimed.
  KEXPECT_EQ(0, strcmp("pdevtest-res", pdev->resource[3].name));
  KEXPECT_TRUE(pdev->resource[0].parent == &iomem_resource);
  KEXPECT_TRUE(pdev->resource[3].parent == &ioport_resource);
  KEXPECT_TRUE(pdev->resource[1].parent == nullptr);

  u64 from = log_seq_now();
  // The port range at index 3, not a memory range, is passed in, so the mapping is refused with
  // -EINVAL and a log line naming the device.
  void __iomem *p = devm_ioremap_resource(&pdev->dev, &pdev->resource[3]);
  KEXPECT_EQ(-EINVAL, PTR_ERR(p));
  KEXPECT_TRUE(log_has(from, "pdevtest-res: invalid resource"));
  platform_device_unregister(pdev);
}

KTEST_LATE(platform, one_shot_probe_refuses_deferral_and_late_devices) {
  static struct platform_driver defer = {.driver = {.name = "pdevtest-defer"}};
  struct platform_device *pdev = add_dev("pdevtest-defer", -1);
  KASSERT_TRUE(pdev != nullptr);
  u64 from = log_seq_now();
  // Deferral is not accepted during a one-shot probe; nothing binds, so the call returns -ENODEV
  // and the driver is unregistered again.
  KEXPECT_EQ(-ENODEV, platform_driver_probe(&defer, [](struct platform_device *) { return -EPROBE_DEFER; }));
  KEXPECT_TRUE(log_has(from, "probe deferral not supported"));
  KEXPECT_TRUE(pdev->dev.driver == nullptr);
  KEXPECT_TRUE(driver_find("pdevtest-defer", &platform_bus_type) == nullptr);  // not left registered

  // A second static driver with the same name can register here only because the failed one was
  // not left on the bus.
  static struct platform_driver once = {.driver = {.name = "pdevtest-defer"}};
  probed = 0;
  KEXPECT_EQ(0, platform_driver_probe(&once, count_probe));
  KEXPECT_EQ(1, probed);
  // The device appears after the one-shot probe has finished, so it is added but never probed.
  struct platform_device *late = add_dev("pdevtest-defer", 5);
  KASSERT_TRUE(late != nullptr);
  KEXPECT_EQ(1, probed);  // a later device is refused
  KEXPECT_TRUE(late->dev.driver == nullptr);
  platform_device_unregister(late);
  platform_device_unregister(pdev);
  platform_driver_unregister(&once);
}

namespace {
// Records the character after the 13-letter prefix "pdevtest-bulk" (the device's digit) for each
// deletion; at most 7 are stored, so index 7 stays zero and ends the string.
char del_order[8];
int del_count;
int note_del(struct notifier_block *, unsigned long action, void *data) {
  auto *dev = static_cast<struct device *>(data);
  if (action == BUS_NOTIFY_DEL_DEVICE && !strncmp(dev_name(dev), "pdevtest-bulk", 13) && del_count < 7)
    del_order[del_count++] = dev_name(dev)[13];
  return 0;
}
struct notifier_block del_nb = {.notifier_call = note_del};
}  // namespace

// clash has the same name as first, so the third add fails and platform_add_devices removes the
// two devices it already added, last first: the notifier sees '2' and then '1'.
KTEST_LATE(platform, bulk_registration_rolls_back_last_first) {
  static struct platform_device first = {.name = "pdevtest-bulk1", .id = -1};
  static struct platform_device second = {.name = "pdevtest-bulk2", .id = -1};
  static struct platform_device clash = {.name = "pdevtest-bulk1", .id = -1};
  // The devices are static, so release has nothing to free.
  static void (*release)(struct device *) = [](struct device *) {};
  first.dev.release = second.dev.release = clash.dev.release = release;
  struct platform_device *devs[] = {&first, &second, &clash};
  KASSERT_EQ(0, bus_register_notifier(&platform_bus_type, &del_nb));
  del_count = 0;
  KEXPECT_TRUE(platform_add_devices(devs, 3) < 0);
  KEXPECT_EQ(2, del_count);
  KEXPECT_EQ('2', del_order[0]);
  KEXPECT_EQ('1', del_order[1]);
  bus_unregister_notifier(&platform_bus_type, &del_nb);
  // An empty array registers nothing and returns 0.
  KEXPECT_EQ(0, platform_add_devices(devs, 0));
}

KTEST_LATE(platform, register_full_with_dma_mask_keeps_no_leftovers) {
  struct slab_usage before, after;
  struct kmem_cache *small = kmalloc_slab(8, GFP_KERNEL);
  // Objects parked in the per-CPU arrays count as active: empty them before each count, or a
  // refill on one CPU and frees on the other (a release run by a worker) look like a leak.
  kmem_cache_shrink(small);
  get_slabinfo(small, &before);
  for (int i = 0; i < 100; i++) {
    struct platform_device_info info = {};
    info.name = "pdevtest-dma";
    info.id = -1;
    info.dma_mask = 0x1fffffff;
    struct platform_device *pdev = platform_device_register_full(&info);
    KASSERT_TRUE(!IS_ERR(pdev));
    // dev.dma_mask points at storage holding the mask given in info.
    KEXPECT_EQ(0x1fffffffull, *pdev->dev.dma_mask);
    platform_device_unregister(pdev);
  }
  kmem_cache_shrink(small);
  get_slabinfo(small, &after);
  // A holder left behind per cycle would show as 100 more small objects.
  KEXPECT_TRUE(after.active_objs < before.active_objs + 50);
}

// bus_find_device_by_name takes a reference on the device it finds, and put_device gives it back
// after the checks.
KTEST_LATE(platform, board_devices_are_on_the_bus_and_the_uart_bound) {
  struct device *uart = bus_find_device_by_name(&platform_bus_type, nullptr, "serial8250.0");
  KASSERT_TRUE(uart != nullptr);
  KEXPECT_TRUE(uart->driver != nullptr && !strcmp("serial8250", uart->driver->name));
  KEXPECT_TRUE(uart->parent == &platform_bus);
  put_device(uart);
  struct device *eth = bus_find_device_by_name(&platform_bus_type, nullptr, "tlxgenet.0");
  KEXPECT_TRUE(eth != nullptr);
  put_device(eth);
}
