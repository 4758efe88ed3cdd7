// Buses: /sys/bus/<name> with its devices, drivers and controls, the bus's device and driver
// lists, its notifier chain and subsystem interfaces, and the subsystems with a root device.
#include <vorex/async.h>
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "base.h"

// The /sys/bus kset, created in buses_init; bus_register parents every bus directory in it, and
// its uevent ops let through only kobjects of bus_ktype.
static struct kset *bus_kset;
// /sys/devices/system, created in buses_init; subsys_system_register puts each root device under
// it.
static struct kset *system_kset;

// Takes a reference on the bus directory only when the bus is registered (p set), so an
// unregistered bus reads as absent; each successful call must be paired with bus_put.
static struct bus_type *bus_get(struct bus_type *bus) {
  if (bus && bus->p) {
    kset_get(&bus->p->subsys);
    return bus;
  }
  return nullptr;
}

// Drops the reference taken by bus_get; it does not check p, so it follows only a bus_get that
// succeeded.
static void bus_put(struct bus_type *bus) {
  if (bus) kset_put(&bus->p->subsys);
}

void bus_notify(struct device *dev, unsigned long event) {
  if (dev->bus && dev->bus->p) blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

// ---- Attribute files of buses and drivers ----

static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf) {
  // The kobject is the subsys.kobj inside subsys_private, so to_subsys_private gets back the bus;
  // a missing show handler makes the read return 0 bytes, while the driver attributes below answer
  // -EIO instead.
  struct bus_attribute *bus_attr = container_of(attr, struct bus_attribute, attr);
  struct subsys_private *subsys_priv = to_subsys_private(kobj);
  return bus_attr->show ? bus_attr->show(subsys_priv->bus, buf) : 0;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count) {
  struct bus_attribute *bus_attr = container_of(attr, struct bus_attribute, attr);
  struct subsys_private *subsys_priv = to_subsys_private(kobj);
  return bus_attr->store ? bus_attr->store(subsys_priv->bus, buf, count) : 0;
}

static const struct sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

// Runs when the last reference to the bus directory is dropped; clearing bus->p afterwards makes
// later bus_get calls fail for this bus.
static void bus_release(struct kobject *kobj) {
  struct subsys_private *priv = to_subsys_private(kobj);
  // The bus pointer is read first, because priv is freed on the next line.
  struct bus_type *bus = priv->bus;
  kfree(priv);
  bus->p = nullptr;
}

// Used for every bus directory; bus_uevent_filter recognises bus directories by this ktype.
static const struct kobj_type bus_ktype = {bus_release, &bus_sysfs_ops, nullptr, nullptr, nullptr};

static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf) {
  struct driver_attribute *drv_attr = container_of(attr, struct driver_attribute, attr);
  return drv_attr->show ? drv_attr->show(to_driver(kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count) {
  struct driver_attribute *drv_attr = container_of(attr, struct driver_attribute, attr);
  return drv_attr->store ? drv_attr->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

static const struct sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

// Frees only the driver_private record that bus_add_driver allocated, never the device_driver
// itself.
static void driver_release(struct kobject *kobj) { kfree(to_driver(kobj)); }

static const struct kobj_type driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

// Holds a bus reference across the sysfs call; returns -EINVAL when the bus is not registered.
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr) {
  if (!bus_get(bus)) return -EINVAL;
  int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
  bus_put(bus);
  return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr) {
  if (!bus_get(bus)) return;
  sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
  bus_put(bus);
}

// Uses drv->p, so it works only after bus_add_driver has set the driver's private record.
int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr) {
  if (!drv) return -EINVAL;
  return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr) {
  if (drv) sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups) {
  return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups) {
  sysfs_remove_groups(&drv->p->kobj, groups);
}

// ---- Device and driver lists ----

static struct device *next_device(struct klist_iter *i) {
  // The bus list links devices through knode_bus, so the node leads back to the device_private and
  // from there to the device.
  struct klist_node *n = klist_next(i);
  return n ? to_device_private_bus(n)->device : nullptr;
}

// Stops at the first nonzero return of fn and passes it on: if fn returns 0, 0, -5 for three
// devices, the walk ends at the third and yields -5. A start without a private record makes the
// walk begin at the head of the list; an unregistered bus gives -EINVAL.
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data)) {
  if (!bus || !bus->p) return -EINVAL;
  struct klist_iter i;
  struct device *dev;
  int error = 0;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  while (!error && (dev = next_device(&i))) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

// Returns the first device that matches with an extra reference the caller must drop with
// put_device, or nullptr when the walk runs off the end, because dev is then null.
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data)) {
  if (!bus || !bus->p) return nullptr;
  struct klist_iter i;
  struct device *dev;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  while ((dev = next_device(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

// sysfs_streq ignores a trailing newline, so a name written from user space as "sda\n" still
// matches a device named "sda".
static int match_name(struct device *dev, void *data) {
  return sysfs_streq(dev_name(dev), static_cast<const char *>(data));
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name) {
  return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

// With a hint, only the single device that the iterator yields from the hint's position is
// checked; when that one fails, the whole list is scanned from the head. The returned device
// carries a reference the caller must drop.
struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint) {
  if (!subsys || !subsys->p) return nullptr;
  struct klist_iter i;
  struct device *dev;
  if (hint && hint->p) {
    klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
    dev = next_device(&i);
    if (dev && dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
    klist_iter_exit(&i);
  }
  klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
  while ((dev = next_device(&i))) {
    if (dev->id == id && get_device(dev)) break;
  }
  klist_iter_exit(&i);
  return dev;
}

// A null type makes subsys_dev_iter_next return devices of any type; every init must be followed
// by subsys_dev_iter_exit to release the klist iterator.
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type) {
  klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start && start->p ? &start->p->knode_bus : nullptr);
  iter->type = type;
}

// Skips devices whose type differs from the one given at init and returns nullptr once the list is
// exhausted; no extra device reference is taken for the caller.
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter) {
  for (;;) {
    struct klist_node *knode = klist_next(&iter->ki);
    if (!knode) return nullptr;
    struct device *dev = to_device_private_bus(knode)->device;
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

static struct device_driver *next_driver(struct klist_iter *i) {
  struct klist_node *n = klist_next(i);
  return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

// Ends on the first nonzero return of fn, which is passed on to the caller; fn is not called again
// after that.
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *drv, void *data)) {
  if (!bus || !bus->p) return -EINVAL;
  struct klist_iter i;
  struct device_driver *drv;
  int error = 0;
  klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
  while ((drv = next_driver(&i)) && !error) error = fn(drv, data);
  klist_iter_exit(&i);
  return error;
}

// Both accessors use bus->p without checking it, so they need a registered bus.
struct kset *bus_get_kset(struct bus_type *bus) { return &bus->p->subsys; }
struct klist *bus_get_device_klist(struct bus_type *bus) { return &bus->p->klist_devices; }

// Insertion sort in place under the list's spinlock, so compare must not sleep. Each device taken
// from the front is placed before the first sorted device it compares <= 0 against, or at the end
// if there is none. Two devices A then B that compare equal come out as B, A, because B is put
// before A.
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b)) {
  LIST_HEAD(sorted_devices);
  struct klist *device_klist = bus_get_device_klist(bus);
  spin_guard g(&device_klist->lock);
  while (!list_empty(&device_klist->list)) {
    struct klist_node *n = list_first_entry(&device_klist->list, struct klist_node, link);
    struct device *dev = to_device_private_bus(n)->device;
    struct list_head *pos = &sorted_devices;
    struct klist_node *m;
    list_for_each_entry(m, &sorted_devices, link) {
      if (compare(dev, to_device_private_bus(m)->device) <= 0) {
        pos = &m->link;
        break;
      }
    }
    // Moving the node to the tail of pos places it just before pos; when pos is still the sorted
    // head, that means the end of the sorted list.
    list_move_tail(&n->link, pos);
  }
  // The loop has emptied the klist, so the splice puts back the whole sorted order.
  list_splice(&sorted_devices, &device_klist->list);
}

// ---- Devices on their bus ----

static void device_remove_attrs(struct bus_type *bus, struct device *dev, int count) {
  // Removes the first count entries of dev_attrs, last one first.
  for (int i = count - 1; i >= 0; i--) device_remove_file(dev, &bus->dev_attrs[i]);
}

// dev_attrs ends at the first entry with a null name; if entry i fails, the i entries already
// created are removed before the error is returned.
static int device_add_attrs(struct bus_type *bus, struct device *dev) {
  if (!bus->dev_attrs) return 0;
  for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
    int error = device_create_file(dev, &bus->dev_attrs[i]);
    if (error) {
      device_remove_attrs(bus, dev, i);
      return error;
    }
  }
  return 0;
}

// Counts the entries before that terminator, giving 0 when the bus has no dev_attrs array.
static int bus_dev_attr_count(struct bus_type *bus) {
  int n = 0;
  while (bus->dev_attrs && bus->dev_attrs[n].attr.name) n++;
  return n;
}

// Returns 0 for a device whose bus is absent or unregistered. Steps run in order: attributes,
// groups, the link in the bus's devices directory, the "subsystem" link back, and finally the bus
// list. A failure undoes the earlier steps in reverse. On success the bus reference stays held
// until bus_remove_device drops it.
int bus_add_device(struct device *dev) {
  struct bus_type *bus = bus_get(dev->bus);
  if (!bus) return 0;
  int error = device_add_attrs(bus, dev);
  if (error) goto out_put;
  error = device_add_groups(dev, bus->dev_groups);
  if (error) goto out_id;
  error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_groups;
  error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
  if (error) goto out_subsys;
  // klist_devices_get runs on insertion, so the bus list holds its own reference to the device.
  klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
  return 0;
out_subsys:
  sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
  device_remove_groups(dev, bus->dev_groups);
out_id:
  // Every attribute exists once the groups step has been reached, so all of them are removed.
  device_remove_attrs(bus, dev, bus_dev_attr_count(bus));
out_put:
  bus_put(dev->bus);
  return error;
}

// With autoprobe on, a driver is tried first; afterwards each subsystem interface's add_dev runs
// in registration order under the subsys mutex, the same mutex subsys_interface_register holds.
void bus_probe_device(struct device *dev) {
  struct bus_type *bus = dev->bus;
  if (!bus) return;
  if (bus->p->drivers_autoprobe) device_initial_probe(dev);
  mutex_guard g(&bus->p->mutex);
  struct subsys_interface *sif;
  list_for_each_entry(sif, &bus->p->interfaces, node) {
    if (sif->add_dev) sif->add_dev(dev, sif);
  }
}

// Interfaces hear of the removal first, under the mutex; the sysfs entries are then removed, the
// device leaves the bus list and its driver is released. Finally the bus reference held since
// bus_add_device is dropped.
void bus_remove_device(struct device *dev) {
  struct bus_type *bus = dev->bus;
  if (!bus) return;
  {
    mutex_guard g(&bus->p->mutex);
    struct subsys_interface *sif;
    list_for_each_entry(sif, &bus->p->interfaces, node) {
      if (sif->remove_dev) sif->remove_dev(dev, sif);
    }
  }
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
  device_remove_attrs(dev->bus, dev, bus_dev_attr_count(dev->bus));
  device_remove_groups(dev, dev->bus->dev_groups);
  // The attach check covers a device that never reached the bus list.
  if (klist_node_attached(&dev->p->knode_bus)) klist_del(&dev->p->knode_bus);
  device_release_driver(dev);
  bus_put(dev->bus);
}

// ---- Requests from user space ----

static int bus_rescan_devices_helper(struct device *dev, void *);

// An action string that does not parse is ignored, but count is still returned, so the write looks
// successful either way.
static ssize_t drv_uevent_store(struct device_driver *drv, const char *buf, size_t count) {
  enum kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&drv->p->kobj, action);
  return (ssize_t)count;
}
static const struct driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};

// A device of the bus found by name, bound to `drv`, released.
static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count) {
  // When the bus is not registered, bus_get yields nullptr, the lookup finds nothing and the write
  // fails with -ENODEV; the parent is locked around the release.
  struct bus_type *bus = bus_get(drv->bus);
  int err = -ENODEV;
  struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (dev && dev->driver == drv) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
    err = (int)count;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}
static const struct driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

// A bus without a match callback lets every driver match every device.
static int driver_match_device(struct device_driver *drv, struct device *dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// A device of the bus found by name, unbound and matching, probed with `drv`.
static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count) {
  // The device must be unbound and must match; the parent is locked before the device and unlocked
  // after it. A probe result above 0 means bound and returns count, 0 means the driver declined
  // and becomes -ENODEV, and negative errors pass through.
  struct bus_type *bus = bus_get(drv->bus);
  int err = -ENODEV;
  struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (dev && !dev->driver && driver_match_device(drv, dev)) {
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    err = driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    if (err > 0)
      err = (int)count;
    else if (err == 0)
      err = -ENODEV;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}
static const struct driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

static ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf) {
  return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count) {
  // Any first character other than '0' enables autoprobe: "1" or "2" turns it on, "0" turns it
  // off, and count is always returned.
  bus->p->drivers_autoprobe = buf[0] != '0';
  return (ssize_t)count;
}
static struct bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                                          drivers_autoprobe_store};

// A device that is already bound still returns count; only a failed attach turns into -EINVAL.
static ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count) {
  struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (!dev) return -ENODEV;
  int err = bus_rescan_devices_helper(dev, nullptr) ? -EINVAL : (int)count;
  put_device(dev);
  return err;
}
static struct bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

static ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count) {
  enum kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&bus->p->subsys.kobj, action);
  return (ssize_t)count;
}
static struct bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

// Attaches an unbound device (parent locked): 0, or the attach error.
static int bus_rescan_devices_helper(struct device *dev, void *) {
  int ret = 0;
  if (!dev->driver) {
    if (dev->parent) device_lock(dev->parent);
    ret = device_attach(dev);
    if (dev->parent) device_unlock(dev->parent);
  }
  return ret < 0 ? ret : 0;
}

// Returns the first negative attach result, or 0 after visiting every device.
int bus_rescan_devices(struct bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

// Releases the current driver under the parent's lock, then attaches afresh as for an unbound
// device.
int device_reprobe(struct device *dev) {
  if (dev->driver) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
  }
  return bus_rescan_devices_helper(dev, nullptr);
}

// ---- Drivers on their bus ----

static void driver_attach_async(void *_drv, async_cookie_t) {
  // Runs from the async queue; the attach result is only logged, since bus_add_driver has already
  // returned.
  auto *drv = static_cast<struct device_driver *>(_drv);
  int ret = driver_attach(drv);
  pr_debug("bus: '%s': driver %s async attach completed: %d\n", drv->bus->name, drv->name, ret);
}

// Creates unbind and then bind; if bind fails, unbind is removed again, so either both files exist
// or neither does.
static int add_bind_files(struct device_driver *drv) {
  int ret = driver_create_file(drv, &driver_attr_unbind);
  if (ret == 0) {
    ret = driver_create_file(drv, &driver_attr_bind);
    if (ret) driver_remove_file(drv, &driver_attr_unbind);
  }
  return ret;
}

static void remove_bind_files(struct device_driver *drv) {
  driver_remove_file(drv, &driver_attr_bind);
  driver_remove_file(drv, &driver_attr_unbind);
}

// Order: private record, a kobject named after the driver in the bus's drivers directory, the bus
// list, the attach, the module link, then the uevent, group and bind files. Only a failed
// synchronous attach or an earlier step is unwound; failures after the attach are only logged and
// 0 is returned. On success the bus reference stays held until bus_remove_driver.
int bus_add_driver(struct device_driver *drv) {
  struct bus_type *bus = bus_get(drv->bus);
  if (!bus) return -EINVAL;
  int error;
  auto *priv = static_cast<struct driver_private *>(kzalloc(sizeof(struct driver_private), GFP_KERNEL));
  if (!priv) {
    error = -ENOMEM;
    goto out_put_bus;
  }
  klist_init(&priv->klist_devices, nullptr, nullptr);
  priv->driver = drv;
  // drv->p is set before the kobject is added and devices are attached, because driver_create_file
  // and the other helpers reach the record through it.
  drv->p = priv;
  // Setting the kset puts the driver's directory under the bus's drivers directory.
  priv->kobj.kset = bus->p->drivers_kset;
  error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
  if (error) goto out_unregister;
  klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
  if (drv->bus->p->drivers_autoprobe) {
    if (driver_allows_async_probing(drv)) {
      // The attach finishes later, so this call returns without knowing its result.
      async_schedule(driver_attach_async, drv);
    } else {
      error = driver_attach(drv);
      if (error) goto out_del_list;
    }
  }
  module_add_driver(drv->owner, drv);
  error = driver_create_file(drv, &driver_attr_uevent);
  if (error) printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
  error = driver_add_groups(drv, bus->drv_groups);
  if (error) printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
  if (!drv->suppress_bind_attrs) {
    error = add_bind_files(drv);
    if (error) printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
  }
  return 0;

out_del_list:
  klist_del(&priv->knode_bus);
out_unregister:
  // Dropping the only kobject reference makes driver_release free priv, which is why drv->p is
  // cleared right after.
  kobject_put(&priv->kobj);
  drv->p = nullptr;
out_put_bus:
  bus_put(bus);
  return error;
}

// Undoes bus_add_driver in reverse: files, bus list, detaching from devices, module link, then the
// kobject, whose release frees drv->p, and finally the bus reference.
void bus_remove_driver(struct device_driver *drv) {
  if (!drv->bus) return;
  if (!drv->suppress_bind_attrs) remove_bind_files(drv);
  driver_remove_groups(drv, drv->bus->drv_groups);
  driver_remove_file(drv, &driver_attr_uevent);
  klist_remove(&drv->p->knode_bus);
  driver_detach(drv);
  module_remove_driver(drv);
  kobject_put(&drv->p->kobj);
  bus_put(drv->bus);
}

// ---- Subsystem interfaces ----

int subsys_interface_register(struct subsys_interface *sif) {
  // Returns -ENODEV without an interface or subsystem and -EINVAL for an unregistered bus. The bus
  // reference taken here is dropped in subsys_interface_unregister. Under the mutex the interface
  // is appended and add_dev runs for each present device, while bus_probe_device reports later
  // devices under the same mutex.
  if (!sif || !sif->subsys) return -ENODEV;
  struct bus_type *subsys = bus_get(sif->subsys);
  if (!subsys) return -EINVAL;
  mutex_guard g(&subsys->p->mutex);
  list_add_tail(&sif->node, &subsys->p->interfaces);
  if (sif->add_dev) {
    struct subsys_dev_iter iter;
    struct device *dev;
    subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
    while ((dev = subsys_dev_iter_next(&iter))) sif->add_dev(dev, sif);
    subsys_dev_iter_exit(&iter);
  }
  return 0;
}

// Under the mutex the interface is unlinked and remove_dev runs for each device still on the bus;
// after that the reference taken at registration is dropped.
void subsys_interface_unregister(struct subsys_interface *sif) {
  if (!sif || !sif->subsys) return;
  struct bus_type *subsys = sif->subsys;
  {
    mutex_guard g(&subsys->p->mutex);
    list_del_init(&sif->node);
    if (sif->remove_dev) {
      struct subsys_dev_iter iter;
      struct device *dev;
      subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
      while ((dev = subsys_dev_iter_next(&iter))) sif->remove_dev(dev, sif);
      subsys_dev_iter_exit(&iter);
    }
  }
  bus_put(subsys);
}

// ---- Buses ----

static void klist_devices_get(struct klist_node *n) { get_device(to_device_private_bus(n)->device); }
static void klist_devices_put(struct klist_node *n) { put_device(to_device_private_bus(n)->device); }

// Until kset_register succeeds, a failure frees the name and record directly through out. After
// it, kset_unregister's release (bus_release) frees them instead. The later steps are undone in
// reverse on failure. Autoprobe starts enabled.
int bus_register(struct bus_type *bus) {
  auto *priv = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  priv->bus = bus;
  bus->p = priv;
  // The notifier chain is set up by hand: its rwsem plus an empty head.
  init_rwsem(&priv->bus_notifier.rwsem);
  priv->bus_notifier.head = nullptr;
  int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
  if (retval) goto out;
  priv->subsys.kobj.kset = bus_kset;
  priv->subsys.kobj.ktype = &bus_ktype;
  priv->drivers_autoprobe = 1;
  // From here the directory's kobject owns priv, so the error paths below must not free it
  // directly.
  retval = kset_register(&priv->subsys);
  if (retval) goto out;
  retval = bus_create_file(bus, &bus_attr_uevent);
  if (retval) goto bus_uevent_fail;
  priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
  if (!priv->devices_kset) {
    retval = -ENOMEM;
    goto bus_devices_fail;
  }
  priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
  if (!priv->drivers_kset) {
    retval = -ENOMEM;
    goto bus_drivers_fail;
  }
  INIT_LIST_HEAD(&priv->interfaces);
  mutex_init(&priv->mutex);
  // Only the device list gets get/put callbacks, so listed devices are pinned while the drivers
  // are not.
  klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
  klist_init(&priv->klist_drivers, nullptr, nullptr);
  retval = bus_create_file(bus, &bus_attr_drivers_probe);
  if (retval) goto bus_probe_files_fail;
  retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
  if (retval) goto bus_autoprobe_fail;
  retval = sysfs_create_groups(&bus->p->subsys.kobj, bus->bus_groups);
  if (retval) goto bus_groups_fail;
  return 0;

bus_groups_fail:
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
  bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
  kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
  kset_unregister(bus->p->devices_kset);
bus_devices_fail:
  bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
  // The kset's release frees the private record.
  kset_unregister(&bus->p->subsys);
  return retval;
out:
  // The name set by kobject_set_name belongs to a kobject that was never registered, so it is
  // freed by hand here.
  kfree_const(priv->subsys.kobj.name);
  kfree(bus->p);
  bus->p = nullptr;
  return retval;
}

// The root device goes first; the rest is undone in the reverse of bus_register's order, and the
// last kset_unregister leads to bus_release, which clears bus->p.
void bus_unregister(struct bus_type *bus) {
  if (bus->dev_root) device_unregister(bus->dev_root);
  sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
  bus_remove_file(bus, &bus_attr_drivers_probe);
  kset_unregister(bus->p->drivers_kset);
  kset_unregister(bus->p->devices_kset);
  bus_remove_file(bus, &bus_attr_uevent);
  kset_unregister(&bus->p->subsys);
}

// Blocks registered here receive the events that bus_notify sends for devices on this bus.
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb) {
  return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

// ---- Subsystems with a root device ----

static void system_root_device_release(struct device *dev) { kfree(dev); }

// Registers the bus, then a root device named after it under parent_of_root, carrying groups, and
// records it as dev_root. Every failure unregisters the bus again.
static int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
                           struct kobject *parent_of_root) {
  int err = bus_register(subsys);
  if (err < 0) return err;
  auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  if (!dev) {
    err = -ENOMEM;
    goto err_dev;
  }
  err = dev_set_name(dev, "%s", subsys->name);
  if (err < 0) goto err_name;
  dev->kobj.parent = parent_of_root;
  dev->groups = groups;
  dev->release = system_root_device_release;
  err = device_register(dev);
  if (err < 0) goto err_dev_reg;
  subsys->dev_root = dev;
  return 0;
err_dev_reg:
  // After device_register fails, put_device frees the device through system_root_device_release,
  // so dev is cleared and the kfree below does nothing.
  put_device(dev);
  dev = nullptr;
err_name:
  // Reached directly only when naming fails, so the name (if any) and the device are freed by
  // hand.
  if (dev) kfree_const(dev->kobj.name);
  kfree(dev);
err_dev:
  bus_unregister(subsys);
  return err;
}

// The root device ends up under /sys/devices/system.
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups) {
  return subsys_register(subsys, groups, &system_kset->kobj);
}

// The root device goes under the virtual-devices directory; failing to get it yields -ENOMEM.
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups) {
  struct kobject *virtual_dir = virtual_device_parent(nullptr);
  if (!virtual_dir) return -ENOMEM;
  return subsys_register(subsys, groups, virtual_dir);
}

// /sys/bus passes uevents only for bus directories.
static int bus_uevent_filter(struct kset *, struct kobject *kobj) { return kobj->ktype == &bus_ktype; }
static const struct kset_uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

// Needs devices_kset from devices_init, which runs first; creates /sys/bus, then the system
// directory under /sys/devices.
int __init buses_init() {
  bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
  if (!bus_kset) return -ENOMEM;
  system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
  if (!system_kset) return -ENOMEM;
  return 0;
}
