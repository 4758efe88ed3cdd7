// Stand-ins for the driver core, which is not built yet.
#include <vorex/device.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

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

struct standin_devres {
  struct list_head entry;
  dr_release_t release;
  unsigned long long data[];  // the payload, 8-byte aligned
};
static struct standin_devres *standin_devres_of(void *res) {
  return reinterpret_cast<struct standin_devres *>(static_cast<char *>(res) - __builtin_offsetof(standin_devres, data));
}
static void standin_devres_head_init(struct device *dev) {
  if (!dev->devres_head.next) INIT_LIST_HEAD(&dev->devres_head);
}

VX_STANDIN(drivers/base) void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int) {
  auto *dr = static_cast<struct standin_devres *>(kmalloc(sizeof(struct standin_devres) + size, gfp | __GFP_ZERO));
  if (!dr) return nullptr;
  INIT_LIST_HEAD(&dr->entry);
  dr->release = release;
  return dr->data;
}
VX_STANDIN(drivers/base) void devres_free(void *res) {
  if (res) kfree(standin_devres_of(res));
}
VX_STANDIN(drivers/base) void devres_add(struct device *dev, void *res) {
  standin_devres_head_init(dev);
  list_add_tail(&standin_devres_of(res)->entry, &dev->devres_head);
}
static struct standin_devres *standin_devres_find(struct device *dev, dr_release_t release, dr_match_t match,
                                                   void *match_data) {
  standin_devres_head_init(dev);
  for (struct list_head *p = dev->devres_head.prev; p != &dev->devres_head; p = p->prev) {
    auto *dr = list_entry(p, struct standin_devres, entry);
    if (dr->release == release && (!match || match(dev, dr->data, match_data))) return dr;
  }
  return nullptr;
}
VX_STANDIN(drivers/base) int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match,
                                            void *match_data) {
  struct standin_devres *dr = standin_devres_find(dev, release, match, match_data);
  if (!dr) return -ENOENT;
  list_del(&dr->entry);
  kfree(dr);
  return 0;
}
VX_STANDIN(drivers/base) int devres_release(struct device *dev, dr_release_t release, dr_match_t match,
                                            void *match_data) {
  struct standin_devres *dr = standin_devres_find(dev, release, match, match_data);
  if (!dr) return -ENOENT;
  list_del(&dr->entry);
  dr->release(dev, dr->data);
  kfree(dr);
  return 0;
}
// What detaching the driver does to the device's managed resources: release them, newest first.
VX_STANDIN(drivers/base) void devres_release_all(struct device *dev) {
  standin_devres_head_init(dev);
  while (!list_empty(&dev->devres_head)) {
    auto *dr = list_entry(dev->devres_head.prev, struct standin_devres, entry);
    list_del(&dr->entry);
    dr->release(dev, dr->data);
    kfree(dr);
  }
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
// Each recorded device holds a reference of its own, dropped by device_destroy.
constexpr int kStandinClassDevs = 128;
struct device *standin_class_devs[kStandinClassDevs];
DEFINE_SPINLOCK(standin_class_lock);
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

static void standin_class_dev_release(struct device *dev) { kfree(dev); }

static struct device *standin_device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                            const struct attribute_group **groups, const char *fmt, va_list ap) {
  if (IS_ERR_OR_NULL(cls)) return (struct device *)ERR_PTR(-ENODEV);
  auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  if (!dev) return (struct device *)ERR_PTR(-ENOMEM);
  device_initialize(dev);
  dev->parent = parent;
  dev->devt = devt;
  dev->class_ = cls;
  dev->driver_data = drvdata;
  dev->groups = groups;
  dev->release = standin_class_dev_release;
  int err = kobject_set_name_vargs(&dev->kobj, fmt, ap);
  bool recorded = false;
  if (!err) {
    spin_guard g(&standin_class_lock);
    for (auto &slot : standin_class_devs) {
      if (slot) continue;
      slot = get_device(dev);
      recorded = true;
      break;
    }
  }
  if (!recorded) {
    put_device(dev);
    return (struct device *)ERR_PTR(err ? err : -ENOMEM);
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

VX_STANDIN(drivers/base) struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                                          int (*match)(struct device *dev, const void *data)) {
  spin_guard g(&standin_class_lock);
  bool started = !start;
  for (struct device *dev : standin_class_devs) {
    if (!dev || dev->class_ != cls) continue;
    if (!started) {
      started = dev == start;
      continue;
    }
    if (match(dev, data)) return get_device(dev);
  }
  return nullptr;
}

VX_STANDIN(drivers/base) void device_destroy(struct class_ *cls, dev_t devt) {
  struct device *dev = nullptr;
  {
    spin_guard g(&standin_class_lock);
    for (auto &slot : standin_class_devs)
      if (slot && slot->class_ == cls && slot->devt == devt) {
        dev = slot;
        slot = nullptr;
        break;
      }
  }
  if (!dev) return;
  put_device(dev);  // the record's reference
  device_unregister(dev);
}

// Until the bus binds drivers, registering a platform driver probes the recorded devices of its
// name once, in the order they were added.
static bool standin_from_pool(struct platform_device *pdev) {
  auto *s = reinterpret_cast<struct standin_pdev_slot *>(pdev);
  return s >= standin_pdev_pool && s < standin_pdev_pool + STANDIN_PDEV_MAX;
}

VX_STANDIN(drivers/base) int platform_driver_register(struct platform_driver *drv) {
  for (int i = 0; i < standin_nr_platform_devices; i++) {
    struct platform_device *pdev = standin_platform_devices[i];
    if (drv->probe && !strcmp(pdev->name, drv->name)) drv->probe(pdev);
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

// Device-number maps arrive with the driver-model start-up. Until then a map is one list of
// ranges kept narrowest first, behind the caller's mutex, with the base probe as the range that
// covers every number; a lookup asks the narrowest covering range whose lock callback agrees, and
// after a probe that found nothing, only narrower ranges (one that a loaded driver added).
#include <vorex/kobj_map.h>
#include <vorex/list.h>
#include <vorex/module.h>
#include <vorex/mutex.h>
struct standin_kobj_range {
  struct list_head link;
  dev_t dev;
  unsigned long range;
  struct module *owner;
  kobj_probe_t *get;
  int (*lock)(dev_t, void *);
  void *data;
};
struct kobj_map {
  struct list_head ranges;  // narrowest first; the base probe's range (every number) last
  struct mutex *lock;
};

VX_STANDIN(drivers/base) int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
                                      kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data) {
  auto *p = static_cast<standin_kobj_range *>(kzalloc(sizeof(standin_kobj_range), GFP_KERNEL));
  if (!p) return -ENOMEM;
  *p = {{}, dev, range, module, probe, lock, data};
  mutex_lock(domain->lock);
  struct list_head *pos = &domain->ranges;
  standin_kobj_range *q;
  list_for_each_entry(q, &domain->ranges, link) {
    if (q->range > range) {
      pos = &q->link;
      break;
    }
  }
  list_add_tail(&p->link, pos);
  mutex_unlock(domain->lock);
  return 0;
}

VX_STANDIN(drivers/base) void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range) {
  standin_kobj_range *found = nullptr, *q;
  mutex_lock(domain->lock);
  list_for_each_entry(q, &domain->ranges, link) {
    if (q->dev == dev && q->range == range) {
      list_del(&q->link);
      found = q;
      break;
    }
  }
  mutex_unlock(domain->lock);
  kfree(found);
}

VX_STANDIN(drivers/base) struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index) {
  unsigned long best = ~0ul;  // only ranges narrower than the last one that found nothing
  bool retry = true;
  while (retry) {
    retry = false;
    mutex_lock(domain->lock);
    standin_kobj_range *p;
    list_for_each_entry(p, &domain->ranges, link) {
      if (dev < p->dev || dev - p->dev > p->range - 1) continue;
      if (p->range - 1 >= best) break;
      if (!try_module_get(p->owner)) continue;
      struct module *owner = p->owner;
      kobj_probe_t *probe = p->get;
      void *data = p->data;
      best = p->range - 1;
      *index = (int)(dev - p->dev);
      if (p->lock && p->lock(dev, data) < 0) {
        module_put(owner);
        continue;
      }
      mutex_unlock(domain->lock);
      struct kobject *kobj = probe(dev, index, data);
      module_put(owner);
      if (kobj) return kobj;
      retry = true;
      break;
    }
    if (!retry) mutex_unlock(domain->lock);
  }
  return nullptr;
}

VX_STANDIN(drivers/base) struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock) {
  auto *map = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
  auto *base = static_cast<standin_kobj_range *>(kzalloc(sizeof(standin_kobj_range), GFP_KERNEL));
  if (!map || !base) {
    kfree(map);
    kfree(base);
    return nullptr;
  }
  INIT_LIST_HEAD(&map->ranges);
  map->lock = lock;
  *base = {{}, 1, ~0ul, nullptr, base_probe, nullptr, nullptr};
  list_add(&base->link, &map->ranges);
  return map;
}

// Devtmpfs is not built: nothing is mounted on /dev, and devices get no nodes.
#include "base.h"
VX_STANDIN(drivers/base) int devtmpfs_mount(const char *) { return 0; }
VX_STANDIN(drivers/base) int devtmpfs_create_node(struct device *) { return 0; }
VX_STANDIN(drivers/base) int devtmpfs_delete_node(struct device *) { return 0; }

// Classes are not registered yet: a class device has no class list or interfaces to join.
VX_STANDIN(drivers/base) void class_dev_add(struct device *) {}
VX_STANDIN(drivers/base) void class_dev_del(struct device *) {}

// Modules of drivers: built-in drivers get no "module" link until /sys/module has drivers.
VX_STANDIN(drivers/base) void module_add_driver(struct module *, struct device_driver *) {}
VX_STANDIN(drivers/base) void module_remove_driver(struct device_driver *) {}
