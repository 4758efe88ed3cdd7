// Platform devices: SoC blocks described by name, id, fixed resources and platform data, which
// drivers of the same name (or of an id-table entry) bind to on the platform bus.
#pragma once

#include <vorex/device.h>
#include <vorex/ioport.h>
#include <vorex/types.h>

// Instance numbers: none (the plain name) and "allocate one when added".
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)
static_assert(PLATFORM_DEVID_NONE == -1 && PLATFORM_DEVID_AUTO == -2);

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"

// An entry of a driver's id table; a table ends with an entry whose name is empty.
struct platform_device_id {
  char name[PLATFORM_NAME_SIZE];
  unsigned long driver_data;
};
static_assert(sizeof(((struct platform_device_id *)nullptr)->name) == 20);

struct mfd_cell;
struct pdev_archdata {};

struct platform_device {
  const char *name;
  int id;
  bool id_auto;  // the id came from the automatic allocator and goes back at delete
  struct device dev;
  u32 num_resources;
  struct resource *resource;
  const struct platform_device_id *id_entry;  // the id-table entry that matched
  char *driver_override;                      // only the driver of this name may bind
  struct mfd_cell *mfd_cell;
  struct pdev_archdata archdata;
};

static inline struct platform_device *to_platform_device(struct device *dev) {
  return container_of(dev, struct platform_device, dev);
}
static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

// The root of the platform devices (/sys/devices/platform) and the bus.
extern struct device platform_bus;
extern struct bus_type platform_bus_type;

// A new device with one reference and the name copied into it, or NULL.
struct platform_device *platform_device_alloc(const char *name, int id);
// Copy the resources (or the platform data) into the device, replacing earlier ones; NULL
// clears: 0 or -ENOMEM.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
struct property_entry;
int platform_device_add_properties(struct platform_device *pdev, const struct property_entry *properties);
// Names the device, claims its resources and registers it: 0 or a negative errno.
int platform_device_add(struct platform_device *pdev);
// Sets up and adds a statically defined device.
int platform_device_register(struct platform_device *pdev);
// Undoes platform_device_add (the device keeps its name until it is released).
void platform_device_del(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
// Drops a reference; the last one frees the device with its copies.
void platform_device_put(struct platform_device *pdev);
// Registers the devices in order; when one fails the ones before it are unregistered, last
// first: 0 or its error.
int platform_add_devices(struct platform_device **devs, int num);

// What platform_device_register_full builds.
struct platform_device_info {
  struct device *parent;
  struct fwnode_handle *fwnode;
  const char *name;
  int id;
  const struct resource *res;
  unsigned int num_res;
  const void *data;
  size_t size_data;
  u64 dma_mask;
  const struct property_entry *properties;
};
// The registered device, or an ERR_PTR.
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
static inline struct platform_device *platform_device_register_simple(const char *name, int id,
                                                                       const struct resource *res,
                                                                       unsigned int num) {
  struct platform_device_info info = {nullptr, nullptr, name, id, res, num, nullptr, 0, 0, nullptr};
  return platform_device_register_full(&info);
}
static inline struct platform_device *platform_device_register_data(struct device *parent, const char *name, int id,
                                                                     const void *data, size_t size) {
  struct platform_device_info info = {parent, nullptr, name, id, nullptr, 0, data, size, 0, nullptr};
  return platform_device_register_full(&info);
}

// The index-th resource of a type (IORESOURCE_MEM, _IO, _IRQ), or NULL.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
// The index-th interrupt (its trigger type recorded on the line): the number, or -ENXIO.
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
// How many interrupts the device has, or -EPROBE_DEFER.
int platform_irq_count(struct platform_device *dev);

// A driver for platform devices.
struct platform_driver {
  int (*probe)(struct platform_device *pdev);
  int (*remove)(struct platform_device *pdev);
  void (*shutdown)(struct platform_device *pdev);
  int (*suspend)(struct platform_device *pdev, int state);
  int (*resume)(struct platform_device *pdev);
  struct device_driver driver;
  const struct platform_device_id *id_table;
  bool prevent_deferred_probe;  // a deferral becomes -ENXIO (one-shot drivers)
};

static inline struct platform_driver *to_platform_driver(struct device_driver *drv) {
  return container_of(drv, struct platform_driver, driver);
}

// Binds the driver to every matching device, now and later: 0 or a negative errno. The short
// forms are for built-in drivers, which have no module.
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
void platform_driver_unregister(struct platform_driver *drv);
// Registers the drivers in order, all or none: 0 or the first error.
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner);
#define platform_register_drivers(drivers, count) __platform_register_drivers(drivers, count, nullptr)
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
// Binds the driver to the devices present now and refuses every later one: 0, or -ENODEV when
// none bound (the driver is then not left registered).
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *), struct module *module);
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)
// A device named after the driver, with the resources and data, bound one-shot: the device or
// an ERR_PTR.
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
                                                 int (*probe)(struct platform_device *), struct resource *res,
                                                 unsigned int n_res, const void *data, size_t size,
                                                 struct module *module);
#define platform_create_bundle(driver, probe, res, n_res, data, size) \
  __platform_create_bundle(driver, probe, res, n_res, data, size, nullptr)

// The narrowest DMA mask that reaches every page of memory.
u64 dma_get_required_mask(struct device *dev);
