/*
 * Records sysfs group, file and uevent calls in sysfs_calls as (call, kobject name, detail)
 * entries, so tests can check what was created, removed or announced. It also provides a minimal
 * kobject model: a kset keeps a list that a kobject joins when added with its kset already set,
 * lookup by name takes a reference, and get and put only adjust a counter. Parents are ignored,
 * and the group, file and init-and-add calls return 0.
 */
#include "sysfs_support.h"

#include <vorex/kobject.h>
#include <vorex/sysfs.h>

// Shared across tests and never cleared in this file; callers clear it.
std::vector<sysfs_call> sysfs_calls;

// Test kobjects may have no name.
static std::string name_of(const struct kobject *kobj) { return kobj->name ? kobj->name : ""; }

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp) {
  sysfs_calls.push_back({"create_group", name_of(kobj), grp->name ? grp->name : ""});
  return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp) {
  sysfs_calls.push_back({"remove_group", name_of(kobj), grp->name ? grp->name : ""});
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *) {
  sysfs_calls.push_back({"create_file", name_of(kobj), attr->name});
  return 0;
}

// Kobjects natively: a kset is a list of its members, a member is named and joins its kset when
// added, references are counted, and uevents are recorded like the sysfs calls.
#include <vorex/slab.h>
#include <vorex/string.h>
#include <cstdarg>
#include <cstdio>

// The kset's own kobject gets only a name: no count is set, no parent is used, and nothing is
// recorded in sysfs_calls.
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops, struct kobject *) {
  auto *k = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
  if (!k) return nullptr;
  INIT_LIST_HEAD(&k->list);
  k->kobj.name = kstrdup(name, GFP_KERNEL);
  k->uevent_ops = uevent_ops;
  return k;
}

// Returns the first member whose name matches, with its count raised, so the caller owes a
// kobject_put. Members without a name are skipped.
struct kobject *kset_find_obj(struct kset *kset, const char *name) {
  struct kobject *k;
  list_for_each_entry(k, &kset->list, entry) {
    if (k->name && !strcmp(k->name, name)) return kobject_get(k);
  }
  return nullptr;
}

// Sets the count to 1 and formats the name into 64 bytes, so longer names are cut short. It links
// the kobject at the tail of its kset only if kset was set before the call.
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *, const char *fmt, ...) {
  kobj->ktype = ktype;
  atomic_set(&kobj->refcount, 1);
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  kobj->name = kstrdup(name, GFP_KERNEL);
  if (kobj->kset) list_add_tail(&kobj->entry, &kobj->kset->list);
  return 0;
}

struct kobject *kobject_get(struct kobject *kobj) {
  if (kobj) atomic_inc(&kobj->refcount);
  return kobj;
}

// Only lowers the count; nothing is released at zero.
void kobject_put(struct kobject *kobj) {
  if (kobj) atomic_dec(&kobj->refcount);
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action) {
  sysfs_calls.push_back({"uevent", name_of(kobj), action == KOBJ_ADD ? "add" : "other"});
  return 0;
}

// Every action name is rejected with -EINVAL.
int kobject_action_type(const char *, size_t, enum kobject_action *) { return -EINVAL; }

#include <vorex/completion.h>
// Counts completions without waking anything.
void complete(struct completion *x) { x->done++; }
