// Kobjects: named, counted objects that appear as directories in sysfs. The record holds what
// sysfs reads: the name, the parent, the directory node and the type's callbacks.
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>

struct attribute;
struct kernfs_node;
struct kobject;
struct sock;
struct sysfs_ops;

// Namespace types of tagged sysfs directories (the network one tags /sys/class/net).
enum kobj_ns_type {
  KOBJ_NS_TYPE_NONE = 0,
  KOBJ_NS_TYPE_NET = 1,
  KOBJ_NS_TYPES = 2,
};
static_assert(KOBJ_NS_TYPE_NET == 1);
struct kobj_ns_type_operations {
  enum kobj_ns_type type;
  bool (*current_may_mount)();
  void *(*grab_current_ns)();
  const void *(*netlink_ns)(struct sock *sk);
  const void *(*initial_ns)();
  void (*drop_ns)(void *ns);
};

// May the current task mount a view tagged with its namespace of `type`; its tag (referenced,
// null for none) and the drop of such a reference.
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

// What a kind of kobject does when its last reference goes, how its attributes read and write,
// and the namespaces of its children and of itself.
struct kobj_type {
  void (*release)(struct kobject *kobj);
  const struct sysfs_ops *sysfs_ops;
  struct attribute **default_attrs;
  const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
  const void *(*ns)(struct kobject *kobj);
};

struct kobject {
  const char *name;
  struct kobject *parent;
  const struct kobj_type *ktype;
  struct kernfs_node *sd;  // the sysfs directory, null while not in sysfs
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
