// Device-number maps: ranges of device numbers, each with a probe that finds the kobject
// serving a number. The character devices keep one (cdev_map).
#pragma once

#include <vorex/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

// Finds the object for `dev` (index: its offset in the range); null when it has none.
typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

// A new map whose numbers without a range go to `base_probe`; `lock` serialises the map. Null
// when out of memory.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
// Adds [dev, dev + range) served by `probe`; `lock` (may be null) takes the references a found
// object needs and answers < 0 to refuse. 0 or -ENOMEM.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module, kobj_probe_t *probe,
             int (*lock)(dev_t dev, void *data), void *data);
// Removes the range added with exactly (dev, range).
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
// The object of the narrowest range covering `dev`, with the reference its lock callback took,
// or null; an uncovered number goes to the base probe first (which may load a driver).
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
