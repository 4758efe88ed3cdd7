// Start-up of the driver model, before any initcall registers a bus, class or device; with it
// the "firmware" directory, the container subsystem and the links between drivers and their
// modules' directories.
#include <vorex/container.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kasprintf.h>
#include <vorex/kobject.h>
#include <vorex/module_kobject.h>
#include <vorex/mutex.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "base.h"

// ---- /sys/firmware ----

struct kobject *firmware_kobj;

static int __init firmware_init() {
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  if (!firmware_kobj) return -ENOMEM;
  return 0;
}

// ---- Containers ----

// Devices that go offline together; the bus itself has nothing to bring online.
static int trivial_online(struct device *) { return 0; }

static int container_offline(struct device *dev) {
  struct container_dev *cdev = container_of(dev, struct container_dev, dev);
  return cdev->offline ? cdev->offline(cdev) : 0;
}

struct bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

static void __init container_dev_init() {
  int ret = subsys_system_register(&container_subsys, nullptr);
  if (ret) printk(KERN_ERR "%s() failed: %d\n", "container_dev_init", ret);
}

// ---- Module links ----

static DEFINE_MUTEX(drivers_dir_mutex);

// The module directory's "drivers" directory, made on first use.
static struct kobject *module_drivers_dir(struct module_kobject *mk) {
  mutex_guard g(&drivers_dir_mutex);
  if (!mk->drivers_dir) mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
  return mk->drivers_dir;
}

static char *make_driver_name(struct device_driver *drv) {
  return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

void module_add_driver(struct module *mod, struct device_driver *drv) {
  if (!drv) return;
  struct module_kobject *mk = nullptr;
  if (mod) {
    // Loadable modules are not built: their records have no directory yet.
    return;
  }
  if (drv->mod_name && module_kset) {
    // A built-in driver links to its module's directory, when the module has parameters or a
    // version and so a directory.
    struct kobject *mkobj = kset_find_obj(module_kset, drv->mod_name);
    if (mkobj) {
      mk = container_of(mkobj, struct module_kobject, kobj);
      drv->p->mkobj = mkobj;
      kobject_put(mkobj);
    }
  }
  if (!mk) return;

  // Failures leave a link out; the calls may be repeated harmlessly.
  (void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
  char *driver_name = make_driver_name(drv);
  struct kobject *dir = module_drivers_dir(mk);
  if (driver_name && dir) (void)sysfs_create_link(dir, &drv->p->kobj, driver_name);
  kfree(driver_name);
}

void module_remove_driver(struct device_driver *drv) {
  if (!drv) return;
  sysfs_remove_link(&drv->p->kobj, "module");
  struct kobject *mkobj = drv->p->mkobj;
  if (!mkobj) return;
  struct module_kobject *mk = container_of(mkobj, struct module_kobject, kobj);
  if (mk->drivers_dir) {
    char *driver_name = make_driver_name(drv);
    if (driver_name) {
      sysfs_remove_link(mk->drivers_dir, driver_name);
      kfree(driver_name);
    }
  }
}

// ---- Start-up ----

// Each step's failure is left to the later steps and their users to notice.
void __init driver_init() {
  devtmpfs_init();
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  platform_bus_init();
  cpu_dev_init();
  container_dev_init();
}
