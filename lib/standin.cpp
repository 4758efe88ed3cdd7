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

VX_STANDIN(lib) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list ap) {
  char *name = kvasprintf(GFP_KERNEL, fmt, ap);
  if (!name) return -12;  // ENOMEM
  kfree(kobj->name);
  kobj->name = name;
  return 0;
}
VX_STANDIN(lib) int kobject_set_name(struct kobject *kobj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int err = kobject_set_name_vargs(kobj, fmt, ap);
  va_end(ap);
  return err;
}
// Registration, paths and uevents: nothing is shown or sent yet.
VX_STANDIN(lib) int kobject_add(struct kobject *, struct kobject *, const char *, ...) { return 0; }
VX_STANDIN(lib) int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *,
                                         const char *, ...) {
  kobject_init(kobj, ktype);
  return 0;
}
VX_STANDIN(lib) void kobject_del(struct kobject *) {}
VX_STANDIN(lib) char *kobject_get_path(struct kobject *, gfp_t) { return nullptr; }
VX_STANDIN(lib) void kset_init(struct kset *k) {
  kobject_init(&k->kobj, k->kobj.ktype);
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->list_lock);
}
VX_STANDIN(lib) int kset_register(struct kset *k) {
  kset_init(k);
  return 0;
}
VX_STANDIN(lib) void kset_unregister(struct kset *k) {
  if (k) kobject_put(&k->kobj);
}
VX_STANDIN(lib) struct kset *kset_create_and_add(const char *, const struct kset_uevent_ops *, struct kobject *) {
  return nullptr;
}
VX_STANDIN(lib) struct kobject *kset_find_obj(struct kset *, const char *) { return nullptr; }
VX_STANDIN(lib) int kobject_uevent_env(struct kobject *, enum kobject_action, char *[]) { return 0; }
VX_STANDIN(lib) int kobject_uevent(struct kobject *, enum kobject_action) { return 0; }
VX_STANDIN(lib) int add_uevent_var(struct kobj_uevent_env *, const char *, ...) { return 0; }
VX_STANDIN(lib) int kobject_action_type(const char *, size_t, enum kobject_action *) { return -22; }  // EINVAL

// The user-space uevent helper ("hotplug"): none until the uevent code arrives.
VX_STANDIN(lib) char uevent_helper[256] = "";

