// The directories of /sys/module: one kobject per module, built-in or loaded.
#pragma once

#include <vorex/kobject.h>

struct completion;
struct module;
struct module_param_attrs;

struct module_kobject {
  struct kobject kobj;
  struct module *mod;  // NULL for built-in code
  struct kobject *drivers_dir;
  struct module_param_attrs *mp;
  struct completion *kobj_completion;
};

// /sys/module, whose members are module_kobjects.
extern struct kset *module_kset;
