// The driver model on a test bus "tbus" (names "tb<id>") whose drivers answer each probe as the
// case says: kobjects, uevents as user space receives them, the device core's layout and
// unwinding, and binding with deferral.
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/kernfs.h>
#include <vorex/kobject.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/netlink.h>
#include <vorex/notifier.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/clockchips.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/sysctl.h>
#include <vorex/tick.h>
#include <vorex/workqueue.h>

#include "kernel/workqueue_internal.h"
#include "log_scan.h"
#include "sysfs_file.h"
#include "wait_until.h"

namespace {

// ---- The test bus ----

int tbus_online_calls;
int tbus_online(struct device *) {
  tbus_online_calls++;
  return 0;
}
int tbus_offline(struct device *) {
  tbus_online_calls++;
  return 0;
}
// Shutdown order, as device names.
char shutdown_order[128];
void tbus_shutdown(struct device *dev) {
  if (strcmp(dev_name(dev), "tb90") == 0 || strcmp(dev_name(dev), "tb91") == 0 ||
      strcmp(dev_name(dev), "tb92") == 0) {
    strlcat(shutdown_order, dev_name(dev), sizeof(shutdown_order));
    strlcat(shutdown_order, " ", sizeof(shutdown_order));
  }
}

struct bus_type tbus = {"tbus", "tb", nullptr};
struct bus_type nbus = {"tbus_noprefix", nullptr, nullptr};

// Every bus event, as digits in order.
char bus_events[64];
int tbus_event(struct notifier_block *, unsigned long event, void *) {
  size_t n = strlen(bus_events);
  if (n + 1 < sizeof(bus_events)) {
    bus_events[n] = (char)('0' + event);
    bus_events[n + 1] = 0;
  }
  return NOTIFY_DONE;
}
struct notifier_block tbus_nb = {tbus_event, nullptr, 0};

bool tbus_ready() {
  static bool done;
  if (done) return true;
  tbus.online = tbus_online;
  tbus.offline = tbus_offline;
  if (bus_register(&tbus) || bus_register(&nbus)) return false;
  bus_register_notifier(&tbus, &tbus_nb);
  done = true;
  return true;
}

void tdev_release(struct device *dev) { kfree(dev); }

// A device of the test bus with that id (and parent), added; null when the add failed (its error
// in *err).
struct device *tdev_add(unsigned int id, struct device *parent = nullptr, int *err = nullptr,
                        struct bus_type *bus = &tbus) {
  auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  device_initialize(dev);
  dev->bus = bus;
  dev->id = id;
  dev->parent = parent;
  dev->release = tdev_release;
  int e = device_add(dev);
  if (err) *err = e;
  if (e) {
    put_device(dev);
    return nullptr;
  }
  return dev;
}

// A driver whose probe answers `answer`.
struct tdrv {
  struct device_driver drv;
  int answer;
  int probes;
};
int tdrv_probe(struct device *dev) {
  auto *t = container_of(dev->driver, struct tdrv, drv);
  t->probes++;
  return t->answer;
}

bool sysfs_has(const char *path) { return sysfs_file_exists(path); }

// The newest recorded datagram into buf: its length.
int last_datagram(char *buf, size_t size) { return standin_netlink_sent(0, buf, size); }

// Whether the datagram of `len` bytes holds `var` as one of its NUL-ended parts.
bool datagram_has(const char *buf, int len, const char *var) {
  for (int i = 0; i < len; i += (int)strlen(buf + i) + 1)
    if (strcmp(buf + i, var) == 0) return true;
  return false;
}

}  // namespace

// ---- Kobjects ----

KTEST_LATE(kobject, names_paths_and_duplicates) {
  struct kobject *a = kobject_create_and_add("vx_a", nullptr);
  KASSERT_TRUE(a != nullptr);
  struct kobject *b = kobject_create_and_add("b", a);
  struct kobject *c = kobject_create_and_add("c", b);
  KASSERT_TRUE(b && c);
  char *path = kobject_get_path(c, GFP_KERNEL);
  KEXPECT_EQ(0, strcmp("/vx_a/b/c", path));
  kfree(path);
  KEXPECT_EQ(0, kobject_set_name(c, "x/y/z"));
  KEXPECT_EQ(0, strcmp("x!y!z", kobject_name(c)));
  // A second "b" under a: refused, and the first is untouched.
  u64 from = log_seq_now();
  KEXPECT_TRUE(kobject_create_and_add("b", a) == nullptr);
  KEXPECT_TRUE(log_has(from, "kobject_add_internal failed for b with -EEXIST"));
  KEXPECT_TRUE(sysfs_has("vx_a/b"));
  // A kobject without parent cannot be renamed.
  KEXPECT_EQ(-EINVAL, kobject_rename(a, "vx_other"));
  KEXPECT_TRUE(sysfs_has("vx_a"));
  kobject_put(c);
  kobject_put(b);
  kobject_put(a);
  KEXPECT_TRUE(!sysfs_has("vx_a"));
}

KTEST_LATE(kobject, kset_members) {
  struct kset *ks = kset_create_and_add("vx_kset", nullptr, nullptr);
  KASSERT_TRUE(ks != nullptr);
  struct kobject *k = kobject_create();
  k->kset = ks;
  KASSERT_EQ(0, kobject_add(k, nullptr, "member"));
  // Without a parent the member sits in the kset's directory.
  KEXPECT_TRUE(sysfs_has("vx_kset/member"));
  struct kobject *found = kset_find_obj(ks, "member");
  KEXPECT_TRUE(found == k);
  kobject_put(found);
  KEXPECT_TRUE(kset_find_obj(ks, "nobody") == nullptr);
  kobject_put(k);
  kset_unregister(ks);
}

// ---- Uevents ----

KTEST_LATE(uevent, add_datagram_order_and_seqnum_file) {
  KASSERT_TRUE(tbus_ready());
  standin_netlink_listening = true;
  struct device *dev = tdev_add(1);
  KASSERT_TRUE(dev != nullptr);
  char buf[2400];
  int len = last_datagram(buf, sizeof(buf));
  KASSERT_TRUE(len > 0);
  char want[160];
  snprintf(want, sizeof(want), "add@/devices/tb1");
  KEXPECT_EQ(0, strcmp(want, buf));
  const char *p = buf + strlen(buf) + 1;
  KEXPECT_EQ(0, strcmp("ACTION=add", p));
  p += strlen(p) + 1;
  KEXPECT_EQ(0, strcmp("DEVPATH=/devices/tb1", p));
  p += strlen(p) + 1;
  KEXPECT_EQ(0, strcmp("SUBSYSTEM=tbus", p));
  char seq[48];
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)uevent_seqnum);
  KEXPECT_TRUE(datagram_has(buf, len, seq));
  // SEQNUM comes last.
  const char *last = buf;
  for (int i = 0; i < len; i += (int)strlen(buf + i) + 1) last = buf + i;
  KEXPECT_EQ(0, strcmp(seq, last));
  // A major of 0: no numbers, no "dev", no /sys/dev link.
  KEXPECT_TRUE(!datagram_has(buf, len, "MAJOR=0"));
  KEXPECT_TRUE(!sysfs_has("devices/tb1/dev"));
  char text[32];
  KASSERT_TRUE(sysfs_file_read("kernel/uevent_seqnum", text, sizeof(text)) > 0);
  snprintf(seq, sizeof(seq), "%llu\n", (unsigned long long)uevent_seqnum);
  KEXPECT_EQ(0, strcmp(seq, text));
  device_unregister(dev);
  len = last_datagram(buf, sizeof(buf));
  KEXPECT_EQ(0, strcmp("remove@/devices/tb1", buf));
  standin_netlink_listening = false;
}

KTEST_LATE(uevent, helper_environment_and_suppression) {
  KASSERT_TRUE(tbus_ready());
  // The helper's arguments and environment are checked with a real program in the user tests;
  // here a helper that cannot start must not hold up or fail the device's addition.
  strscpy(uevent_helper, "/sbin/vxhelper-missing", sizeof(uevent_helper));
  struct device *dev = tdev_add(2);
  strscpy(uevent_helper, "", sizeof(uevent_helper));
  KASSERT_TRUE(dev != nullptr);
  device_unregister(dev);

  // A suppressed kobject sends nothing and owes no "remove".
  u64 seq = uevent_seqnum;
  auto *quiet = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  device_initialize(quiet);
  quiet->bus = &tbus;
  quiet->id = 3;
  quiet->release = tdev_release;
  quiet->kobj.uevent_suppress = 1;
  KASSERT_EQ(0, device_add(quiet));
  KEXPECT_EQ(seq, uevent_seqnum);
  KEXPECT_EQ(0u, (unsigned)quiet->kobj.state_add_uevent_sent);
  device_unregister(quiet);
}

namespace {
// Each thread adds and removes devices; SEQNUMs seen on the socket must rise without gaps.
int uevent_racer(void *data) {
  unsigned int base = (unsigned int)(uintptr_t)data;
  for (unsigned int i = 0; i < 10; i++) {
    struct device *dev = tdev_add(base + i);
    if (dev) device_unregister(dev);
  }
  return 0;
}
}  // namespace

KTEST_LATE(uevent, two_cpus_number_without_gaps) {
  KASSERT_TRUE(tbus_ready());
  u64 before = uevent_seqnum;
  struct task_struct *t = kthread_run(uevent_racer, (void *)(uintptr_t)200, "vx_uevent_a");
  KASSERT_TRUE(!IS_ERR(t));
  uevent_racer((void *)(uintptr_t)300);
  KASSERT_WITHIN(10 * HZ, uevent_seqnum == before + 40);
  KEXPECT_EQ(before + 40, uevent_seqnum);
}

// ---- The device core ----

KTEST_LATE(device_core, naming_layout_and_links) {
  KASSERT_TRUE(tbus_ready());
  int err;
  KEXPECT_TRUE(tdev_add(7, nullptr, &err, &nbus) == nullptr);
  KEXPECT_EQ(-EINVAL, err);
  struct device *dev = tdev_add(4);
  KASSERT_TRUE(dev != nullptr);
  KEXPECT_EQ(0, strcmp("tb4", dev_name(dev)));
  KEXPECT_TRUE(sysfs_has("devices/tb4/uevent"));
  KEXPECT_TRUE(sysfs_has("devices/tb4/subsystem/drivers_autoprobe"));
  KEXPECT_TRUE(sysfs_has("bus/tbus/devices/tb4/uevent"));
  KEXPECT_TRUE(sysfs_has("devices/tb4/online"));
  char text[256];
  KASSERT_TRUE(sysfs_file_read("devices/tb4/uevent", text, sizeof(text)) >= 0);
  KEXPECT_EQ(0, strcmp("", text));  // no device variables without number, type or driver
  // An unknown action word is logged and the write still reports its count.
  u64 from = log_seq_now();
  KEXPECT_EQ(6, sysfs_file_write("devices/tb4/uevent", "bogus\n"));
  KEXPECT_TRUE(log_has(from, "tbus tb4: uevent: unknown action-string"));
  device_unregister(dev);
  KEXPECT_TRUE(!sysfs_has("devices/tb4"));
  KEXPECT_TRUE(!sysfs_has("bus/tbus/devices/tb4"));

  static struct bus_type tsys = {"tsys", "tsys", nullptr};
  KASSERT_EQ(0, subsys_system_register(&tsys, nullptr));
  KEXPECT_TRUE(sysfs_has("devices/system/tsys/uevent"));
}

KTEST_LATE(device_core, add_failure_unwinds_without_remove) {
  KASSERT_TRUE(tbus_ready());
  standin_netlink_listening = true;
  u64 seq = uevent_seqnum;
  int err;
  {
    fault_point_scope fp("device.add_uevent_file", [](void *, void *, long *answer) {
      *answer = -ENOMEM;
      return true;
    }, nullptr);
    KASSERT_EQ(0, fp.error());
    KEXPECT_TRUE(tdev_add(5, nullptr, &err) == nullptr);
  }
  KEXPECT_EQ(-ENOMEM, err);
  // User space heard nothing about a device it never saw added.
  KEXPECT_EQ(seq, uevent_seqnum);
  KEXPECT_TRUE(!sysfs_has("devices/tb5"));
  standin_netlink_listening = false;
}

KTEST_LATE(device_core, typed_stores_take_one_number) {
  static unsigned long value = 7;
  static int ivalue = 7;
  static struct dev_ext_attribute ul = {{{"vx_ul", 0644}, device_show_ulong, device_store_ulong}, &value};
  static struct dev_ext_attribute in = {{{"vx_int", 0644}, device_show_int, device_store_int}, &ivalue};
  KASSERT_TRUE(tbus_ready());
  struct device *dev = tdev_add(6);
  KASSERT_TRUE(dev != nullptr);
  KASSERT_EQ(0, device_create_file(dev, &ul.attr));
  KASSERT_EQ(0, device_create_file(dev, &in.attr));
  struct {
    const char *path, *text;
    long result;
  } cases[] = {
      {"devices/tb6/vx_ul", "12abc", -EINVAL}, {"devices/tb6/vx_ul", "x", -EINVAL},
      {"devices/tb6/vx_ul", "12\n", 3},        {"devices/tb6/vx_int", "-3 4", -EINVAL},
      {"devices/tb6/vx_int", "-3\n", 3},
  };
  for (auto &c : cases) KEXPECT_EQ(c.result, sysfs_file_write(c.path, c.text));
  KEXPECT_EQ(12ul, value);
  KEXPECT_EQ(-3, ivalue);
  char text[32];
  sysfs_file_read("devices/tb6/vx_ul", text, sizeof(text));
  KEXPECT_EQ(0, strcmp("c\n", text));  // shown in hex
  device_remove_file(dev, &ul.attr);
  device_remove_file(dev, &in.attr);
  device_unregister(dev);
}

KTEST_LATE(device_core, offline_online_and_hotplug_lock) {
  KASSERT_TRUE(tbus_ready());
  struct device *parent = tdev_add(10);
  struct device *child = tdev_add(11, parent);
  KASSERT_TRUE(parent && child);
  KEXPECT_EQ(-EBUSY, device_offline(parent));
  KEXPECT_EQ(0, device_offline(child));
  int calls = tbus_online_calls;
  KEXPECT_EQ(1, device_offline(child));
  KEXPECT_EQ(calls, tbus_online_calls);
  KEXPECT_EQ(0, device_offline(parent));
  KEXPECT_EQ(1, device_online(child) == 0 ? 1 : 0);
  // A held hotplug lock makes a write to "online" start again.
  lock_device_hotplug();
  KEXPECT_EQ(-513, sysfs_file_write("devices/tb10/online", "1\n"));
  // So does a CPU's hotplug target, and the CPU stays as it is.
  KEXPECT_EQ(-513, write_cpuhp_target(1, "0", 1));
  KEXPECT_TRUE(cpu_online(1));
  unlock_device_hotplug();
  KEXPECT_EQ(2, sysfs_file_write("devices/tb10/online", "1\n"));
  device_unregister(child);
  device_unregister(parent);
}

KTEST_LATE(device_core, dictionary_of_messages) {
  static struct class_ tty = {"tty"};
  static struct class_ block = {"block"};
  static struct class_ net = {"net"};
  struct device dev = {};
  kobject_set_name(&dev.kobj, "tb1");
  char hdr[128];
  struct {
    struct class_ *cls;
    struct bus_type *bus;
    dev_t devt;
    const char *want;
    size_t len;
  } cases[] = {
      {&tty, nullptr, (4u << 20) | 64, "SUBSYSTEM=tty\0DEVICE=c4:64", 26},
      {&block, nullptr, (8u << 20) | 1, "SUBSYSTEM=block\0DEVICE=b8:1", 27},
      {&net, nullptr, 0, "SUBSYSTEM=net\0DEVICE=n", 22},
      {nullptr, &tbus, 0, "SUBSYSTEM=tbus\0DEVICE=+tbus:tb1", 31},
      {nullptr, nullptr, 0, "", 0},
  };
  for (auto &c : cases) {
    dev.class_ = c.cls;
    dev.bus = c.bus;
    dev.devt = c.devt;
    size_t n = create_syslog_header(&dev, hdr, sizeof(hdr));
    if (c.cls != &net) KEXPECT_EQ(c.len, n);
    KEXPECT_EQ(0, memcmp(c.want, hdr, c.len));
  }
  char longname[201];
  memset(longname, 'n', 200);
  longname[200] = 0;
  kobject_set_name(&dev.kobj, "%s", longname);
  dev.class_ = nullptr;
  dev.bus = &tbus;
  u64 from = log_seq_now();
  KEXPECT_EQ(0u, create_syslog_header(&dev, hdr, sizeof(hdr)));
  KEXPECT_TRUE(log_has(from, "device/subsystem name too long"));
  kfree_const(dev.kobj.name);
}

KTEST_LATE(device_core, shutdown_children_and_newest_first) {
  KASSERT_TRUE(tbus_ready());
  tbus.shutdown = tbus_shutdown;
  struct device *p = tdev_add(90);
  struct device *c1 = tdev_add(91, p);
  struct device *c2 = tdev_add(92, p);
  KASSERT_TRUE(p && c1 && c2);
  shutdown_order[0] = 0;
  device_shutdown();
  tbus.shutdown = nullptr;
  KEXPECT_EQ(0, strcmp("tb92 tb91 tb90 ", shutdown_order));
  // Shutdown took every device off the global list; put ours back so their removal is clean.
  device_unregister(c2);
  device_unregister(c1);
  device_unregister(p);
}

// ---- Binding ----

KTEST_LATE(dd, probe_results) {
  KASSERT_TRUE(tbus_ready());
  struct {
    int answer;
    bool bound;
    const char *log;
  } cases[] = {
      {0, true, nullptr},
      {-ENODEV, false, nullptr},
      {-ENXIO, false, nullptr},
      {-EIO, false, "drv: probe of tb20 failed with error -5"},
  };
  for (auto &c : cases) {
    static struct tdrv t;
    t = {};
    t.drv.name = "drv";
    t.drv.bus = &tbus;
    t.drv.probe = tdrv_probe;
    t.answer = c.answer;
    KASSERT_EQ(0, driver_register(&t.drv));
    bus_events[0] = 0;
    u64 from = log_seq_now();
    struct device *dev = tdev_add(20);
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_EQ(1, t.probes);
    KEXPECT_EQ(c.bound, dev->driver == &t.drv);
    KEXPECT_EQ(c.bound, sysfs_has("devices/tb20/driver"));
    if (c.bound) KEXPECT_EQ(0, strcmp("145", bus_events));
    if (c.log) KEXPECT_TRUE(log_has(from, c.log));
    if (!c.log) KEXPECT_TRUE(!log_has(from, "probe of tb20 failed"));
    device_unregister(dev);
    driver_unregister(&t.drv);
  }
}

KTEST_LATE(dd, drivers_and_user_requests) {
  KASSERT_TRUE(tbus_ready());
  static struct tdrv foo, foo2, bar;
  foo = {};
  foo.drv = {};
  foo.drv.name = "foo";
  foo.drv.bus = &tbus;
  foo2 = foo;
  KASSERT_EQ(0, driver_register(&foo.drv));
  u64 from = log_seq_now();
  KEXPECT_EQ(-EBUSY, driver_register(&foo2.drv));
  KEXPECT_TRUE(log_has(from, "Error: Driver 'foo' is already registered, aborting..."));
  // With autoprobe off a new device stays unbound; "bind" binds it by name.
  KEXPECT_EQ(2, sysfs_file_write("bus/tbus/drivers_autoprobe", "0\n"));
  struct device *dev = tdev_add(30);
  KASSERT_TRUE(dev != nullptr);
  KEXPECT_TRUE(dev->driver == nullptr);
  KEXPECT_EQ(1, sysfs_file_write("bus/tbus/drivers_autoprobe", "1"));
  KEXPECT_EQ(5, sysfs_file_write("bus/tbus/drivers/foo/bind", "tb30\n"));
  KEXPECT_TRUE(dev->driver == &foo.drv);
  // Bound to foo: unbinding it through another driver is refused.
  bar = {};
  bar.drv.name = "bar";
  bar.drv.bus = &tbus;
  tbus.probe = tdrv_probe;
  bar.drv.probe = tdrv_probe;
  from = log_seq_now();
  KASSERT_EQ(0, driver_register(&bar.drv));
  KEXPECT_TRUE(log_has(from, "Driver 'bar' needs updating - please use bus_type methods"));
  tbus.probe = nullptr;
  KEXPECT_EQ(-ENODEV, sysfs_file_write("bus/tbus/drivers/bar/unbind", "tb30"));
  KEXPECT_EQ(4, sysfs_file_write("bus/tbus/drivers/foo/unbind", "tb30"));
  KEXPECT_TRUE(dev->driver == nullptr);
  device_unregister(dev);
  driver_unregister(&bar.drv);
  driver_unregister(&foo.drv);
}

namespace {
struct tdrv dep_drv, late_drv;
// The late driver defers until a device named tb41 is bound.
int late_probe(struct device *) {
  late_drv.probes++;
  struct device *dep = bus_find_device_by_name(&tbus, nullptr, "tb41");
  bool ready = dep && dep->driver;
  put_device(dep);
  return ready ? 0 : -EPROBE_DEFER;
}
int tbus_match_by_id(struct device *dev, struct device_driver *drv) {
  return drv == &late_drv.drv ? dev->id == 40 : dev->id == 41;
}
}  // namespace

KTEST_LATE(dd, deferred_and_blocked_probes) {
  KASSERT_TRUE(tbus_ready());
  tbus.match = tbus_match_by_id;
  late_drv = {};
  late_drv.drv.name = "late";
  late_drv.drv.bus = &tbus;
  late_drv.drv.probe = late_probe;
  dep_drv = {};
  dep_drv.drv.name = "dep";
  dep_drv.drv.bus = &tbus;
  KASSERT_EQ(0, driver_register(&late_drv.drv));
  KASSERT_EQ(0, driver_register(&dep_drv.drv));
  struct device *waiter = tdev_add(40);
  KASSERT_TRUE(waiter != nullptr);
  KEXPECT_TRUE(waiter->driver == nullptr);
  // The dependency binds: the waiter is retried on "deferwq" and binds.
  struct device *dep = tdev_add(41);
  KASSERT_TRUE(dep != nullptr);
  wait_for_device_probe();
  KEXPECT_TRUE(waiter->driver == &late_drv.drv);
  device_unregister(waiter);
  device_unregister(dep);

  // While probing is blocked a device is parked; unblocking binds it.
  device_block_probing();
  dep = tdev_add(41);
  KASSERT_TRUE(dep != nullptr);
  KEXPECT_TRUE(dep->driver == nullptr);
  device_unblock_probing();
  wait_for_device_probe();
  KEXPECT_TRUE(dep->driver == &dep_drv.drv);
  device_unregister(dep);
  driver_unregister(&dep_drv.drv);
  driver_unregister(&late_drv.drv);
  tbus.match = nullptr;
}

// ---- /sys/kernel ----

KTEST_LATE(kobject, kernel_directory_files) {
  char text[300];
  KEXPECT_EQ(11, sysfs_file_write("kernel/uevent_helper", "/sbin/mdev\n"));
  KEXPECT_EQ(0, strcmp("/sbin/mdev", uevent_helper));
  char longpath[257];
  memset(longpath, 'p', 256);
  longpath[256] = 0;
  KEXPECT_EQ(-ENOENT, sysfs_file_write("kernel/uevent_helper", longpath));
  KEXPECT_EQ(0, strcmp("/sbin/mdev", uevent_helper));
  KEXPECT_EQ(1, sysfs_file_write("kernel/uevent_helper", "\n"));
  KEXPECT_EQ(0, strcmp("", uevent_helper));
  sysfs_file_read("kernel/rcu_expedited", text, sizeof(text));
  char old[8];
  strscpy(old, text, sizeof(old));
  KEXPECT_EQ(1, sysfs_file_write("kernel/rcu_expedited", "1"));
  KEXPECT_EQ(-EINVAL, sysfs_file_write("kernel/rcu_expedited", "x"));
  sysfs_file_read("kernel/rcu_expedited", text, sizeof(text));
  KEXPECT_EQ(0, strcmp("1\n", text));
  sysfs_file_write("kernel/rcu_expedited", old);
  KEXPECT_TRUE(sysfs_file_read("kernel/fscaps", text, sizeof(text)) == 2);
  KEXPECT_TRUE(sysfs_file_exists("kernel/mm"));
}

// The clock source files under /sys/devices/system/clocksource/clocksource0.
KTEST_LATE(device_core, clocksource_files) {
  const char *dir = "devices/system/clocksource/clocksource0/";
  char path[96], text[64];
  snprintf(path, sizeof(path), "%scurrent_clocksource", dir);
  KASSERT_TRUE(sysfs_file_read(path, text, sizeof(text)) > 0);
  KEXPECT_EQ(0, strcmp("wktmr\n", text));
  // The one clock in use cannot be unbound; an unknown name is no device.
  snprintf(path, sizeof(path), "%sunbind_clocksource", dir);
  KEXPECT_EQ(-EBUSY, sysfs_file_write(path, "wktmr"));
  KEXPECT_EQ(-ENODEV, sysfs_file_write(path, "nosuch\n"));
  snprintf(path, sizeof(path), "%savailable_clocksource", dir);
  KASSERT_TRUE(sysfs_file_read(path, text, sizeof(text)) > 0);
  KEXPECT_TRUE(strstr(text, "wktmr ") != nullptr);
}

// The tick device files under /sys/devices/system/clockevents: each CPU's directory names that
// CPU's own tick device.
KTEST_LATE(device_core, clockevent_files) {
  char path[96], text[64];
  int cpu;
  for_each_possible_cpu(cpu) {
    snprintf(path, sizeof(path), "devices/system/clockevents/clockevent%d/current_device", cpu);
    struct tick_device *td = tick_get_device(cpu);
    KASSERT_TRUE(td && td->evtdev);
    char want[40];
    snprintf(want, sizeof(want), "%s\n", td->evtdev->name);
    KASSERT_TRUE(sysfs_file_read(path, text, sizeof(text)) > 0);
    KEXPECT_EQ(0, strcmp(want, text));
  }
  snprintf(path, sizeof(path), "devices/system/clockevents/clockevent0/unbind_device");
  KEXPECT_EQ(-ENODEV, sysfs_file_write(path, "nosuch\n"));
  // The files keep their modes: the current device cannot be written, the unbind file not read.
  KEXPECT_EQ(-EACCES, sysfs_file_write("devices/system/clockevents/clockevent0/current_device", "x"));
  KEXPECT_TRUE(sysfs_file_read(path, text, sizeof(text)) < 0);
}

// A workqueue with the sysfs flag is a device on the "workqueue" bus: its files, one "add" once
// they exist, and the directory gone with the workqueue.
KTEST_LATE(device_core, workqueue_files) {
  const char *dir = "devices/virtual/workqueue/vx_wq/";
  char path[96], text[64], buf[2400];
  standin_netlink_listening = true;
  struct workqueue_struct *wq = alloc_workqueue("vx_wq", WQ_UNBOUND | WQ_SYSFS, 0);
  KASSERT_TRUE(wq != nullptr);
  KASSERT_TRUE(last_datagram(buf, sizeof(buf)) > 0);
  KEXPECT_EQ(0, strcmp("add@/devices/virtual/workqueue/vx_wq", buf));
  // Announced once, not a second time when the device went on the bus before its files.
  if (standin_netlink_sent(1, buf, sizeof(buf)) > 0)
    KEXPECT_TRUE(strcmp("add@/devices/virtual/workqueue/vx_wq", buf) != 0);
  static const struct {
    const char *file;
    const char *text;  // null: only that it reads
  } files[] = {{"per_cpu", "0\n"}, {"max_active", "256\n"}, {"pool_ids", nullptr},
               {"nice", "0\n"},    {"cpumask", "3\n"},      {"numa", "1\n"}};
  for (const auto &f : files) {
    snprintf(path, sizeof(path), "%s%s", dir, f.file);
    KEXPECT_TRUE(sysfs_file_read(path, text, sizeof(text)) > 0);
    if (f.text) KEXPECT_EQ(0, strcmp(f.text, text));
  }
  // A mask outside the unbound CPUs leaves the pool on all of them.
  snprintf(path, sizeof(path), "%scpumask", dir);
  KEXPECT_EQ(2, sysfs_file_write(path, "4\n"));
  KEXPECT_EQ(3u, wq->dfl_pwq->pool->attrs->cpumask.bits[0]);
  KEXPECT_EQ(-EINVAL, sysfs_file_write(path, "zz\n"));
  snprintf(path, sizeof(path), "%snice", dir);
  KEXPECT_EQ(3, sysfs_file_write(path, "-5\n"));
  KEXPECT_EQ(-5, wq->unbound_attrs->nice);
  destroy_workqueue(wq);
  KEXPECT_TRUE(!sysfs_has("devices/virtual/workqueue/vx_wq"));
  KASSERT_TRUE(last_datagram(buf, sizeof(buf)) > 0);
  KEXPECT_EQ(0, strcmp("remove@/devices/virtual/workqueue/vx_wq", buf));
  standin_netlink_listening = false;
  // A bound one has only the two common files.
  wq = alloc_workqueue("vx_wq_bound", WQ_SYSFS, 0);
  KASSERT_TRUE(wq != nullptr);
  KEXPECT_TRUE(sysfs_file_read("devices/virtual/workqueue/vx_wq_bound/per_cpu", text, sizeof(text)) > 0);
  KEXPECT_EQ(0, strcmp("1\n", text));
  KEXPECT_TRUE(!sysfs_has("devices/virtual/workqueue/vx_wq_bound/nice"));
  destroy_workqueue(wq);
}
