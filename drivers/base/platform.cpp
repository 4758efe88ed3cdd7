// The platform bus: devices that no bus can discover (the SoC's blocks), declared by the board
// code with their ranges, interrupts and data, and the drivers that bind to them by name.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/idr.h>
#include <vorex/irq.h>
#include <vorex/kobject.h>
#include <vorex/pfn.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "base.h"

// The type values the resource lookups below compare against with resource_type, and the mask that
// holds them, are fixed at build time.
static_assert(IORESOURCE_IO == 0x100 && IORESOURCE_MEM == 0x200 && IORESOURCE_IRQ == 0x400);
static_assert(IORESOURCE_TYPE_BITS == 0x1f00);

// The default parent that platform_device_add gives any device with no parent, and so the
// directory most platform devices appear under.
struct device platform_bus = {.init_name = "platform"};

// Automatic instance numbers, from 0 upwards; a number is held from add to delete.
static DEFINE_IDA(platform_devid_ida);

// Serialises "driver_override" writes against the matches that read it, so that a match never
// reads a string being freed.
static DEFINE_SPINLOCK(platform_override_lock);

// ---- Resources ----

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num) {
  // num counts only resources of the wanted type: for resources MEM, IRQ, MEM, a request for MEM
  // number 1 skips index 1 and returns index 2.
  for (u32 i = 0; i < dev->num_resources; i++) {
    struct resource *r = &dev->resource[i];
    if (type == resource_type(r) && num-- == 0) return r;
  }
  return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name) {
  // Unnamed resources are skipped; the first resource of the type whose name matches wins.
  for (u32 i = 0; i < dev->num_resources; i++) {
    struct resource *r = &dev->resource[i];
    if (unlikely(!r->name)) continue;
    if (type == resource_type(r) && !strcmp(r->name, name)) return r;
  }
  return nullptr;
}

// Returns the num-th interrupt resource's number, or -ENXIO when there is no such resource or, for
// one with trigger bits, no data for the line.
int platform_get_irq(struct platform_device *dev, unsigned int num) {
  struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
  if (!r) return -ENXIO;
  // A resource that names a trigger records it on the line before the driver requests it.
  if (r->flags & IORESOURCE_BITS) {
    struct irq_data *irqd = irq_get_irq_data(r->start);
    if (!irqd) return -ENXIO;
    // Only the trigger bits of the line's state are replaced; its other state bits are kept.
    irqd->common->state = (irqd->common->state & ~IRQD_TRIGGER_MASK) | (r->flags & IORESOURCE_BITS & IRQD_TRIGGER_MASK);
  }
  return (int)r->start;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name) {
  struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
  return r ? (int)r->start : -ENXIO;
}

// Counts interrupt resources from number 0 until platform_get_irq first fails, so the result is
// how many consecutive interrupts the device has.
int platform_irq_count(struct platform_device *dev) {
  int ret, nr = 0;
  while ((ret = platform_get_irq(dev, nr)) >= 0) nr++;
  if (ret == -EPROBE_DEFER) return ret;
  return nr;
}

// ---- Devices ----

namespace {
// A device allocated here: the name lives in the same allocation, and so does the DMA mask that
// platform_device_register_full may set, so both go with the record.
struct platform_object {
  // Must stay the first member: container_of recovers the whole object from the device pointer,
  // and release frees it as one block.
  struct platform_device pdev;
  u64 dma_mask;
  // Flexible array: platform_device_alloc sizes the allocation for the name and its terminator.
  char name[];
};
}  // namespace

// Runs on the last put_device and frees every buffer this file attaches to the device; callers
// must therefore attach only memory from the kernel allocator, as the add_resources and add_data
// helpers do.
static void platform_device_release(struct device *dev) {
  auto *pa = container_of(dev, struct platform_object, pdev.dev);
  kfree(pa->pdev.dev.platform_data);
  kfree(pa->pdev.mfd_cell);
  kfree(pa->pdev.resource);
  kfree(pa->pdev.driver_override);
  kfree(pa);
}

struct platform_device *platform_device_alloc(const char *name, int id) {
  size_t len = strlen(name);
  // Allocates room for the name plus its NUL byte; for "serial" that is six more bytes.
  auto *pa = static_cast<struct platform_object *>(kzalloc(sizeof(struct platform_object) + len + 1, GFP_KERNEL));
  if (!pa) return nullptr;
  memcpy(pa->name, name, len + 1);
  pa->pdev.name = pa->name;
  pa->pdev.id = id;
  // Initialised here, so the caller owns a reference and drops it with platform_device_put even if
  // the device is never added.
  device_initialize(&pa->pdev.dev);
  pa->pdev.dev.release = platform_device_release;
  return &pa->pdev;
}

void platform_device_put(struct platform_device *pdev) {
  if (pdev) put_device(&pdev->dev);
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num) {
  struct resource *r = nullptr;
  // A NULL res leaves the device with no resource array.
  if (res) {
    r = static_cast<struct resource *>(kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL));
    if (!r) return -ENOMEM;
  }
  // The old array is freed only after the copy succeeds, so on -ENOMEM the device keeps its
  // previous resources.
  kfree(pdev->resource);
  pdev->resource = r;
  pdev->num_resources = num;
  return 0;
}

// Same rule as for resources: the data is copied, the old copy freed only after success, and NULL
// removes it.
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size) {
  void *d = nullptr;
  if (data) {
    d = kmemdup(data, size, GFP_KERNEL);
    if (!d) return -ENOMEM;
  }
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = d;
  return 0;
}

// The tree a resource of this device is claimed in, or NULL when it is not claimed.
static struct resource *claim_root(struct resource *r) {
  // A resource already placed under a parent is inserted there; interrupt and other types have no
  // tree and are never claimed.
  if (r->parent) return r->parent;
  if (resource_type(r) == IORESOURCE_MEM) return &iomem_resource;
  if (resource_type(r) == IORESOURCE_IO) return &ioport_resource;
  return nullptr;
}

// Only numbers taken from the IDA are returned to it, and the id goes back to AUTO so a retried
// add draws a fresh one.
static void give_back_id(struct platform_device *pdev) {
  if (!pdev->id_auto) return;
  ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
  pdev->id = PLATFORM_DEVID_AUTO;
}

int platform_device_add(struct platform_device *pdev) {
  if (!pdev) return -EINVAL;
  if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;

  int ret;
  // For name "serial": id 2 gives "serial.2", NONE gives "serial", and AUTO with the lowest free
  // number 0 gives "serial.0.auto".
  switch (pdev->id) {
    default:
      ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
      break;
    case PLATFORM_DEVID_NONE:
      ret = dev_set_name(&pdev->dev, "%s", pdev->name);
      break;
    case PLATFORM_DEVID_AUTO:
      ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
      if (ret < 0) return ret;
      pdev->id = ret;
      pdev->id_auto = true;
      ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
      break;
  }
  if (ret) {
    give_back_id(pdev);
    return ret;
  }

  u32 i;
  for (i = 0; i < pdev->num_resources; i++) {
    struct resource *r = &pdev->resource[i];
    // Unnamed resources borrow the device name, which lives as long as the device does.
    if (!r->name) r->name = dev_name(&pdev->dev);
    struct resource *root = claim_root(r);
    if (root && insert_resource(root, r)) {
      dev_err(&pdev->dev, "failed to claim resource %d\n", (int)i);
      ret = -EBUSY;
      goto failed;
    }
  }

  printk(KERN_DEBUG "Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
         dev_name(pdev->dev.parent));
  // On success the IDs and claimed resources stay held until platform_device_del.
  ret = device_add(&pdev->dev);
  if (ret == 0) return ret;

failed:
  give_back_id(pdev);
  // Everything claimed up to the failure goes back, last first.
  while (i-- > 0) {
    struct resource *r = &pdev->resource[i];
    if (r->parent) release_resource(r);
  }
  return ret;
}

// For devices the caller allocated itself; they are initialised here, so their release callback is
// whatever the caller set.
int platform_device_register(struct platform_device *pdev) {
  device_initialize(&pdev->dev);
  return platform_device_add(pdev);
}

void platform_device_del(struct platform_device *pdev) {
  if (!pdev) return;
  // The device leaves the bus before its number and resources are handed back, so nothing bound to
  // it is still using them.
  device_del(&pdev->dev);
  give_back_id(pdev);
  for (u32 i = 0; i < pdev->num_resources; i++) {
    struct resource *r = &pdev->resource[i];
    if (r->parent) release_resource(r);
  }
}

// The put drops the reference from initialisation, which frees a device from platform_device_alloc
// unless someone else still holds it.
void platform_device_unregister(struct platform_device *pdev) {
  platform_device_del(pdev);
  platform_device_put(pdev);
}

// On failure the devices registered before the failing one are unregistered, newest first, and its
// error is returned; the failing device itself is left to the caller.
int platform_add_devices(struct platform_device **devs, int num) {
  for (int i = 0; i < num; i++) {
    int ret = platform_device_register(devs[i]);
    if (ret) {
      while (--i >= 0) platform_device_unregister(devs[i]);
      return ret;
    }
  }
  return 0;
}

// On any failure the single put frees everything copied in so far through the release callback,
// and an ERR_PTR is returned instead of NULL.
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo) {
  struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
  if (!pdev) return (struct platform_device *)ERR_PTR(-ENOMEM);
  pdev->dev.parent = pdevinfo->parent;
  pdev->dev.fwnode = pdevinfo->fwnode;
  if (pdevinfo->dma_mask) {
    // The holder is part of the device's own allocation: it goes when the device is released.
    auto *pa = container_of(pdev, struct platform_object, pdev);
    pa->dma_mask = pdevinfo->dma_mask;
    pdev->dev.dma_mask = &pa->dma_mask;
    pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
  }
  int ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
  if (!ret) ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
  if (!ret && pdevinfo->properties) ret = platform_device_add_properties(pdev, pdevinfo->properties);
  if (!ret) ret = platform_device_add(pdev);
  if (ret) {
    platform_device_put(pdev);
    return (struct platform_device *)ERR_PTR(ret);
  }
  return pdev;
}

// ---- Drivers ----

static int platform_drv_probe(struct device *_dev) {
  struct platform_driver *drv = to_platform_driver(_dev->driver);
  struct platform_device *dev = to_platform_device(_dev);
  int ret = drv->probe ? drv->probe(dev) : 0;
  // Set by __platform_driver_probe: a deferral would never be retried there, so it becomes a plain
  // -ENXIO failure.
  if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
    dev_warn(_dev, "probe deferral not supported\n");
    ret = -ENXIO;
  }
  return ret;
}

// Installed after a one-shot probe, so any device that turns up later is refused.
static int platform_drv_probe_fail(struct device *) { return -ENXIO; }

static int platform_drv_remove(struct device *_dev) {
  struct platform_driver *drv = to_platform_driver(_dev->driver);
  return drv->remove ? drv->remove(to_platform_device(_dev)) : 0;
}

static void platform_drv_shutdown(struct device *_dev) {
  struct platform_driver *drv = to_platform_driver(_dev->driver);
  if (drv->shutdown) drv->shutdown(to_platform_device(_dev));
}

// The bus callbacks adapt generic devices to platform ones; the owner is recorded before
// driver_register makes the driver visible to matching.
int __platform_driver_register(struct platform_driver *drv, struct module *owner) {
  drv->driver.owner = owner;
  drv->driver.bus = &platform_bus_type;
  drv->driver.probe = platform_drv_probe;
  drv->driver.remove = platform_drv_remove;
  drv->driver.shutdown = platform_drv_shutdown;
  return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

// Registers in array order; on the first error the ones already registered are unregistered,
// newest first, and that error is returned.
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner) {
  for (unsigned int i = 0; i < count; i++) {
    int err = __platform_driver_register(drivers[i], owner);
    if (err < 0) {
      printk(KERN_ERR "failed to register platform driver %s: %d\n", drivers[i]->driver.name, err);
      while (i-- > 0) platform_driver_unregister(drivers[i]);
      return err;
    }
  }
  return 0;
}

// Unregisters in reverse array order, undoing __platform_register_drivers.
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count) {
  while (count--) platform_driver_unregister(drivers[count]);
}

// Counts the devices bound to the driver.
static int count_bound(struct device *, void *data) {
  ++*static_cast<int *>(data);
  return 0;
}

// Registers, binds whatever devices exist now, then closes the driver to new ones; fails with
// -ENODEV when none bound.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
                            struct module *module) {
  if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
    printk(KERN_ERR "%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
           "__platform_driver_probe");
    return -EINVAL;
  }
  // Every device is there already: bind synchronously, and a deferral would never be retried.
  drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
  drv->prevent_deferred_probe = true;
  drv->driver.suppress_bind_attrs = true;
  drv->probe = probe;
  int retval = __platform_driver_register(drv, module);
  int code = retval;

  // The probe routine is only reachable during registration; it is cleared before any later match
  // could call it.
  drv->probe = nullptr;
  if (code == 0) {
    int bound = 0;
    driver_for_each_device(&drv->driver, nullptr, &bound, count_bound);
    if (!bound) retval = -ENODEV;
  }
  // Devices that appear later are refused.
  drv->driver.probe = platform_drv_probe_fail;

  // Registration worked but nothing bound: the driver is removed again. When registration itself
  // failed, code equals retval and there is nothing to undo.
  if (code != retval) platform_driver_unregister(drv);
  return retval;
}

// Makes a single device named after the driver, with no instance number, so plain name matching
// binds it, then probes the driver once for it.
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
                                                 int (*probe)(struct platform_device *), struct resource *res,
                                                 unsigned int n_res, const void *data, size_t size,
                                                 struct module *module) {
  int error = -ENOMEM;
  struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
  if (!pdev) return (struct platform_device *)ERR_PTR(error);
  error = platform_device_add_resources(pdev, res, n_res);
  if (error) goto err_put;
  error = platform_device_add_data(pdev, data, size);
  if (error) goto err_put;
  error = platform_device_add(pdev);
  if (error) goto err_put;
  error = __platform_driver_probe(driver, probe, module);
  if (error) goto err_del;
  return pdev;

// A device that was added is first deleted, then falls through to the put that frees it.
err_del:
  platform_device_del(pdev);
err_put:
  platform_device_put(pdev);
  return (struct platform_device *)ERR_PTR(error);
}

// ---- The bus ----

static ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf) {
  // snprintf returns the full length it would have written, so the result is clamped to what the
  // page holds: 4095 for a 4096-byte page.
  int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
  return len > (int)PAGE_SIZE - 1 ? (int)PAGE_SIZE - 1 : len;
}
static struct device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

static ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf) {
  struct platform_device *pdev = to_platform_device(dev);
  spin_guard g(&platform_override_lock);
  return sprintf(buf, "%s\n", pdev->driver_override ? pdev->driver_override : "(null)");
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  struct platform_device *pdev = to_platform_device(dev);
  // kstrndup copies at most count bytes and terminates them, so the override is at most one page.
  if (count > PAGE_SIZE) return -EINVAL;
  char *driver_override = kstrndup(buf, count, GFP_KERNEL);
  if (!driver_override) return -ENOMEM;
  // Text after the first newline is dropped along with it.
  char *cp = strchr(driver_override, '\n');
  if (cp) *cp = '\0';
  // The copy is made before taking the spinlock, and both frees happen after releasing it, so no
  // allocation or free runs under the lock.
  char *old;
  {
    spin_guard g(&platform_override_lock);
    old = pdev->driver_override;
    if (*driver_override) {
      pdev->driver_override = driver_override;
      driver_override = nullptr;
    } else {
      pdev->driver_override = nullptr;  // an empty text clears it
    }
  }
  kfree(driver_override);
  kfree(old);
  // The whole write is reported as consumed, including a trailing newline.
  return (ssize_t)count;
}
static struct device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                                           driver_override_store};

static struct attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
static const struct attribute_group platform_dev_group = {.attrs = platform_dev_attrs};
static const struct attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

static int platform_uevent(struct device *dev, struct kobj_uevent_env *env) {
  add_uevent_var(env, "MODALIAS=%s%s", PLATFORM_MODULE_PREFIX, to_platform_device(dev)->name);
  return 0;
}

static const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
                                                          struct platform_device *pdev) {
  // The table ends at an entry with an empty name; the matching entry is remembered in the device
  // for its driver to read.
  for (; id->name[0]; id++) {
    if (strcmp(pdev->name, id->name) == 0) {
      pdev->id_entry = id;
      return id;
    }
  }
  return nullptr;
}

static int platform_match(struct device *dev, struct device_driver *drv) {
  struct platform_device *pdev = to_platform_device(dev);
  struct platform_driver *pdrv = to_platform_driver(drv);
  {
    spin_guard g(&platform_override_lock);
    // An override decides alone: when set, only the driver with exactly that name matches,
    // whatever the id table or device name say.
    if (pdev->driver_override) return !strcmp(pdev->driver_override, drv->name);
  }
  if (pdrv->id_table) return platform_match_id(pdrv->id_table, pdev) != nullptr;
  return strcmp(pdev->name, drv->name) == 0;
}

// Legacy sleep callbacks of the platform driver.
static int platform_legacy_suspend(struct device *dev, int state) {
  // A device with no driver bound has nothing to suspend and reports success.
  if (!dev->driver) return 0;
  struct platform_driver *pdrv = to_platform_driver(dev->driver);
  return pdrv->suspend ? pdrv->suspend(to_platform_device(dev), state) : 0;
}
static int platform_legacy_resume(struct device *dev) {
  if (!dev->driver) return 0;
  struct platform_driver *pdrv = to_platform_driver(dev->driver);
  return pdrv->resume ? pdrv->resume(to_platform_device(dev)) : 0;
}

struct bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .suspend = platform_legacy_suspend,
    .resume = platform_legacy_resume,
};

// The parent device is registered before the bus, so devices added later can hang under it; if the
// bus fails, the parent is unregistered again.
int platform_bus_init() {
  int error = device_register(&platform_bus);
  if (error) return error;
  error = bus_register(&platform_bus_type);
  if (error) device_unregister(&platform_bus);
  return error;
}
