// Kobjects and ksets: naming, registration in sysfs, references and release, renaming and
// moving, and the namespace types that tag sysfs directories.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kasprintf.h>
#include <vorex/kernfs.h>
#include <vorex/kobject.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>

// ---- Namespace types ----

static DEFINE_SPINLOCK(kobj_ns_type_lock);
// Registered namespace type operations, indexed by type; an empty slot means the type has no
// operations.
static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES] VX_GUARDED_BY(kobj_ns_type_lock);

// Only the network type is accepted. A second registration for a type that already has a table
// fails with -EBUSY and leaves the first in place.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops) {
  enum kobj_ns_type type = ops->type;
  if (type != KOBJ_NS_TYPE_NET) return -EINVAL;
  spin_guard g(&kobj_ns_type_lock);
  if (kobj_ns_ops_tbl[type]) return -EBUSY;
  kobj_ns_ops_tbl[type] = ops;
  return 0;
}

// Types at or below NONE, or past the table, count as unregistered without taking the lock.
bool kobj_ns_type_registered(enum kobj_ns_type type) {
  if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES) return false;
  spin_guard g(&kobj_ns_type_lock);
  return kobj_ns_ops_tbl[type] != nullptr;
}

// The operations a kobject hands to its children come from its ktype's child_ns_type hook; a
// missing parent, ktype or hook gives null.
const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent) {
  if (parent && parent->ktype && parent->ktype->child_ns_type) return parent->ktype->child_ns_type(parent);
  return nullptr;
}

// A kobject's own namespace operations are the ones its parent gives its children.
const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

// The registered table of a valid type, or null.
static const struct kobj_ns_type_operations *kobj_ns_table(enum kobj_ns_type type) VX_REQUIRES(kobj_ns_type_lock) {
  // The range check keeps NONE and out-of-range values from indexing the table.
  if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES) return nullptr;
  return kobj_ns_ops_tbl[type];
}

// With no table registered for the type, mounting is allowed. Each hook in these helpers runs with
// the spinlock held.
bool kobj_ns_current_may_mount(enum kobj_ns_type type) {
  spin_guard g(&kobj_ns_type_lock);
  const struct kobj_ns_type_operations *ops = kobj_ns_table(type);
  return ops ? ops->current_may_mount() : true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type) {
  spin_guard g(&kobj_ns_type_lock);
  const struct kobj_ns_type_operations *ops = kobj_ns_table(type);
  return ops ? ops->grab_current_ns() : nullptr;
}

// netlink_ns and initial_ns are optional, so both the table and the hook are checked before
// calling.
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk) {
  spin_guard g(&kobj_ns_type_lock);
  const struct kobj_ns_type_operations *ops = kobj_ns_table(type);
  return ops && ops->netlink_ns ? ops->netlink_ns(sk) : nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type) {
  spin_guard g(&kobj_ns_type_lock);
  const struct kobj_ns_type_operations *ops = kobj_ns_table(type);
  return ops && ops->initial_ns ? ops->initial_ns() : nullptr;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns) {
  spin_guard g(&kobj_ns_type_lock);
  const struct kobj_ns_type_operations *ops = kobj_ns_table(type);
  if (ops && ops->drop_ns) ops->drop_ns(ns);
}

// Gives null when the parent supplies no namespace operations or their type is NONE; otherwise
// asks the kobject's own ktype->ns hook, if it has one.
const void *kobject_namespace(struct kobject *kobj) {
  const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
  if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE) return nullptr;
  return kobj->ktype->ns ? kobj->ktype->ns(kobj) : nullptr;
}

// ---- Names and paths ----

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) {
  // An existing name with no format is kept and counts as success.
  if (kobj->name && !fmt) return 0;
  // kvasprintf_const can return a shared constant copy, so every name is released with
  // kfree_const.
  const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
  if (!s) return -ENOMEM;
  // A name is one path component: a '/' in it becomes '!'.
  if (strchr(s, '/')) {
    // A writable copy is made before replacing the slash. For example "eth/0" becomes "eth!0".
    char *t = kstrdup(s, GFP_KERNEL);
    kfree_const(s);
    if (!t) return -ENOMEM;
    strreplace(t, '/', '!');
    s = t;
  }
  // The old name is freed only once the new one is ready, so any failure above leaves the old name
  // intact.
  kfree_const(kobj->name);
  kobj->name = s;
  return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int err = kobject_set_name_vargs(kobj, fmt, ap);
  va_end(ap);
  return err;
}

// Bytes of "/a/b/c" with its NUL, or 0 when an ancestor has no name.
static size_t get_kobj_path_length(struct kobject *kobj) {
  // Starts at 1 for the NUL, and each ancestor adds its name plus one '/'. For parent "a" and
  // child "bc": 1 + 2 + 3 = 6 bytes for "/a/bc".
  size_t length = 1;
  for (struct kobject *parent = kobj; parent; parent = parent->parent) {
    if (!kobject_name(parent)) return 0;
    length += strlen(kobject_name(parent)) + 1;
  }
  return length;
}

// The result is freed with kfree. It is null when an ancestor has no name or the allocation fails.
char *kobject_get_path(struct kobject *kobj, gfp_t gfp) {
  size_t len = get_kobj_path_length(kobj);
  if (len == 0) return nullptr;
  auto *path = static_cast<char *>(kzalloc(len, gfp));
  if (!path) return nullptr;
  // Filled from the end: the kobject's name last, each name after its '/'.
  size_t pos = len - 1;
  for (struct kobject *parent = kobj; parent; parent = parent->parent) {
    size_t cur = strlen(kobject_name(parent));
    pos -= cur;
    memcpy(path + pos, kobject_name(parent), cur);
    path[--pos] = '/';
  }
  return path;
}

// ---- Registration ----

static void kobj_kset_join(struct kobject *kobj) {
  // Joining takes a kset reference before linking the kobject at the list tail. Leaving unlinks it
  // under the lock and drops that reference after the lock is released.
  if (!kobj->kset) return;
  kset_get(kobj->kset);
  spin_guard g(&kobj->kset->list_lock);
  list_add_tail(&kobj->entry, &kobj->kset->list);
}

static void kobj_kset_leave(struct kobject *kobj) {
  if (!kobj->kset) return;
  {
    spin_guard g(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
  }
  kset_put(kobj->kset);
}

// The count starts at 1, the creator's reference, and the sysfs and uevent flags start cleared.
static void kobject_init_internal(struct kobject *kobj) {
  atomic_set(&kobj->refcount, 1);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->state_in_sysfs = 0;
  kobj->state_add_uevent_sent = 0;
  kobj->state_remove_uevent_sent = 0;
  kobj->state_initialized = 1;
}

// default_attrs is a null-terminated array. Creation stops at the first error, and create_dir then
// removes the directory along with any files already made.
static int populate_dir(struct kobject *kobj) {
  const struct kobj_type *t = kobj->ktype;
  if (!t || !t->default_attrs) return 0;
  for (int i = 0; t->default_attrs[i]; i++) {
    int err = sysfs_create_file(kobj, t->default_attrs[i]);
    if (err) return err;
  }
  return 0;
}

static int create_dir(struct kobject *kobj) {
  int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
  if (error) return error;
  error = populate_dir(kobj);
  if (error) {
    sysfs_remove_dir(kobj);
    return error;
  }
  // The directory stays valid while the kobject lives, even when an ancestor is removed.
  kernfs_get(kobj->sd);
  // If children get namespace operations, those must be the registered network type, and tagging
  // is switched on for this directory.
  const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
  if (ops) {
    BUG_ON(ops->type != KOBJ_NS_TYPE_NET);
    BUG_ON(!kobj_ns_type_registered(ops->type));
    struct kernfs_node *kn = kobj->sd;
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    kernfs_enable_ns(kn);
  }
  return 0;
}

// Steps run as name check, parent reference, kset join, directory creation; a failure undoes them
// in reverse order.
static int kobject_add_internal(struct kobject *kobj) {
  if (!kobj) return -ENOENT;
  if (!kobj->name || !kobj->name[0]) {
    WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", static_cast<void *>(kobj));
    return -EINVAL;
  }
  // This reference on the parent is held until kobject_del drops it. A kobject in a kset with no
  // parent is placed under the kset's own kobject.
  struct kobject *parent = kobject_get(kobj->parent);
  if (kobj->kset) {
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }
  int error = create_dir(kobj);
  if (error) {
    kobj_kset_leave(kobj);
    kobject_put(parent);
    kobj->parent = nullptr;
    if (error == -EEXIST)
      WARN(1,
           "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
           "directory.\n",
           "kobject_add_internal", kobject_name(kobj));
    else
      WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
           parent ? kobject_name(parent) : "'none'");
    return error;
  }
  // This flag makes the final put call kobject_del.
  kobj->state_in_sysfs = 1;
  return 0;
}

// Errors are only logged, since there is no return value. Initializing a second time is logged but
// still resets the count to 1.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype) {
  const char *err_str;
  if (!kobj) {
    err_str = "invalid kobject pointer!";
    goto error;
  }
  if (!ktype) {
    err_str = "must have a ktype to be initialized properly!\n";
    goto error;
  }
  if (kobj->state_initialized) {
    pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
           static_cast<void *>(kobj));
    dump_stack();
  }
  kobject_init_internal(kobj);
  kobj->ktype = ktype;
  return;
error:
  pr_err("kobject (%p): %s\n", static_cast<void *>(kobj), err_str);
  dump_stack();
}

// The name is set before the parent, so a naming failure leaves parent untouched.
static int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs) {
  int retval = kobject_set_name_vargs(kobj, fmt, vargs);
  if (retval) {
    pr_err("kobject: can not set name properly!\n");
    return retval;
  }
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) {
  if (!kobj) return -EINVAL;
  if (!kobj->state_initialized) {
    pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
           kobject_name(kobj), static_cast<void *>(kobj));
    dump_stack();
    return -EINVAL;
  }
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

// The reference set by kobject_init remains after a failed add; dropping it with kobject_put runs
// the ktype's release.
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...) {
  kobject_init(kobj, ktype);
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

// sd is saved first so the extra kernfs reference taken in create_dir can be dropped after the
// directory is removed.
void kobject_del(struct kobject *kobj) {
  if (!kobj) return;
  struct kernfs_node *sd = kobj->sd;
  sysfs_remove_dir(kobj);
  kernfs_put(sd);
  kobj->state_in_sysfs = 0;
  kobj_kset_leave(kobj);
  kobject_put(kobj->parent);
  kobj->parent = nullptr;
}

// ---- References ----

struct kobject *kobject_get(struct kobject *kobj) {
  // The count becoming 1 means it was 0, so the kobject had already been released; this is warned
  // about once, and the pointer is still returned.
  if (!kobj) return nullptr;
  if (!kobj->state_initialized)
    WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n", kobject_name(kobj),
         static_cast<void *>(kobj));
  WARN_ONCE(atomic_inc_return(&kobj->refcount) == 1, "kobject_get of a released kobject\n");
  return kobj;
}

// A reference unless the count already reached 0 (the kobject is being released).
static struct kobject *kobject_get_unless_zero(struct kobject *kobj) {
  // atomic_add_unless adds 1 only when the count is not 0.
  return atomic_add_unless(&kobj->refcount, 1, 0) ? kobj : nullptr;
}

// The ktype and name are read first because release may free the kobject, as dynamic_kobj_release
// does. A REMOVE event is sent only if ADD was sent and REMOVE was not.
static void kobject_cleanup(struct kobject *kobj) {
  const struct kobj_type *t = kobj->ktype;
  const char *name = kobj->name;
  if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
  if (kobj->state_in_sysfs) kobject_del(kobj);
  if (t && t->release) t->release(kobj);
  kfree_const(name);
}

// The put that brings the count to 0 runs the cleanup.
void kobject_put(struct kobject *kobj) {
  if (!kobj) return;
  if (!kobj->state_initialized)
    WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n", kobject_name(kobj),
         static_cast<void *>(kobj));
  if (atomic_dec_and_test(&kobj->refcount)) kobject_cleanup(kobj);
}

// ---- Plain kobjects ----

static void dynamic_kobj_release(struct kobject *kobj) { kfree(kobj); }

// The attribute is embedded in a kobj_attribute. A missing show or store handler gives -EIO.
static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf) {
  struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
  return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count) {
  struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
  return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};

// Only the release and sysfs operations are set; release frees the kobject allocated by
// kobject_create.
static const struct kobj_type dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr,
                                                    nullptr};

// kzalloc leaves state_initialized at 0, so kobject_init does not report a second initialization.
struct kobject *kobject_create() {
  auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
  if (!kobj) return nullptr;
  kobject_init(kobj, &dynamic_kobj_ktype);
  return kobj;
}

// On failure, the put drops the only reference, which frees the name and the kobject.
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent) {
  struct kobject *kobj = kobject_create();
  if (!kobj) return nullptr;
  int retval = kobject_add(kobj, parent, "%s", name);
  if (retval) {
    pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
    kobject_put(kobj);
    return nullptr;
  }
  return kobj;
}

// ---- Rename and move ----

// "DEVPATH_OLD=<path>" of the kobject now, or null.
static char *devpath_old_var(struct kobject *kobj) {
  // The string is freed with kfree. It is null when the path or the allocation fails.
  char *path = kobject_get_path(kobj, GFP_KERNEL);
  if (!path) return nullptr;
  char *var = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", path);
  kfree(path);
  return var;
}

// A kobject with no parent is refused. The old path is captured before renaming so the MOVE event
// can report it.
int kobject_rename(struct kobject *kobj, const char *new_name) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  if (!kobj->parent) {
    kobject_put(kobj);
    return -EINVAL;
  }
  int error = -ENOMEM;
  char *devpath_string = devpath_old_var(kobj);
  const char *name = devpath_string ? kstrdup_const(new_name, GFP_KERNEL) : nullptr;
  if (name) {
    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (!error) {
      const char *old = kobj->name;
      kobj->name = name;
      // After the swap, name holds the old name, so the kfree_const below frees it. On failure it
      // frees the unused new copy, or null.
      name = old;
      char *envp[] = {devpath_string, nullptr};
      kobject_uevent_env(kobj, KOBJ_MOVE, envp);
    }
  }
  kfree_const(name);
  kfree(devpath_string);
  kobject_put(kobj);
  return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  new_parent = kobject_get(new_parent);
  // With no new parent given, a kobject in a kset moves under the kset's kobject.
  if (!new_parent && kobj->kset) new_parent = kobject_get(&kobj->kset->kobj);
  int error = -ENOMEM;
  char *devpath_string = devpath_old_var(kobj);
  if (devpath_string) {
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (!error) {
      struct kobject *old_parent = kobj->parent;
      kobj->parent = new_parent;
      // After the swap, the put below drops the old parent's reference and the new parent keeps
      // the one taken above. On failure, the put drops that taken reference instead.
      new_parent = old_parent;
      char *envp[] = {devpath_string, nullptr};
      kobject_uevent_env(kobj, KOBJ_MOVE, envp);
    }
  }
  kobject_put(new_parent);
  kobject_put(kobj);
  kfree(devpath_string);
  return error;
}

// ---- Ksets ----

void kset_init(struct kset *k) {
  // Only the embedded kobject's count, flags and list are set up; ktype and name come from the
  // caller.
  kobject_init_internal(&k->kobj);
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->list_lock);
}

// kset_init resets the count to 1 here. The ADD event is sent only after the directory is created.
int kset_register(struct kset *k) {
  if (!k) return -EINVAL;
  kset_init(k);
  int err = kobject_add_internal(&k->kobj);
  if (err) return err;
  kobject_uevent(&k->kobj, KOBJ_ADD);
  return 0;
}

// Removes the directory, then drops the reference that registration set.
void kset_unregister(struct kset *k) {
  if (!k) return;
  kobject_del(&k->kobj);
  kobject_put(&k->kobj);
}

// The lookup runs under list_lock and returns a new reference, which the caller drops with
// kobject_put. A match whose count is already 0 gives null.
struct kobject *kset_find_obj(struct kset *kset, const char *name) {
  spin_guard g(&kset->list_lock);
  struct kobject *k;
  list_for_each_entry(k, &kset->list, entry) {
    if (kobject_name(k) && !strcmp(kobject_name(k), name)) return kobject_get_unless_zero(k);
  }
  return nullptr;
}

// The kobject is embedded in the kset, so the whole kset is freed.
static void kset_release(struct kobject *kobj) { kfree(to_kset(kobj)); }

static const struct kobj_type kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

// The ktype is set by hand because kset_register does not call kobject_init. A failed registration
// frees the name and the kset directly.
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
                                 struct kobject *parent_kobj) {
  auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
  if (!kset) return nullptr;
  if (kobject_set_name(&kset->kobj, "%s", name)) {
    kfree(kset);
    return nullptr;
  }
  kset->uevent_ops = uevent_ops;
  kset->kobj.parent = parent_kobj;
  kset->kobj.ktype = &kset_ktype;
  kset->kobj.kset = nullptr;
  if (kset_register(kset)) {
    kfree_const(kset->kobj.name);
    kfree(kset);
    return nullptr;
  }
  return kset;
}
