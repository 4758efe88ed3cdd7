// The driver core.
#pragma once

#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/types.h>

void driver_init();

// The fields of a device used so far: its platform data and DMA masks, its name, the DMA pools
// made for it and its managed resources.
struct device {
  void *platform_data;
  u64 *dma_mask;
  u64 coherent_dma_mask;
  const char *init_name;
  struct list_head dma_pools;   // its DMA pools, newest first (guarded by the pools' own mutex)
  struct list_head devres_head; // managed resources, released when the driver detaches
};

static inline const char *dev_name(const struct device *dev) { return dev->init_name ? dev->init_name : ""; }

// An error-level log line prefixed with the device's name.
__attribute__((format(printf, 2, 3))) void dev_err(const struct device *dev, const char *fmt, ...);

// Files of a device's sysfs directory.
struct attribute {
  const char *name;
  umode_t mode;
};
struct device_attribute {
  struct attribute attr;
  ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
  ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};
// 0 or a negative errno.
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);

// Managed resources: records with a release routine, attached to a device and released (newest
// first) when its driver detaches.
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);
// A record with `size` bytes of zeroed payload (the returned pointer), or NULL.
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
// Detaches the record with this release routine that `match` accepts and frees it, running
// its release first (devres_release) or not (devres_destroy): 0, or -ENOENT when none matched.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
