// The driver core.
#pragma once

#include <stdarg.h>
#include <vorex/gfp.h>
#include <vorex/klist.h>
#include <vorex/kobject.h>
#include <vorex/mutex.h>
#include <vorex/spinlock.h>
#include <vorex/uidgid.h>
#include <vorex/list.h>
#include <vorex/sysfs.h>
#include <vorex/types.h>

#ifndef __iomem
#define __iomem
#endif

// Start-up of the driver model: /sys/devices, /sys/dev, /sys/bus, and the rest in its order.
void driver_init();

struct class_;
struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct fwnode_handle;
struct kobj_uevent_env;
struct module;
struct notifier_block;
struct subsys_private;

// A kind of device within its bus or class: DEVTYPE, groups, variables and node names.
struct device_type {
  const char *name;
  const struct attribute_group **groups;
  int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
  char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
  void (*release)(struct device *dev);
  const struct dev_pm_ops *pm;
};

// A bus: matches drivers to devices and may take over probing, removal, shutdown and variables.
// Subsystems are buses with a root device (dev_root) for their devices without parent.
struct bus_type {
  const char *name;
  const char *dev_name;  // prefix of enumerated names ("%s%u" with the id), or null
  struct device *dev_root;
  struct device_attribute *dev_attrs;  // ended by an entry without a name
  const struct attribute_group **bus_groups;
  const struct attribute_group **dev_groups;
  const struct attribute_group **drv_groups;
  int (*match)(struct device *dev, struct device_driver *drv);  // >0 match, 0 none, <0 error
  int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
  int (*probe)(struct device *dev);
  int (*remove)(struct device *dev);
  void (*shutdown)(struct device *dev);
  int (*online)(struct device *dev);
  int (*offline)(struct device *dev);
  int (*suspend)(struct device *dev, int state);
  int (*resume)(struct device *dev);
  const struct dev_pm_ops *pm;
  struct subsys_private *p;
};

// How a driver's probes may run.
enum probe_type {
  PROBE_DEFAULT_STRATEGY = 0,
  PROBE_PREFER_ASYNCHRONOUS = 1,
  PROBE_FORCE_SYNCHRONOUS = 2,
};

struct device_driver {
  const char *name;
  struct bus_type *bus;
  struct module *owner;
  const char *mod_name;
  bool suppress_bind_attrs;  // no "bind" and "unbind" files
  enum probe_type probe_type;
  int (*probe)(struct device *dev);
  int (*remove)(struct device *dev);
  void (*shutdown)(struct device *dev);
  int (*suspend)(struct device *dev, int state);
  int (*resume)(struct device *dev);
  const struct attribute_group **groups;
  const struct dev_pm_ops *pm;
  struct driver_private *p;
};

// Power-management state of a device, until the sleep and runtime code arrives: the runtime
// usage count and the place in the power-management list.
struct dev_pm_info {
  atomic_t usage_count;
  struct list_head entry;
};

// A power domain's hooks around probing and unbinding.
struct dev_pm_domain {
  int (*activate)(struct device *dev);
  void (*sync)(struct device *dev);
  void (*dismiss)(struct device *dev);
  void (*detach)(struct device *dev, bool power_off);
};

// A firmware node; a `secondary` of ERR_PTR(-ENODEV) marks the node itself as a secondary.
struct fwnode_handle {
  struct fwnode_handle *secondary;
};

// A device. The record is embedded in its bus's or class's record: after device_initialize it
// is freed only through put_device and the release callback.
struct device {
  struct device *parent;
  struct device_private *p;
  struct kobject kobj;
  const char *init_name;  // the name until device_add
  const struct device_type *type;
  struct mutex mutex;  // held around probe, remove, shutdown, online and offline
  struct bus_type *bus;
  struct device_driver *driver;
  void *platform_data;
  void *driver_data;
  struct dev_pm_info power;
  struct dev_pm_domain *pm_domain;
  u64 *dma_mask;
  u64 coherent_dma_mask;
  void *dma_parms;
  struct list_head dma_pools;   // its DMA pools, newest first (guarded by the pools' own mutex)
  void *dma_mem;
  struct fwnode_handle *fwnode;
  dev_t devt;  // major in the upper 12 bits, minor in the lower 20; 0 without a node
  u32 id;
  spinlock_t devres_lock;  // guards devres_head and the link state of its records
  struct list_head devres_head; // managed resources, released when the driver detaches
  struct klist_node knode_class;
  struct class_ *class_;
  const struct attribute_group **groups;
  void (*release)(struct device *dev);
  unsigned int offline_disabled : 1;
  unsigned int offline : 1;
};

#define DEVT_MINORBITS 20
static_assert(DEVT_MINORBITS == 20);
static inline unsigned int devt_major(dev_t devt) { return (unsigned int)(devt >> DEVT_MINORBITS); }
static inline unsigned int devt_minor(dev_t devt) { return (unsigned int)(devt & ((1u << DEVT_MINORBITS) - 1)); }

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }
static inline const char *dev_name(const struct device *dev) {
  // Before device_add the name may still sit in init_name.
  return dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
}
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }
static inline int device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }

// ---- Registration ----

// Sets up the record (kobject, lists, locks, power state): from here on put_device frees it.
void device_initialize(struct device *dev);
int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
// Names the device, puts it in sysfs and on its bus and class, announces it and probes it:
// 0 or a negative errno (the caller still drops its reference with put_device).
int device_add(struct device *dev);
int device_register(struct device *dev);
// Undoes device_add; the caller's reference stays.
void device_del(struct device *dev);
// device_del then put_device.
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
int device_private_init(struct device *dev);

// ---- Attribute files ----

// Files of a device's sysfs directory.
struct device_attribute {
  struct attribute attr;
  ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
  ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};
// A device attribute over a variable, for the typed helpers below.
struct dev_ext_attribute {
  struct device_attribute attr;
  void *var;
};
// 0 or a negative errno; null device: nothing and 0.
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
// Removal from inside the file's own store.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);

// ---- Children, roots, names and moves ----

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
// The first child `match` accepts, referenced, or null.
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));

// A device directly under /sys/devices (with a "module" link for an owner), or an ERR_PTR.
struct device *__root_device_register(const char *name, struct module *owner);
static inline struct device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
void root_device_unregister(struct device *root);

int device_rename(struct device *dev, const char *new_name);
// Orders of the power-management list after a move.
enum dpm_order {
  DPM_ORDER_NONE = 0,
  DPM_ORDER_DEV_AFTER_PARENT = 1,
  DPM_ORDER_PARENT_BEFORE_DEV = 2,
  DPM_ORDER_DEV_LAST = 3,
};
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);
// Moves the device to the end of the global device list (shutdown goes from that end).
void devices_kset_move_last(struct device *dev);
// The directory /sys/devices/virtual, made on first use.
struct kobject *virtual_device_parent(struct device *dev);
// The node name: from the type or class, else the name with '!' as '/'; `*tmp` is freed by the
// caller. Null when a copy cannot be made.
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);

// ---- Online, offline, hotplug lock, shutdown ----

// 0 (no bus support or done), 1 (already so) or a negative errno.
int device_online(struct device *dev);
int device_offline(struct device *dev);
void lock_device_hotplug();
void unlock_device_hotplug();
// For sysfs writers: 0 with the lock held, or the restart code after a short sleep.
int lock_device_hotplug_sysfs();
#define ERESTARTSYS_HOTPLUG 513
static_assert(ERESTARTSYS_HOTPLUG == 513);
// Shuts every device down, newest first (reboot, halt, power-off).
void device_shutdown();

// ---- Messages ----

// The bound driver's name, else the bus's, else the class's, else "".
const char *dev_driver_string(const struct device *dev);
__printf(3, 4) void dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
__printf(2, 3) void dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const struct device *dev, const char *fmt, ...);
#define dev_info(dev, ...) _dev_info(dev, __VA_ARGS__)
// The log record's dictionary of a device, "SUBSYSTEM=…\0DEVICE=…" in `hdr`: its length, 0 for
// none (no bus or class, or it does not fit: then the warning is printed).
size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen);
// The interface index of the network interface that embeds `dev` (a device of class "net").
unsigned int net_device_ifindex(const struct device *dev);

// ---- Buses ----

// Bus notifier events (the chain's value; the data is the device).
enum {
  BUS_NOTIFY_ADD_DEVICE = 1,
  BUS_NOTIFY_DEL_DEVICE = 2,
  BUS_NOTIFY_REMOVED_DEVICE = 3,
  BUS_NOTIFY_BIND_DRIVER = 4,
  BUS_NOTIFY_BOUND_DRIVER = 5,
  BUS_NOTIFY_UNBIND_DRIVER = 6,
  BUS_NOTIFY_UNBOUND_DRIVER = 7,
  BUS_NOTIFY_DRIVER_NOT_BOUND = 8,
};
static_assert(BUS_NOTIFY_ADD_DEVICE == 1 && BUS_NOTIFY_DEL_DEVICE == 2 && BUS_NOTIFY_REMOVED_DEVICE == 3 &&
              BUS_NOTIFY_BIND_DRIVER == 4 && BUS_NOTIFY_BOUND_DRIVER == 5 && BUS_NOTIFY_UNBIND_DRIVER == 6 &&
              BUS_NOTIFY_UNBOUND_DRIVER == 7 && BUS_NOTIFY_DRIVER_NOT_BOUND == 8);

struct bus_attribute {
  struct attribute attr;
  ssize_t (*show)(struct bus_type *bus, char *buf);
  ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};
struct driver_attribute {
  struct attribute attr;
  ssize_t (*show)(struct device_driver *driver, char *buf);
  ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};
// A subsystem's observer of its devices.
struct subsys_interface {
  const char *name;
  struct bus_type *subsys;
  struct list_head node;
  int (*add_dev)(struct device *dev, struct subsys_interface *sif);
  void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};
// A walk over a subsystem's devices of one type (null: all).
struct subsys_dev_iter {
  struct klist_iter ki;
  const struct device_type *type;
};

int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
// A bus with a root device under /sys/devices/system or /sys/devices/virtual.
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint);
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *drv, void *data));
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
int bus_rescan_devices(struct bus_type *bus);
int device_reprobe(struct device *dev);
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);

// ---- Drivers and binding ----

int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data));
int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);

// Probe results beside 0: defer (try again later), and the two "not mine" answers.
#define EPROBE_DEFER 517
static_assert(EPROBE_DEFER == 517);

// 1 when bound, 0 when the probe failed or declined, -ENODEV (not registered), -EPROBE_DEFER
// (all probes deferred). The caller holds the device lock (and its parent's).
int driver_probe_device(struct device_driver *drv, struct device *dev);
// Searches a driver for the device: 1 bound, 0 none, or a negative errno.
int device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
// Tries the driver on every device of its bus: 0 or a match error.
int driver_attach(struct device_driver *drv);
// Binds the driver already set in dev->driver, without probing.
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
void driver_detach(struct device_driver *drv);
bool device_is_bound(struct device *dev);
// Blocks every probe (they are deferred) until unblocked; used around system sleep.
void device_block_probing();
void device_unblock_probing();
void driver_deferred_probe_del(struct device *dev);

// Managed resources: records with a release routine, attached to a device and released (newest
// first) when its driver detaches. The payload pointer is the record's handle.
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);
// A record with `size` bytes of zeroed payload (the returned pointer), not yet on a device; NULL
// when memory is short or the size cannot be allocated at all.
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
static inline void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
  return devres_alloc_node(release, size, gfp, -1);
}
// Frees a record that is on no device; NULL is ignored.
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
// The newest record with this release routine that `match` accepts (any when `match` is NULL).
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// The payload of a like record already on the device (the new one is freed), else adds the new one.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
// Takes the newest matching record off the device and hands it to the caller; NULL when none.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Detaches the matching record and frees it, running its release first (devres_release) or not
// (devres_destroy): 0, or -ENOENT when none matched.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Calls fn(dev, payload, data) for every matching record, newest first, under the device's
// resource lock (fn must not sleep).
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *dev, void *res, void *data), void *data);
// Releases every resource of the device, newest first: their number, or -ENODEV when the
// device's resource list was never set up.
int devres_release_all(struct device *dev);
// Groups: bracket the resources acquired between open and close. `id` NULL names the group by its
// own address (open) or the newest open group (the others).
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
// Dissolves the group; its resources stay with the device (or the enclosing group).
void devres_remove_group(struct device *dev, void *id);
// Releases the group's resources (to its close marker, or to the end while it is open): their number.
int devres_release_group(struct device *dev, void *id);

// Managed memory: freed with the device's other resources.
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp) {
  return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
void devm_kfree(struct device *dev, void *p);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
__attribute__((format(printf, 3, 0))) char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt,
                                                            va_list ap);
__attribute__((format(printf, 3, 4))) char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
// 2^order pages released with the device: their address, or 0.
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
// action(data) runs when the device's resources are released: 0 or -ENOMEM.
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
// Forgets the action without running it.
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);

// Managed mappings (uncached, as every device mapping here): the address, or NULL.
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void __iomem *addr);
// Claims and maps a memory resource: the address, or ERR_PTR -EINVAL (not memory), -EBUSY (taken)
// or -ENOMEM (not mapped).
struct resource;
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);

// A device class (the trailing underscore keeps clear of the C++ keyword): a name and the
// callback that chooses its nodes' names and modes.
struct class_attribute;
struct class_ {
  const char *name;
  struct module *owner;
  struct class_attribute *class_attrs;  // ended by an entry without a name
  const struct attribute_group **dev_groups;
  struct kobject *dev_kobj;  // directory of the device-number links (/sys/dev/char by default)
  int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
  char *(*devnode)(struct device *dev, umode_t *mode);
  void (*class_release)(struct class_ *cls);
  void (*dev_release)(struct device *dev);
  int (*suspend)(struct device *dev, int state);
  int (*resume)(struct device *dev);
  const struct kobj_ns_type_operations *ns_type;
  const void *(*namespace_)(struct device *dev);
  const struct dev_pm_ops *pm;
  struct subsys_private *p;
};

// The disk class, which the deprecated layout ("sysfs.deprecated=1") puts at /sys/block.
extern struct class_ block_class;

// Registers the class at /sys/class/<name> (its class_attrs files too): 0 or a negative errno.
int __class_register(struct class_ *cls);
static inline int class_register(struct class_ *cls) { return __class_register(cls); }
void class_unregister(struct class_ *cls);
// A class that frees itself at release, or an ERR_PTR.
struct class_ *__class_create(struct module *owner, const char *name);
static inline struct class_ *class_create(struct module *owner, const char *name) { return __class_create(owner, name); }
// Unregisters a class from class_create; NULL and ERR_PTRs are ignored.
void class_destroy(struct class_ *cls);

// Files of a class's directory.
struct class_attribute {
  struct attribute attr;
  ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
  ssize_t (*store)(struct class_ *cls, struct class_attribute *attr, const char *buf, size_t count);
};
// A read-only class file showing a fixed string.
struct class_attribute_string {
  struct class_attribute attr;
  const char *str;
};
ssize_t show_class_attr_string(struct class_ *cls, struct class_attribute *attr, char *buf);
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns);
static inline int class_create_file(struct class_ *cls, const struct class_attribute *attr) {
  return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(struct class_ *cls, const struct class_attribute *attr) {
  class_remove_file_ns(cls, attr, nullptr);
}

// A walk over a class's devices, of one type (NULL: all).
struct class_dev_iter {
  struct klist_iter ki;
  const struct device_type *type;
};
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
// Calls fn for each device until one answers nonzero (that answer), else 0; -EINVAL for a class
// that is not registered.
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
                          int (*fn)(struct device *dev, void *data));
// The first device `match` accepts, with a reference; NULL when none.
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data));

// A listener told of every device of a class, present and future.
struct class_interface {
  struct list_head node;
  struct class_ *class_;
  int (*add_dev)(struct device *dev, struct class_interface *intf);
  void (*remove_dev)(struct device *dev, struct class_interface *intf);
};
int class_interface_register(struct class_interface *class_intf);
void class_interface_unregister(struct class_interface *class_intf);

// A directory under /sys/class holding only links to devices of other classes.
struct class_compat;
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...);
void device_destroy(struct class_ *cls, dev_t devt);
// As device_create_with_groups, without groups and with the name's arguments as a list.
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args);

// ---- Device probing and devtmpfs, as the root mount needs them ----

// 0 when no device probe is running, else -EBUSY.
int driver_probe_done();
// Waits until every device probe started so far has finished.
void wait_for_device_probe();
// Mounts devtmpfs on `mntdir` (relative to the caller's directory) when "devtmpfs.mount=" asks
// for it: 0 or a negative errno.
int devtmpfs_mount(const char *mntdir);
// Starts the "kdevtmpfs" thread with its instance (driver-model start-up): 0 or a negative errno.
int devtmpfs_init();
