// Kobjects: named, counted objects that appear as directories in sysfs. The record holds only
// the fields used so far.
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>

struct kobject;

// What a kind of kobject does when its last reference goes.
struct kobj_type {
  void (*release)(struct kobject *kobj);
};

struct kobject {
  const char *name;
  struct kobject *parent;
  const struct kobj_type *ktype;
  atomic_t refcount;
  unsigned int state_initialized : 1;
};

// Sets up `kobj` with one reference and `ktype`, whose release runs at the last kobject_put.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
// A reference more; null gives null.
struct kobject *kobject_get(struct kobject *kobj);
// Drops a reference (null does nothing); the last one frees the name and calls the release.
void kobject_put(struct kobject *kobj);
// Names the object from a format (the old name is freed): 0 or -ENOMEM.
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

// A new kobject named `name` under `parent` (null: the top of sysfs), added; null on failure.
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);

// The top-level directories: /sys/fs.
extern struct kobject *fs_kobj;
