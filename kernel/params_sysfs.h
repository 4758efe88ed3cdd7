// The sysfs view of parameters: one file per parameter under
// /sys/module/<module>/parameters, built one attribute at a time.
#pragma once

#include <vorex/kobject.h>
#include <vorex/module_kobject.h>
#include <vorex/moduleparam.h>
#include <vorex/sysfs.h>
#include <vorex/types.h>

struct completion;


struct module_attribute {
  struct attribute attr;
  ssize_t (*show)(struct module_attribute *, struct module_kobject *, char *);
  ssize_t (*store)(struct module_attribute *, struct module_kobject *, const char *, size_t);
  void (*setup)(struct module *, const char *);
  int (*test)(struct module *);
  void (*free)(struct module *);
};

struct param_attribute {
  struct module_attribute mattr;
  const struct kernel_param *param;
};

struct module_param_attrs {
  unsigned int num;
  struct attribute_group grp;
  struct param_attribute attrs[];
};

struct module_version_attribute {
  struct module_attribute mattr;
  const char *module_name;
  const char *version;
};

// Appends one parameter file (named `name`) to mk's "parameters" group: 0 or -ENOMEM, after
// which the caller frees the partly built group.
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name);
void free_module_param_attrs(struct module_kobject *mk);

// Builds the parameter files of the records with a non-zero perm and creates the group under
// mk: 0 or a negative errno (nothing is left behind on failure).
int module_kobject_param_setup(struct module_kobject *mk, const struct kernel_param *kparam,
                               unsigned int num);

// Reads and writes of a parameter file.
ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk,
                         const char *buf, size_t len);
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);

// The 16 version records of code built into the image.
extern const struct module_version_attribute *const builtin_modversions[16];

// Creates /sys/module with the directories of the kernel's own parameters and versions.
int param_sysfs_init();
extern bool module_sysfs_initialized;
extern const struct kobj_type module_ktype;
// The "uevent" file of every module directory.
extern struct module_attribute module_uevent;
