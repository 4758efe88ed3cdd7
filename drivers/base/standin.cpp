// Stand-ins for the driver core, which is not built yet.
#include <vorex/device.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(drivers/base, driver_init)

VX_STANDIN_EARLY_PARAM(drivers/base, "sysfs.deprecated", standin_sysfs_deprecated);
VX_STANDIN_SETUP(drivers/base, "devtmpfs.mount=", standin_devtmpfs_mount);

VX_STANDIN(drivers/base) char param_firmware_class__path_buf[256];
static const struct param_string param_firmware_class__path_str = {256, param_firmware_class__path_buf};

VX_STANDIN_PARAM(drivers/base, "firmware_class.path", &param_ops_string, 0644, 0, &param_firmware_class__path_str);

// The platform bus: no bus or driver binding yet. Devices come from a fixed pool and each added
// one is recorded (and printed at debug level) so the platform set-up can be checked.
#include <vorex/errno.h>
#include <vorex/platform_device.h>
#include <vorex/string.h>

#define STANDIN_PDEV_MAX 48
#define STANDIN_PDEV_RES 4
#define STANDIN_PDEV_DATA 256

struct standin_pdev_slot {
  struct platform_device pdev;
  struct resource res[STANDIN_PDEV_RES];
  u64 data[STANDIN_PDEV_DATA / 8];
  bool used;
  bool added;
};
static struct standin_pdev_slot standin_pdev_pool[STANDIN_PDEV_MAX];

// Added devices in the order they were added; a test may reset the count.
VX_STANDIN(drivers/base) struct platform_device *standin_platform_devices[STANDIN_PDEV_MAX];
VX_STANDIN(drivers/base) int standin_nr_platform_devices;

static struct standin_pdev_slot *standin_slot(struct platform_device *pdev) {
  return reinterpret_cast<struct standin_pdev_slot *>(pdev);
}

VX_STANDIN(drivers/base) struct platform_device *platform_device_alloc(const char *name, int id) {
  for (auto &s : standin_pdev_pool) {
    if (s.used) continue;
    memset(&s, 0, sizeof(s));
    s.used = true;
    s.pdev.name = name;
    s.pdev.id = id;
    return &s.pdev;
  }
  return nullptr;
}

VX_STANDIN(drivers/base) int platform_device_add_resources(struct platform_device *pdev,
                                                            const struct resource *res, unsigned int num) {
  if (num > STANDIN_PDEV_RES) return -ENOMEM;
  struct standin_pdev_slot *s = standin_slot(pdev);
  memcpy(s->res, res, num * sizeof(*res));
  pdev->resource = s->res;
  pdev->num_resources = num;
  return 0;
}

VX_STANDIN(drivers/base) int platform_device_add_data(struct platform_device *pdev, const void *data,
                                                       size_t size) {
  if (size > STANDIN_PDEV_DATA) return -ENOMEM;
  struct standin_pdev_slot *s = standin_slot(pdev);
  memcpy(s->data, data, size);
  pdev->dev.platform_data = s->data;
  return 0;
}

static int standin_record(struct platform_device *pdev) {
  if (standin_nr_platform_devices == STANDIN_PDEV_MAX) return -ENOMEM;
  standin_platform_devices[standin_nr_platform_devices++] = pdev;
  printk(KERN_DEBUG "STANDIN: platform device %s.%d, %u resources\n", pdev->name, pdev->id,
         pdev->num_resources);
  return 0;
}

VX_STANDIN(drivers/base) int platform_device_add(struct platform_device *pdev) {
  int err = standin_record(pdev);
  if (!err) standin_slot(pdev)->added = true;
  return err;
}

VX_STANDIN(drivers/base) void platform_device_put(struct platform_device *pdev) {
  if (pdev && !standin_slot(pdev)->added) standin_slot(pdev)->used = false;
}

// A static device is not from the pool: it is only recorded.
VX_STANDIN(drivers/base) int platform_device_register(struct platform_device *pdev) { return standin_record(pdev); }

// Messages, sysfs files and managed resources of a device, until the driver core lands.
#include <vorex/slab.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <stdarg.h>

VX_STANDIN(drivers/base) void dev_err(const struct device *dev, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  printk(KERN_ERR "%s: %s", dev_name(dev), line);
}

// The device model is not built: a virtual subsystem gets a root device record so that its files
// can be created (and are recorded below).
VX_STANDIN(drivers/base) int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **) {
  auto *root = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  if (!root) return -ENOMEM;
  root->init_name = subsys->name;
  subsys->dev_root = root;
  return 0;
}

// sysfs is not built: created files are only recorded, so their presence can be checked.
#define STANDIN_DEV_FILES 16
struct standin_dev_file {
  struct device *dev;
  const struct device_attribute *attr;
};
static struct standin_dev_file standin_dev_files[STANDIN_DEV_FILES];

VX_STANDIN(drivers/base) int device_create_file(struct device *dev, const struct device_attribute *attr) {
  for (auto &f : standin_dev_files) {
    if (f.dev) continue;
    f.dev = dev;
    f.attr = attr;
    return 0;
  }
  return -ENOMEM;
}
VX_STANDIN(drivers/base) void device_remove_file(struct device *dev, const struct device_attribute *attr) {
  for (auto &f : standin_dev_files) {
    if (f.dev == dev && f.attr == attr) f.dev = nullptr;
  }
}
// The device's recorded file of that name, or NULL.
VX_STANDIN(drivers/base) const struct device_attribute *standin_device_file(struct device *dev, const char *name) {
  for (auto &f : standin_dev_files) {
    if (f.dev == dev && !strcmp(f.attr->attr.name, name)) return f.attr;
  }
  return nullptr;
}

// Device classes and class devices: no sysfs, uevents or devtmpfs yet. A class device is
// recorded with its number, name and driver data so that it can be found by number and
// destroyed; its reference count decides when its release callback runs.
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/kasprintf.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <stdarg.h>

namespace {
struct standin_class_dev {
  struct device *dev;
  int refs;
  bool destroyed;  // no longer found by number; freed at the last put
};
constexpr int kStandinClassDevs = 128;
standin_class_dev standin_class_devs[kStandinClassDevs];
DEFINE_SPINLOCK(standin_class_lock);

standin_class_dev *standin_find_slot(struct device *dev) {
  for (auto &s : standin_class_devs)
    if (s.dev == dev) return &s;
  return nullptr;
}
}  // namespace

VX_STANDIN(drivers/base) struct class_ *__class_create(struct module *owner, const char *name) {
  auto *cls = static_cast<struct class_ *>(kzalloc(sizeof(struct class_), GFP_KERNEL));
  if (!cls) return (struct class_ *)ERR_PTR(-ENOMEM);
  cls->name = name;
  cls->owner = owner;
  return cls;
}

VX_STANDIN(drivers/base) void class_destroy(struct class_ *cls) {
  if (!IS_ERR_OR_NULL(cls)) kfree(cls);
}

static struct device *standin_device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                            const struct attribute_group **groups, const char *fmt, va_list ap) {
  if (IS_ERR_OR_NULL(cls)) return (struct device *)ERR_PTR(-ENODEV);
  auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  if (!dev) return (struct device *)ERR_PTR(-ENOMEM);
  device_initialize(dev);
  int err = kobject_set_name_vargs(&dev->kobj, fmt, ap);
  dev->parent = parent;
  dev->devt = devt;
  dev->class_ = cls;
  dev->driver_data = drvdata;
  dev->groups = groups;
  if (err) {
    kfree(dev);
    return (struct device *)ERR_PTR(err);
  }
  spin_lock(&standin_class_lock);
  standin_class_dev *slot = standin_find_slot(nullptr);
  if (slot) *slot = {dev, 1, false};
  spin_unlock(&standin_class_lock);
  if (!slot) {
    kfree_const(dev->kobj.name);
    kfree(dev);
    return (struct device *)ERR_PTR(-ENOMEM);
  }
  return dev;
}

VX_STANDIN(drivers/base) struct device *device_create_with_groups(struct class_ *cls, struct device *parent,
                                                                  dev_t devt, void *drvdata,
                                                                  const struct attribute_group **groups,
                                                                  const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct device *dev = standin_device_create(cls, parent, devt, drvdata, groups, fmt, ap);
  va_end(ap);
  return dev;
}

VX_STANDIN(drivers/base) struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
                                                            void *drvdata, const char *fmt, va_list args) {
  return standin_device_create(cls, parent, devt, drvdata, nullptr, fmt, args);
}

VX_STANDIN(drivers/base) void device_unregister(struct device *dev) {
  if (!dev) return;
  spin_lock(&standin_class_lock);
  standin_class_dev *slot = standin_find_slot(dev);
  if (slot) slot->destroyed = true;
  spin_unlock(&standin_class_lock);
  put_device(dev);
}

VX_STANDIN(drivers/base) struct device *get_device(struct device *dev) {
  spin_lock(&standin_class_lock);
  standin_class_dev *slot = dev ? standin_find_slot(dev) : nullptr;
  if (slot) slot->refs++;
  spin_unlock(&standin_class_lock);
  return dev;
}

VX_STANDIN(drivers/base) void put_device(struct device *dev) {
  if (!dev) return;
  spin_lock(&standin_class_lock);
  standin_class_dev *slot = standin_find_slot(dev);
  bool last = slot && --slot->refs == 0;
  if (last) *slot = {};
  spin_unlock(&standin_class_lock);
  if (!last) return;
  kfree_const(dev->kobj.name);
  if (dev->release)
    dev->release(dev);
  else
    kfree(dev);
}


VX_STANDIN(drivers/base) struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                                          int (*match)(struct device *dev, const void *data)) {
  struct device *found = nullptr;
  spin_lock(&standin_class_lock);
  bool started = !start;
  for (auto &s : standin_class_devs) {
    if (!s.dev || s.dev->class_ != cls || s.destroyed) continue;
    if (!started) {
      started = s.dev == start;
      continue;
    }
    if (match(s.dev, data)) {
      found = s.dev;
      s.refs++;
      break;
    }
  }
  spin_unlock(&standin_class_lock);
  return found;
}

VX_STANDIN(drivers/base) void device_destroy(struct class_ *cls, dev_t devt) {
  struct device *dev = nullptr;
  spin_lock(&standin_class_lock);
  for (auto &s : standin_class_devs)
    if (s.dev && !s.destroyed && s.dev->class_ == cls && s.dev->devt == devt) {
      dev = s.dev;
      s.destroyed = true;
      break;
    }
  spin_unlock(&standin_class_lock);
  put_device(dev);
}

// Until the bus binds drivers, registering a platform driver probes the recorded devices of its
// name once, in the order they were added.
static bool standin_from_pool(struct platform_device *pdev) {
  auto *s = reinterpret_cast<struct standin_pdev_slot *>(pdev);
  return s >= standin_pdev_pool && s < standin_pdev_pool + STANDIN_PDEV_MAX;
}

VX_STANDIN(drivers/base) int __platform_driver_register(struct platform_driver *drv, struct module *) {
  for (int i = 0; i < standin_nr_platform_devices; i++) {
    struct platform_device *pdev = standin_platform_devices[i];
    if (drv->probe && !strcmp(pdev->name, drv->driver.name)) drv->probe(pdev);
  }
  return 0;
}
VX_STANDIN(drivers/base) void platform_driver_unregister(struct platform_driver *) {}
VX_STANDIN(drivers/base) void platform_device_del(struct platform_device *pdev) {
  for (int i = 0; i < standin_nr_platform_devices; i++) {
    if (standin_platform_devices[i] != pdev) continue;
    memmove(&standin_platform_devices[i], &standin_platform_devices[i + 1],
            (standin_nr_platform_devices - i - 1) * sizeof(pdev));
    standin_nr_platform_devices--;
    if (standin_from_pool(pdev)) standin_slot(pdev)->added = false;
    break;
  }
}
VX_STANDIN(drivers/base) void platform_device_unregister(struct platform_device *pdev) {
  platform_device_del(pdev);
  if (standin_from_pool(pdev)) platform_device_put(pdev);
}

// Kobjects arrive with the device model: until then a kobject is only its name and parent, and
// nothing shows it.
#include <vorex/kobject.h>
VX_STANDIN(drivers/base) struct kobject *kobject_create_and_add(const char *name, struct kobject *parent) {
  auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
  if (!kobj) return nullptr;
  kobj->name = name;
  kobj->parent = parent;
  return kobj;
}

// Tagged sysfs views come with the namespace types of kobjects: until then every task may mount
// sysfs and sees the one untagged view.
VX_STANDIN(drivers/base) bool kobj_ns_current_may_mount(enum kobj_ns_type) { return true; }
VX_STANDIN(drivers/base) void *kobj_ns_grab_current(enum kobj_ns_type) { return nullptr; }
VX_STANDIN(drivers/base) void kobj_ns_drop(enum kobj_ns_type, void *) {}

// No driver probes devices yet, and devtmpfs is not built: probing is always idle and nothing is
// mounted on /dev.
VX_STANDIN(drivers/base) int driver_probe_done() { return 0; }
VX_STANDIN(drivers/base) void wait_for_device_probe() {}
VX_STANDIN(drivers/base) int devtmpfs_mount(const char *) { return 0; }

// The driver core's registration calls, until they are built: records are set up so that
// references and names work, nothing appears in sysfs and nothing binds.
VX_STANDIN(drivers/base) void device_initialize(struct device *dev) {
  kobject_init(&dev->kobj, nullptr);
  INIT_LIST_HEAD(&dev->dma_pools);
  mutex_init(&dev->mutex);
  INIT_LIST_HEAD(&dev->devres_head);
}
VX_STANDIN(drivers/base) int dev_set_name(struct device *dev, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int err = kobject_set_name_vargs(&dev->kobj, fmt, ap);
  va_end(ap);
  return err;
}
VX_STANDIN(drivers/base) int device_add(struct device *) { return 0; }
VX_STANDIN(drivers/base) int device_register(struct device *dev) {
  device_initialize(dev);
  return device_add(dev);
}
VX_STANDIN(drivers/base) void device_del(struct device *) {}
VX_STANDIN(drivers/base) int bus_register(struct bus_type *) { return 0; }
VX_STANDIN(drivers/base) void bus_unregister(struct bus_type *) {}
VX_STANDIN(drivers/base) int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups) {
  return subsys_virtual_register(subsys, groups);
}
VX_STANDIN(drivers/base) int bus_for_each_dev(struct bus_type *, struct device *, void *, int (*)(struct device *, void *)) {
  return 0;
}
VX_STANDIN(drivers/base) struct device *bus_find_device(struct bus_type *, struct device *, void *,
                                                        int (*)(struct device *, void *)) {
  return nullptr;
}
VX_STANDIN(drivers/base) struct device *bus_find_device_by_name(struct bus_type *, struct device *, const char *) {
  return nullptr;
}
VX_STANDIN(drivers/base) int driver_register(struct device_driver *) { return 0; }
VX_STANDIN(drivers/base) void driver_unregister(struct device_driver *) {}
VX_STANDIN(drivers/base) int driver_attach(struct device_driver *) { return 0; }
VX_STANDIN(drivers/base) int device_attach(struct device *) { return 0; }
VX_STANDIN(drivers/base) int device_bind_driver(struct device *) { return 0; }
VX_STANDIN(drivers/base) void device_release_driver(struct device *) {}
