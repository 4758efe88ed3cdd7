// The driver core's own records and calls between its files: the private parts of buses,
// classes, drivers and devices, and the start-up steps.
#pragma once

#include <vorex/device.h>
#include <vorex/klist.h>
#include <vorex/kobject.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>

// What a bus or class keeps beside its public record.
struct subsys_private {
  struct kset subsys;         // /sys/bus/<name> or /sys/class/<name>
  struct kset *devices_kset;  // bus: the "devices" directory
  struct list_head interfaces;  // under mutex
  struct mutex mutex;  // "subsys mutex"
  struct kset *drivers_kset;  // bus: the "drivers" directory
  struct klist klist_devices;
  struct klist klist_drivers;
  struct blocking_notifier_head bus_notifier;
  unsigned int drivers_autoprobe : 1;
  struct bus_type *bus;
  struct kset glue_dirs;  // class: glue directories, with no directory of their own
  struct class_ *class_;
};
static inline struct subsys_private *to_subsys_private(struct kobject *kobj) {
  return container_of(kobj, struct subsys_private, subsys.kobj);
}

struct driver_private {
  struct kobject kobj;
  struct klist klist_devices;
  struct klist_node knode_bus;
  struct kobject *mkobj;  // the owning module's kobject
  struct device_driver *driver;
};
static inline struct driver_private *to_driver(struct kobject *kobj) {
  return container_of(kobj, struct driver_private, kobj);
}

struct device_private {
  struct klist klist_children;
  struct klist_node knode_parent;
  struct klist_node knode_driver;
  struct klist_node knode_bus;
  struct list_head deferred_probe;  // self-linked when on neither deferred list
  struct device *device;
};
static inline struct device_private *to_device_private_parent(struct klist_node *n) {
  return container_of(n, struct device_private, knode_parent);
}
static inline struct device_private *to_device_private_driver(struct klist_node *n) {
  return container_of(n, struct device_private, knode_driver);
}
static inline struct device_private *to_device_private_bus(struct klist_node *n) {
  return container_of(n, struct device_private, knode_bus);
}

// Start-up steps of driver_init, in their order.
int devices_init();
int buses_init();
int classes_init();
int platform_bus_init();

// The global directories.
extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
// 1 here: disks live under /sys/block ("sysfs.deprecated=").
extern int sysfs_deprecated;

// Device core ↔ bus.
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
// The bus's notifier chain with event `event` for `dev` (nothing without a registered bus).
void bus_notify(struct device *dev, unsigned long event);

// Binding ↔ the rest.
void driver_deferred_probe_trigger();
bool driver_allows_async_probing(struct device_driver *drv);
void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent);

// Class ↔ device core: the class's device list and its interfaces' callbacks (under the class
// mutex), at the end of device_add and in device_del.
void class_dev_add(struct device *dev);
void class_dev_del(struct device *dev);

// Hooks of the power-management code, kept as usage counts until it arrives.
void device_pm_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_move_last(struct device *dev);
int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
void pm_runtime_get_noresume(struct device *dev);
void pm_runtime_put_noidle(struct device *dev);
void pm_runtime_reinit(struct device *dev);

// Devtmpfs nodes and module links, from the classes and modules code.
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);

// More start-up steps: the CPU devices and /sys/firmware.
void cpu_dev_init();
extern struct kobject *firmware_kobj;
