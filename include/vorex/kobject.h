// Kobjects: named, counted objects that appear as directories in sysfs. A kobject gives its
// container a name, a parent, a directory with default attributes, membership in a kset, uevents
// and the release that frees the container at the last reference. A kset is a kobject that also
// keeps a list of members and the uevent callbacks for them.
#pragma once

#include <stdarg.h>
#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/sysfs.h>
#include <vorex/types.h>

struct attribute;
struct kernfs_node;
struct kobject;
struct kset;
struct sock;
struct sysfs_ops;

// Namespace types of tagged sysfs directories (the network one tags /sys/class/net).
enum kobj_ns_type {
  KOBJ_NS_TYPE_NONE = 0,
  KOBJ_NS_TYPE_NET = 1,
  KOBJ_NS_TYPES = 2,
};
static_assert(KOBJ_NS_TYPE_NET == 1 && KOBJ_NS_TYPES == 2);
struct kobj_ns_type_operations {
  enum kobj_ns_type type;
  bool (*current_may_mount)();
  void *(*grab_current_ns)();
  const void *(*netlink_ns)(struct sock *sk);
  const void *(*initial_ns)();
  void (*drop_ns)(void *ns);
};

// Registers the table of its type (only the network type exists): 0, -EINVAL or -EBUSY.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
bool kobj_ns_type_registered(enum kobj_ns_type type);
// The namespace table of a kobject's children, and of the kobject itself (its parent's answer).
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent);
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj);
// May the current task mount a view tagged with its namespace of `type`; its tag (referenced,
// null for none), a socket's tag, the initial tag, and the drop of a grabbed reference. An
// unknown or unregistered type answers true, null and nothing.
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

// What a kind of kobject does when its last reference goes, how its attributes read and write,
// and the namespaces of its children and of itself.
struct kobj_type {
  void (*release)(struct kobject *kobj);
  const struct sysfs_ops *sysfs_ops;
  struct attribute **default_attrs;  // ended by null
  const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
  const void *(*ns)(struct kobject *kobj);
};

// State bits of a kobject, in the order of its one-bit fields.
enum {
  KOBJ_STATE_INITIALIZED = 1,
  KOBJ_STATE_IN_SYSFS = 2,
  KOBJ_STATE_ADD_UEVENT_SENT = 4,
  KOBJ_STATE_REMOVE_UEVENT_SENT = 8,
  KOBJ_STATE_UEVENT_SUPPRESS = 16,
};
static_assert(KOBJ_STATE_INITIALIZED == 1 && KOBJ_STATE_IN_SYSFS == 2 && KOBJ_STATE_ADD_UEVENT_SENT == 4 &&
              KOBJ_STATE_REMOVE_UEVENT_SENT == 8 && KOBJ_STATE_UEVENT_SUPPRESS == 16);

struct kobject {
  const char *name;  // owned: freed with kfree_const
  struct list_head entry;  // in the kset's member list
  struct kobject *parent;  // referenced while in sysfs
  struct kset *kset;
  const struct kobj_type *ktype;
  struct kernfs_node *sd;  // the sysfs directory, null while not in sysfs
  atomic_t refcount;
  unsigned int state_initialized : 1;
  unsigned int state_in_sysfs : 1;
  unsigned int state_add_uevent_sent : 1;
  unsigned int state_remove_uevent_sent : 1;
  unsigned int uevent_suppress : 1;
};

// Names the object from a format (the old name is freed; a '/' becomes '!'): 0 or -ENOMEM.
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);
static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

// Sets up `kobj` with one reference and `ktype`, whose release runs at the last kobject_put.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
// Names an initialised kobject and adds it to sysfs under `parent` (or its kset's directory, or
// the top): 0 or a negative errno (-EEXIST for a name taken in that directory).
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...) __printf(4, 5);
// Takes the kobject out of sysfs and its kset; the references go with kobject_put.
void kobject_del(struct kobject *kobj);

// A zeroed kobject that frees itself at the last put, or null; the same, named and added.
struct kobject *kobject_create();
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);

// A reference more; null gives null.
struct kobject *kobject_get(struct kobject *kobj);
// Drops a reference (null does nothing); the last one sends a missing "remove", leaves sysfs,
// calls the type's release and frees the name.
void kobject_put(struct kobject *kobj);

// "/a/b/c" of the kobject and its ancestors, allocated with `gfp` (kfree it), or null.
char *kobject_get_path(struct kobject *kobj, gfp_t gfp);
// Rename within the parent, move to another parent (null: the kset's directory); both send
// "move" with DEVPATH_OLD: 0 or a negative errno.
int kobject_rename(struct kobject *kobj, const char *new_name);
int kobject_move(struct kobject *kobj, struct kobject *new_parent);
// The kobject's namespace tag, null for an untagged one.
const void *kobject_namespace(struct kobject *kobj);

// Attribute files of plain kobjects (kobj_sysfs_ops dispatches to these).
struct kobj_attribute {
  struct attribute attr;
  ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
  ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};
extern const struct sysfs_ops kobj_sysfs_ops;

// ---- Uevents ----

enum kobject_action {
  KOBJ_ADD = 0,
  KOBJ_REMOVE = 1,
  KOBJ_CHANGE = 2,
  KOBJ_MOVE = 3,
  KOBJ_ONLINE = 4,
  KOBJ_OFFLINE = 5,
};
static_assert(KOBJ_ADD == 0 && KOBJ_REMOVE == 1 && KOBJ_CHANGE == 2 && KOBJ_MOVE == 3 && KOBJ_ONLINE == 4 &&
              KOBJ_OFFLINE == 5);

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048
static_assert(UEVENT_HELPER_PATH_LEN == 256 && UEVENT_NUM_ENVP == 32 && UEVENT_BUFFER_SIZE == 2048);

// One event's variables under construction: `envp` points into `buf`, each NUL-terminated. The
// helper's arguments are kept beside them.
struct kobj_uevent_env {
  char *argv[3];
  char *envp[UEVENT_NUM_ENVP];
  int envp_idx;
  char buf[UEVENT_BUFFER_SIZE];
  int buflen;
};

// What a kset decides for its members' events: filter 0 drops the event, name gives the
// subsystem, uevent adds variables (0 or a negative errno).
struct kset_uevent_ops {
  int (*filter)(struct kset *kset, struct kobject *kobj);
  const char *(*name)(struct kset *kset, struct kobject *kobj);
  int (*uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

// Sends the event for `kobj` with extra "KEY=value" variables (null-ended, or null): 0 or a
// negative errno (-EINVAL when no kset is found above it).
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
// Appends one formatted variable: 0 or -ENOMEM (32 variables, 2048 bytes at most).
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
// The word of an action ("add" … "offline").
const char *kobject_action_word(enum kobject_action action);
// The action of a word written by user space ("change", "change\n"): 0 or -EINVAL.
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);

// The sequence number of the last event (the helper's path, uevent_helper, is a sysctl).
extern u64 uevent_seqnum;

// Netlink of the events: protocol 15, one multicast group (1).
#define NETLINK_KOBJECT_UEVENT 15
#define UEVENT_NETLINK_GROUP 1
static_assert(NETLINK_KOBJECT_UEVENT == 15 && UEVENT_NETLINK_GROUP == 1);

// ---- Ksets ----

struct kset {
  struct list_head list;
  spinlock_t list_lock;
  struct kobject kobj;
  const struct kset_uevent_ops *uevent_ops;
};

void kset_init(struct kset *k);
// Adds the kset's kobject (name, type and parent set by the caller) and sends "add".
int kset_register(struct kset *k);
void kset_unregister(struct kset *k);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u, struct kobject *parent_kobj);
// The member named `name`, with a new reference, or null.
struct kobject *kset_find_obj(struct kset *kset, const char *name);

static inline struct kset *to_kset(struct kobject *kobj) {
  return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}
static inline struct kset *kset_get(struct kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }

// The top-level directories: /sys/kernel, /sys/kernel/mm, /sys/fs.
extern struct kobject *kernel_kobj;
extern struct kobject *mm_kobj;
extern struct kobject *fs_kobj;
