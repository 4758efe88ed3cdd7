// The driver core.
#pragma once

#include <vorex/types.h>

void driver_init();

struct class_;
struct attribute_group;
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
  dev_t devt;
  struct class_ *class_;
  const struct attribute_group **groups;
  void (*release)(struct device *dev);
};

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
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data));
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
const char *dev_name(const struct device *dev);
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
