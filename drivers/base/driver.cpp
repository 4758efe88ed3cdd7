// Drivers: registration on their bus, lookup by name and the walks over their devices.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/printk.h>

#include "base.h"

// Turns the iterator's next driver-private list node into its device; a NULL node means the walk
// has reached the end of the driver's device list.
static struct device *next_device(struct klist_iter *i) {
  struct klist_node *n = klist_next(i);
  return n ? to_device_private_driver(n)->device : nullptr;
}

// Calls fn on the driver's bound devices, from the position of start or from the head of the list
// when start is NULL or unbound, and stops at the first nonzero result, which it returns; 0 means
// every device was visited.
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *data)) {
  // A driver without its private part has never been registered, so it has no device list to walk.
  if (!drv || !drv->p) return -EINVAL;
  struct klist_iter i;
  struct device *dev;
  int error = 0;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  while (!error && (dev = next_device(&i))) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

// Returns the first device that match accepts, with a reference taken that the caller must drop
// with put_device, or NULL when none matches.
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data)) {
  if (!drv || !drv->p) return nullptr;
  struct klist_iter i;
  struct device *dev;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  while ((dev = next_device(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

struct device_driver *driver_find(const char *name, struct bus_type *bus) {
  struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
  if (!k) return nullptr;
  // The caller keeps the driver from going away; the lookup's reference is not needed.
  kobject_put(k);
  return to_driver(k)->driver;
}

// Fails with -EBUSY when the bus already holds a driver by that name.
int driver_register(struct device_driver *drv) {
  BUG_ON(!drv->bus->p);
  if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
      (drv->bus->shutdown && drv->shutdown))
    printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
  if (driver_find(drv->name, drv->bus)) {
    printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
    return -EBUSY;
  }
  int ret = bus_add_driver(drv);
  if (ret) return ret;
  // On failure the driver is taken off the bus again, so a failed registration leaves nothing
  // behind.
  ret = driver_add_groups(drv, drv->groups);
  if (ret) {
    bus_remove_driver(drv);
    return ret;
  }
  // The add event goes out only once the driver's attribute groups exist.
  kobject_uevent(&drv->p->kobj, KOBJ_ADD);
  return 0;
}

void driver_unregister(struct device_driver *drv) {
  if (!drv || !drv->p) {
    WARN(1, "Unexpected driver unregister!\n");
    return;
  }
  // Undoes driver_register in reverse order: groups first, then the bus entry.
  driver_remove_groups(drv, drv->groups);
  bus_remove_driver(drv);
}
