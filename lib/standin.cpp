// Kobjects arrive with the device model (sysfs directories, ksets, uevents). Until then a kobject
// is its name, its parent, its reference count and the release of its type.
#include <vorex/kasprintf.h>
#include <vorex/kobject.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <stdarg.h>

VX_STANDIN(lib) void kobject_init(struct kobject *kobj, const struct kobj_type *ktype) {
  kobj->ktype = ktype;
  atomic_set(&kobj->refcount, 1);
  kobj->state_initialized = 1;
}

VX_STANDIN(lib) struct kobject *kobject_get(struct kobject *kobj) {
  if (kobj) atomic_inc(&kobj->refcount);
  return kobj;
}

VX_STANDIN(lib) void kobject_put(struct kobject *kobj) {
  if (!kobj || !atomic_dec_and_test(&kobj->refcount)) return;
  // The release may free the record: take the name first.
  const char *name = kobj->name;
  kobj->name = nullptr;
  if (kobj->ktype && kobj->ktype->release) kobj->ktype->release(kobj);
  kfree(name);
}

VX_STANDIN(lib) int kobject_set_name(struct kobject *kobj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *name = kvasprintf(GFP_KERNEL, fmt, ap);
  va_end(ap);
  if (!name) return -12;  // ENOMEM
  kfree(kobj->name);
  kobj->name = name;
  return 0;
}

// The user-space uevent helper ("hotplug"): none until the uevent code arrives.
VX_STANDIN(lib) char uevent_helper[256] = "";

