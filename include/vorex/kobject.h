// Kobjects: named, counted objects that appear as directories in sysfs. The record holds only
// the fields used so far.
#pragma once

struct kobject {
  const char *name;
  struct kobject *parent;
};

// A new kobject named `name` under `parent` (null: the top of sysfs), added; null on failure.
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);

// The top-level directories: /sys/fs.
extern struct kobject *fs_kobj;
