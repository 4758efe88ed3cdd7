// Device classes: /sys/class/<name> with a link per device, the class's device list with its
// iterators and listeners (interfaces), class attribute files, and compatibility directories
// that hold only links.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include "base.h"

// The /sys/class kset, created by classes_init. Registered classes (except block under the
// deprecated layout) and compat directories sit under it, so classes_init must run before any
// class registers.
static struct kset *class_kset;

// A class's kobject is embedded in its subsys_private, whose class_ points back at the class.
static struct class_ *to_class(struct kobject *kobj) { return to_subsys_private(kobj)->class_; }

// Handles reads of class attribute files. The attribute is embedded in a class_attribute, and a
// missing show gives -EIO.
static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf) {
  auto *class_attr = container_of(attr, struct class_attribute, attr);
  if (!class_attr->show) return -EIO;
  return class_attr->show(to_class(kobj), class_attr, buf);
}

// Handles writes the same way; a missing store gives -EIO.
static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count) {
  auto *class_attr = container_of(attr, struct class_attribute, attr);
  if (!class_attr->store) return -EIO;
  return class_attr->store(to_class(kobj), class_attr, buf, count);
}

// Runs when the last reference to the class kset goes. The class's own class_release runs first
// and may free the class, as class_create_release does, so cls is not used after it. The
// subsys_private is freed last.
static void class_release(struct kobject *kobj) {
  struct subsys_private *cp = to_subsys_private(kobj);
  struct class_ *cls = cp->class_;
  printk(KERN_DEBUG "class '%s': release.\n", cls->name);
  if (cls->class_release) cls->class_release(cls);
  kfree(cp);
}

// Children of the class directory take their namespace type from the class.
static const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj) {
  return to_class(kobj)->ns_type;
}

static const struct sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

static const struct kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

// A null class gives -EINVAL. The file goes in /sys/class/<name>, so the class must already be
// registered for cls->p to be set.
int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns) {
  if (!cls) return -EINVAL;
  return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns) {
  if (cls) sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

// Pins the class kset and with it the subsys_private; a null class passes through unchanged.
static struct class_ *class_get(struct class_ *cls) {
  if (cls) kset_get(&cls->p->subsys);
  return cls;
}

static void class_put(struct class_ *cls) {
  if (cls) kset_put(&cls->p->subsys);
}

// Removes entries upto-1 down to 0, the reverse of creation order; an upto of 0 removes nothing.
static void remove_class_attrs(struct class_ *cls, int upto) {
  while (--upto >= 0) class_remove_file(cls, &cls->class_attrs[upto]);
}

static int add_class_attrs(struct class_ *cls) {
  if (!cls->class_attrs) return 0;
  // class_attrs ends with an entry whose name is null.
  for (int i = 0; cls->class_attrs[i].attr.name; i++) {
    int error = class_create_file(cls, &cls->class_attrs[i]);
    if (error) {
      // Only the entries made before the failing one are removed: a failure at i = 2 removes
      // entries 1 and 0.
      remove_class_attrs(cls, i);
      return error;
    }
  }
  return 0;
}

// Given to klist_init as the get and put hooks of the class's device list; they act on the device
// that embeds knode_class.
static void klist_class_dev_get(struct klist_node *n) { get_device(container_of(n, struct device, knode_class)); }
static void klist_class_dev_put(struct klist_node *n) { put_device(container_of(n, struct device, knode_class)); }

int __class_register(struct class_ *cls) {
  printk(KERN_DEBUG "device class '%s': registering\n", cls->name);
  // Zeroed, so every field not set below starts null or empty.
  auto *cp = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
  if (!cp) return -ENOMEM;
  klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
  INIT_LIST_HEAD(&cp->interfaces);
  kset_init(&cp->glue_dirs);
  mutex_init(&cp->mutex);
  int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
  if (error) {
    kfree(cp);
    return error;
  }
  // A class without a number directory of its own uses /sys/dev/char for its devices' number
  // links.
  if (!cls->dev_kobj) cls->dev_kobj = sysfs_dev_char_kobj;
  // The deprecated layout keeps disks at /sys/block, outside /sys/class.
  if (!(sysfs_deprecated && cls == &block_class)) cp->subsys.kobj.kset = class_kset;
  cp->subsys.kobj.ktype = &class_ktype;
  // The class and its private part point at each other before the kset is registered, because the
  // release and attribute paths reach the class through class_.
  cp->class_ = cls;
  cls->p = cp;

  error = kset_register(&cp->subsys);
  if (error) {
    cls->p = nullptr;
    // kobject_set_name allocated this name, and nothing else frees it once registration has
    // failed.
    kfree(const_cast<char *>(cp->subsys.kobj.name));
    kfree(cp);
    return error;
  }
  // The class is held while its attribute files are added.
  class_get(cls);
  error = add_class_attrs(cls);
  class_put(cls);
  return error;
}

void class_unregister(struct class_ *cls) {
  printk(KERN_DEBUG "device class '%s': unregistering\n", cls->name);
  if (cls->class_attrs) {
    int n = 0;
    while (cls->class_attrs[n].attr.name) n++;
    remove_class_attrs(cls, n);
  }
  // Drops the registration reference; class_release runs when the last reference goes.
  kset_unregister(&cls->p->subsys);
}

// Installed by __class_create, so a class it allocated is freed when its kset is released.
static void class_create_release(struct class_ *cls) {
  printk(KERN_DEBUG "%s called for %s\n", __func__, cls->name);
  kfree(cls);
}

// Returns an error pointer, never null. The name is stored, not copied, so it must outlive the
// class.
struct class_ *__class_create(struct module *owner, const char *name) {
  auto *cls = static_cast<struct class_ *>(kzalloc(sizeof(struct class_), GFP_KERNEL));
  if (!cls) return (struct class_ *)ERR_PTR(-ENOMEM);
  cls->name = name;
  cls->owner = owner;
  cls->class_release = class_create_release;
  int retval = __class_register(cls);
  if (retval) {
    // Registration failed before the kset existed, so nothing else holds the class and it is freed
    // here.
    kfree(cls);
    return (struct class_ *)ERR_PTR(retval);
  }
  return cls;
}

void class_destroy(struct class_ *cls) {
  // Null and error pointers are ignored, so the result of a failed __class_create may be passed.
  if (IS_ERR_OR_NULL(cls)) return;
  class_unregister(cls);
}

// ---- Membership, called by the device core ----

void class_dev_add(struct device *dev) {
  struct class_ *cls = dev->class_;
  // A class not yet registered has no cls->p, and its devices are not listed.
  if (!cls || !cls->p) return;
  // Under the class mutex, so an interface that registers at the same moment sees the device
  // exactly once: either in its replay of the list or through add_dev here.
  mutex_guard g(&cls->p->mutex);
  klist_add_tail(&dev->knode_class, &cls->p->klist_devices);
  struct class_interface *intf;
  list_for_each_entry(intf, &cls->p->interfaces, node) {
    if (intf->add_dev) intf->add_dev(dev, intf);
  }
}

// Interfaces hear of the removal while the device is still on the list.
void class_dev_del(struct device *dev) {
  struct class_ *cls = dev->class_;
  if (!cls || !cls->p) return;
  mutex_guard g(&cls->p->mutex);
  struct class_interface *intf;
  list_for_each_entry(intf, &cls->p->interfaces, node) {
    if (intf->remove_dev) intf->remove_dev(dev, intf);
  }
  klist_del(&dev->knode_class);
}

// ---- Iteration ----

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type) {
  // With start null, the walk covers the whole list from its head.
  struct klist_node *start_knode = start ? &start->knode_class : nullptr;
  klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
  // A null type means every device; otherwise class_dev_iter_next skips devices of another type.
  iter->type = type;
}

// Returns null at the end of the list. Devices of a different type are passed over without
// returning.
struct device *class_dev_iter_next(struct class_dev_iter *iter) {
  for (;;) {
    struct klist_node *knode = klist_next(&iter->ki);
    if (!knode) return nullptr;
    struct device *dev = container_of(knode, struct device, knode_class);
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void class_dev_iter_exit(struct class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

// Calls fn for each device until it returns nonzero; that value is returned and the walk stops. An
// empty class gives 0.
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
                          int (*fn)(struct device *dev, void *data)) {
  if (!cls) return -EINVAL;
  if (!cls->p) {
    WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
    return -EINVAL;
  }
  struct class_dev_iter iter;
  int error = 0;
  class_dev_iter_init(&iter, cls, start, nullptr);
  struct device *dev;
  while ((dev = class_dev_iter_next(&iter))) {
    error = fn(dev, data);
    if (error) break;
  }
  class_dev_iter_exit(&iter);
  return error;
}

// Returns the first device for which match is nonzero, with a reference the caller drops by
// put_device. Returns null when nothing matches, because dev is null once the loop runs out.
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data)) {
  if (!cls) return nullptr;
  if (!cls->p) {
    WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
    return nullptr;
  }
  struct class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  struct device *dev;
  while ((dev = class_dev_iter_next(&iter))) {
    if (match(dev, data)) {
      get_device(dev);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return dev;
}

// ---- Interfaces ----

int class_interface_register(struct class_interface *class_intf) {
  if (!class_intf || !class_intf->class_) return -ENODEV;
  // The class reference taken here is held until class_interface_unregister drops it.
  struct class_ *parent = class_get(class_intf->class_);
  if (!parent) return -EINVAL;
  mutex_guard g(&parent->p->mutex);
  list_add_tail(&class_intf->node, &parent->p->interfaces);
  // Devices already in the class are replayed to add_dev, under the same mutex that class_dev_add
  // takes.
  if (class_intf->add_dev) {
    struct class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    struct device *dev;
    while ((dev = class_dev_iter_next(&iter))) class_intf->add_dev(dev, class_intf);
    class_dev_iter_exit(&iter);
  }
  return 0;
}

void class_interface_unregister(struct class_interface *class_intf) {
  struct class_ *parent = class_intf->class_;
  if (!parent) return;
  {
    mutex_guard g(&parent->p->mutex);
    list_del_init(&class_intf->node);
    // Each device still in the class gets remove_dev before the class reference is dropped.
    if (class_intf->remove_dev) {
      struct class_dev_iter iter;
      class_dev_iter_init(&iter, parent, nullptr, nullptr);
      struct device *dev;
      while ((dev = class_dev_iter_next(&iter))) class_intf->remove_dev(dev, class_intf);
      class_dev_iter_exit(&iter);
    }
  }
  class_put(parent);
}

ssize_t show_class_attr_string(struct class_ *, struct class_attribute *attr, char *buf) {
  auto *cs = container_of(attr, struct class_attribute_string, attr);
  // The output is bounded by PAGE_SIZE.
  return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

// ---- Compatibility directories ----

struct class_compat {
  // A plain kobject under /sys/class that holds only links; no class stands behind it.
  struct kobject *kobj;
};

struct class_compat *class_compat_register(const char *name) {
  auto *cls = static_cast<struct class_compat *>(kmalloc(sizeof(struct class_compat), GFP_KERNEL));
  if (!cls) return nullptr;
  // A failure in either step returns null and leaves nothing behind.
  cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
  if (!cls->kobj) {
    kfree(cls);
    return nullptr;
  }
  return cls;
}

void class_compat_unregister(struct class_compat *cls) {
  kobject_put(cls->kobj);
  kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link) {
  // The link in the compat directory is named after the device.
  int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
  if (error) return error;
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
    // The second link failed, so the first is removed and the error returned.
    if (error) sysfs_remove_link(cls->kobj, dev_name(dev));
  }
  return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link) {
  // Links go in the reverse of the order they were made.
  if (device_link) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init() {
  class_kset = kset_create_and_add("class", nullptr, nullptr);
  // Must succeed before any class registers, since __class_register puts classes into class_kset.
  if (!class_kset) return -ENOMEM;
  return 0;
}

// ---- Class devices made for their number ----

static void device_create_release(struct device *dev) { kfree(dev); }

// Allocates and registers a class device and returns it, or an error pointer; it never returns
// null.
static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt,
                                                 void *drvdata, const struct attribute_group **groups,
                                                 const char *fmt, va_list args) {
  // A null or error class gives -ENODEV.
  if (IS_ERR_OR_NULL(cls)) return (struct device *)ERR_PTR(-ENODEV);
  auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  if (!dev) return (struct device *)ERR_PTR(-ENOMEM);
  device_initialize(dev);
  dev->devt = devt;
  dev->class_ = cls;
  dev->parent = parent;
  dev->groups = groups;
  // device_create_release frees the record when its last reference goes.
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
  if (!retval) retval = device_add(dev);
  // device_initialize has already run, so cleanup goes through put_device, which ends in
  // device_create_release instead of a direct kfree.
  if (retval) {
    put_device(dev);
    return (struct device *)ERR_PTR(retval);
  }
  return dev;
}

struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list args) {
  return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
  va_end(vargs);
  return dev;
}

// data points at a dev_t.
static int match_devt(struct device *dev, const void *data) {
  return dev->devt == *static_cast<const dev_t *>(data);
}

// Looks the device up by number among the class's devices; an unknown number does nothing.
void device_destroy(struct class_ *cls, dev_t devt) {
  struct device *dev = class_find_device(cls, nullptr, &devt, match_devt);
  if (dev) {
    // Drops the reference class_find_device took; device_unregister then drops the one held since
    // creation.
    put_device(dev);
    device_unregister(dev);
  }
}
