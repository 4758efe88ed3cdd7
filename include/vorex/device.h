// The driver core.
#pragma once

#include <stdarg.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/sysfs.h>
#include <vorex/types.h>

#ifndef __iomem
#define __iomem
#endif

void driver_init();

struct class_;
struct device;
struct module;

// A device. The platform code fills its platform data and DMA masks; class devices carry a
// device number, a class, driver data and a release callback.
struct device {
  struct device *parent;
  const char *init_name;
  void *platform_data;
  void *driver_data;
  u64 *dma_mask;
  u64 coherent_dma_mask;
  struct list_head dma_pools;   // its DMA pools, newest first (guarded by the pools' own mutex)
  spinlock_t devres_lock;        // guards devres_head and the link state of its records
  struct list_head devres_head; // managed resources, released when the driver detaches
  dev_t devt;
  struct class_ *class_;
  const struct attribute_group **groups;
  void (*release)(struct device *dev);
};


// An error-level log line prefixed with the device's name.
__attribute__((format(printf, 2, 3))) void dev_err(const struct device *dev, const char *fmt, ...);

// Files of a device's sysfs directory.
struct device_attribute {
  struct attribute attr;
  ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
  ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};
// 0 or a negative errno.
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
// The device's file of that name, or NULL (the stand-in driver core keeps a record of them).
const struct device_attribute *standin_device_file(struct device *dev, const char *name);

// A bus of devices; a virtual subsystem gets a root device for its own files.
struct bus_type {
  const char *name;
  const char *dev_name;
  struct device *dev_root;
};
// Registers a virtual subsystem and its root device: 0 or a negative errno.
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);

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
struct class_ {
  const char *name;
  struct module *owner;
  char *(*devnode)(struct device *dev, umode_t *mode);
};

struct class_ *__class_create(struct module *owner, const char *name);
static inline struct class_ *class_create(struct module *owner, const char *name) { return __class_create(owner, name); }
void class_destroy(struct class_ *cls);
struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...);
void device_destroy(struct class_ *cls, dev_t devt);
// As device_create_with_groups, without groups and with the name's arguments as a list.
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args);
// Removes the device and drops the reference its creation gave.
void device_unregister(struct device *dev);
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data));
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
const char *dev_name(const struct device *dev);
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }

// ---- Device probing and devtmpfs, as the root mount needs them ----

// 0 when no device probe is running, else -EBUSY.
int driver_probe_done();
// Waits until every device probe started so far has finished.
void wait_for_device_probe();
// Mounts devtmpfs on `mntdir` (relative to the caller's directory) when "devtmpfs.mount=" asks
// for it: 0 or a negative errno.
int devtmpfs_mount(const char *mntdir);
