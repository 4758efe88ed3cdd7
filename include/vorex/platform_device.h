// Platform devices: SoC blocks described by name, id, fixed resources and platform data, which
// drivers of the same name bind to.
#pragma once

#include <vorex/device.h>
#include <vorex/ioport.h>
#include <vorex/types.h>

struct platform_device {
  const char *name;
  int id;
  struct device dev;
  u32 num_resources;
  struct resource *resource;
};

// A new device with one reference, or NULL.
struct platform_device *platform_device_alloc(const char *name, int id);
// Copy the resources (or the platform data) into the device: 0 or -ENOMEM.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
                                  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
// Puts the device on the platform bus: 0 or a negative errno.
int platform_device_add(struct platform_device *pdev);
// Drops a reference; an unadded device is freed.
void platform_device_put(struct platform_device *pdev);
// Adds a statically defined device.
int platform_device_register(struct platform_device *pdev);

// A driver for platform devices of one name.
struct platform_driver {
  const char *name;
  int (*probe)(struct platform_device *pdev);
  int (*remove)(struct platform_device *pdev);
  int (*suspend)(struct platform_device *pdev, int state);
  int (*resume)(struct platform_device *pdev);
};
// Binds the driver to every device of its name (now and later): 0 or a negative errno.
int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);
void platform_device_unregister(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
