// The device core: the generic device record, its place under /sys/devices and /sys/dev, its
// standard files, uevent variables and messages, and the order in which devices are added,
// removed and shut down.
#include <asm/thread_info.h>
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/fault_point.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kasprintf.h>
#include <vorex/kstrtox.h>
#include <vorex/pointer_format.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "base.h"

// /sys/devices. device_initialize puts every device in this kset, so its uevent ops decide device
// uevents, and its list order is the one device_shutdown walks.
struct kset *devices_kset;
// /sys/dev, the parent of the block and char number directories.
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;

// Disks live under /sys/block in this system.
int sysfs_deprecated = 1;
// A value that is not a decimal number leaves the setting as it was.
static int __init sysfs_deprecated_setup(char *arg) {
  unsigned long v;
  // A bare "sysfs.deprecated" carries no value: nothing to set.
  if (!arg || kstrtoul(arg, 10, &v)) return 0;
  sysfs_deprecated = (int)v;
  return 0;
}
early_param("sysfs.deprecated", sysfs_deprecated_setup);

// A sysfs file's page.
static constexpr size_t SYSFS_PAGE_SIZE = 4096;

// Held around online and offline writes from sysfs; lock_device_hotplug_sysfs only tries to take
// it.
static DEFINE_MUTEX(device_hotplug_lock);
// Serialises the lookup and creation of glue directories in get_device_parent with their release
// in cleanup_glue_dir.
static DEFINE_MUTEX(gdp_mutex);

// ---- Attribute files ----

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf) {
  // Each device file's attribute is embedded in a device_attribute; a missing show gives -EIO.
  struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
  struct device *dev = kobj_to_dev(kobj);
  if (!dev_attr->show) return -EIO;
  ssize_t ret = dev_attr->show(dev, dev_attr, buf);
  // A count that fills the whole page is logged but still returned.
  if (ret >= (ssize_t)SYSFS_PAGE_SIZE) printk("dev_attr_show: %ps returned bad count\n", (void *)dev_attr->show);
  return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count) {
  struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
  if (!dev_attr->store) return -EIO;
  return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

static const struct sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

// One number, optionally followed by a newline: anything else is refused and stores nothing.
template <typename T> static int parse_whole_number(const char *buf, size_t size, T *out) {
  char *end;
  unsigned long long v;
  bool neg = buf[0] == '-';
  // Base 0 follows the C prefixes: "0x1f" is hexadecimal, "017" octal and "17" decimal. A leading
  // minus is taken off first and applied after the conversion.
  v = simple_strtoull(neg ? buf + 1 : buf, &end, 0);
  // Input with no digits at all, such as "", "-" or "x", is refused.
  if (end == (neg ? buf + 1 : buf)) return -EINVAL;
  if (*end == '\n') end++;
  // The number, plus one optional newline, must fill all size bytes unless a NUL ends it sooner.
  // With size 3, "42\n" passes, but "42x" stops at 'x' and is refused.
  if ((size_t)(end - buf) != size && *end != '\0') return -EINVAL;
  *out = neg ? (T)-(long long)v : (T)v;
  return 0;
}

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size) {
  struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
  unsigned long v;
  // A leading minus is refused before parsing.
  if (buf[0] == '-' || parse_whole_number(buf, size, &v)) return -EINVAL;
  *static_cast<unsigned long *>(ea->var) = v;
  return (ssize_t)size;
}

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf) {
  struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
  // Printed in hex with no prefix, so 255 reads "ff". Because store parses with base 0, writing
  // the value back needs "0xff".
  return snprintf(buf, SYSFS_PAGE_SIZE, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size) {
  struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
  long v;
  // Parsed into a long, then range checked: "-5" stores -5, and a value past INT_MAX gives
  // -EINVAL.
  if (parse_whole_number(buf, size, &v) || v > INT_MAX || v < INT_MIN) return -EINVAL;
  *static_cast<int *>(ea->var) = (int)v;
  return (ssize_t)size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf) {
  struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
  return snprintf(buf, SYSFS_PAGE_SIZE, "%d\n", *static_cast<int *>(ea->var));
}

ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size) {
  struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
  if (kstrtobool(buf, static_cast<bool *>(ea->var)) < 0) return -EINVAL;
  // On success the whole input counts as consumed.
  return (ssize_t)size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf) {
  struct dev_ext_attribute *ea = container_of(attr, struct dev_ext_attribute, attr);
  return snprintf(buf, SYSFS_PAGE_SIZE, "%d\n", *static_cast<bool *>(ea->var));
}

int device_create_file(struct device *dev, const struct device_attribute *attr) {
  // A null device is no error here and creates nothing. The mode checks below only warn, and the
  // file is created anyway.
  if (!dev) return 0;
  WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
       attr->attr.name);
  WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
       attr->attr.name);
  return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr) {
  if (dev) sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr) {
  return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr) {
  // Unlike device_create_file, a null device gives -EINVAL here.
  return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr) {
  if (dev) sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups) {
  return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups) {
  sysfs_remove_groups(&dev->kobj, groups);
}

// ---- The device kobject ----

static void device_release(struct kobject *kobj) {
  struct device *dev = kobj_to_dev(kobj);
  // Saved first, because the release hooks below may free dev itself.
  struct device_private *p = dev->p;
  // Resources a driver left behind go before the record.
  devres_release_all(dev);
  // Exactly one release hook runs, in this order of choice: the device's own, its type's, then its
  // class's.
  if (dev->release)
    dev->release(dev);
  else if (dev->type && dev->type->release)
    dev->type->release(dev);
  else if (dev->class_ && dev->class_->dev_release)
    dev->class_->dev_release(dev);
  else
    WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
         dev_name(dev));
  // The private part is freed after the record's release, through the pointer saved above.
  kfree(p);
}

static const void *device_namespace(struct kobject *kobj) {
  struct device *dev = kobj_to_dev(kobj);
  // A device is in a namespace only when its class has both a namespace type and a namespace_
  // hook.
  if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_) return dev->class_->namespace_(dev);
  return nullptr;
}

static const struct kobj_type device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, device_namespace};

static int dev_uevent_filter(struct kset *, struct kobject *kobj) {
  // Only device kobjects with a bus or class send uevents. Other kobjects in the kset, such as
  // glue directories, send none.
  if (kobj->ktype != &device_ktype) return 0;
  struct device *dev = kobj_to_dev(kobj);
  return dev->bus || dev->class_;
}

static const char *dev_uevent_name(struct kset *, struct kobject *kobj) {
  struct device *dev = kobj_to_dev(kobj);
  // The subsystem name comes from the bus, else from the class.
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return nullptr;
}

static int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env) {
  struct device *dev = kobj_to_dev(kobj);
  int retval = 0;
  // Number variables are added only for a nonzero major. Example: devt 8:1 with node name "sda1"
  // and mode 0660 gives MAJOR=8, MINOR=1, DEVNAME=sda1 and DEVMODE=0660.
  if (devt_major(dev->devt)) {
    add_uevent_var(env, "MAJOR=%u", devt_major(dev->devt));
    add_uevent_var(env, "MINOR=%u", devt_minor(dev->devt));
    umode_t mode = 0;
    kuid_t uid = {0};
    kgid_t gid = {0};
    const char *tmp;
    const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    if (name) {
      add_uevent_var(env, "DEVNAME=%s", name);
      if (mode) add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
      if (uid.val) add_uevent_var(env, "DEVUID=%u", uid.val);
      if (gid.val) add_uevent_var(env, "DEVGID=%u", gid.val);
      // tmp holds a node name allocated by device_get_devnode, or null.
      kfree(tmp);
    }
  }
  if (dev->type && dev->type->name) add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
  if (dev->driver) add_uevent_var(env, "DRIVER=%s", dev->driver->name);
  // Every callback runs; the result is the last one's.
  if (dev->bus && dev->bus->uevent) {
    retval = dev->bus->uevent(dev, env);
    if (retval) pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
  }
  if (dev->class_ && dev->class_->dev_uevent) {
    retval = dev->class_->dev_uevent(dev, env);
    if (retval) pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
  }
  if (dev->type && dev->type->uevent) {
    retval = dev->type->uevent(dev, env);
    if (retval) pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
  }
  return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

static ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf) {
  struct kobject *top_kobj = &dev->kobj;
  while (!top_kobj->kset && top_kobj->parent) top_kobj = top_kobj->parent;
  if (!top_kobj->kset) return 0;
  struct kset *kset = top_kobj->kset;
  if (!kset->uevent_ops || !kset->uevent_ops->uevent) return 0;
  if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj)) return 0;
  auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
  if (!env) return -ENOMEM;
  size_t count = 0;
  if (!kset->uevent_ops->uevent(kset, &dev->kobj, env)) {
    // One variable per line. scnprintf stops at the end of the page, so count never passes
    // SYSFS_PAGE_SIZE.
    for (int i = 0; i < env->envp_idx; i++) count += scnprintf(buf + count, SYSFS_PAGE_SIZE - count, "%s\n", env->envp[i]);
  }
  kfree(env);
  return (ssize_t)count;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  enum kobject_action action;
  // Writing an action name replays that uevent; kobject_action_type decides which names are known.
  if (kobject_action_type(buf, count, &action) == 0)
    kobject_uevent(&dev->kobj, action);
  else
    dev_err(dev, "uevent: unknown action-string\n");
  // The whole input counts as consumed, even for an unknown action.
  return (ssize_t)count;
}
static const struct device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

static ssize_t online_show(struct device *dev, struct device_attribute *, char *buf) {
  device_lock(dev);
  bool val = !dev->offline;
  device_unlock(dev);
  return sprintf(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  bool val;
  int ret = kstrtobool(buf, &val);
  if (ret < 0) return ret;
  // May return -ERESTARTNOINTR instead of waiting; that error goes back to the writer.
  ret = lock_device_hotplug_sysfs();
  if (ret) return ret;
  ret = val ? device_online(dev) : device_offline(dev);
  unlock_device_hotplug();
  // device_online and device_offline return 1 when the device is already in the wanted state, and
  // that counts as success here.
  return ret < 0 ? ret : (ssize_t)count;
}
static const struct device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

static ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf) {
  // For example, devt 8:1 reads "8:1".
  return sprintf(buf, "%u:%u\n", devt_major(dev->devt), devt_minor(dev->devt));
}
static const struct device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

static int device_add_uevent_file(struct device *dev) {
  long answer;
  // When the named fault point gives an answer, that value is returned in place of creating the
  // file.
  if (fault_point("device.add_uevent_file", dev, &answer)) return (int)answer;
  return device_create_file(dev, &dev_attr_uevent);
}

static bool device_supports_offline(struct device *dev) {
  // Both bus hooks are needed; one alone does not count.
  return dev->bus && dev->bus->online && dev->bus->offline;
}

// Adds the class's groups, the type's, the device's own, then the online file for buses that
// support offline. A failure removes what came before it, in reverse.
static int device_add_attrs(struct device *dev) {
  struct class_ *cls = dev->class_;
  const struct device_type *type = dev->type;
  int error;
  if (cls) {
    error = device_add_groups(dev, cls->dev_groups);
    if (error) return error;
  }
  if (type) {
    error = device_add_groups(dev, type->groups);
    if (error) goto err_remove_class_groups;
  }
  error = device_add_groups(dev, dev->groups);
  if (error) goto err_remove_type_groups;
  // Devices with offline_disabled get no online file.
  if (device_supports_offline(dev) && !dev->offline_disabled) {
    error = device_create_file(dev, &dev_attr_online);
    if (error) goto err_remove_dev_groups;
  }
  return 0;
err_remove_dev_groups:
  device_remove_groups(dev, dev->groups);
err_remove_type_groups:
  if (type) device_remove_groups(dev, type->groups);
err_remove_class_groups:
  if (cls) device_remove_groups(dev, cls->dev_groups);
  return error;
}

// Removes in the reverse of device_add_attrs' order.
static void device_remove_attrs(struct device *dev) {
  device_remove_file(dev, &dev_attr_online);
  device_remove_groups(dev, dev->groups);
  if (dev->type) device_remove_groups(dev, dev->type->groups);
  if (dev->class_) device_remove_groups(dev, dev->class_->dev_groups);
}

// ---- Registration ----

static void klist_children_get(struct klist_node *n) { get_device(to_device_private_parent(n)->device); }
// Hooks for the child list: each reference goes to the child device whose private part holds the
// node.
static void klist_children_put(struct klist_node *n) { put_device(to_device_private_parent(n)->device); }

// Must run before device_add, and device_register does both. Setting the kset means the device's
// uevents use device_uevent_ops.
void device_initialize(struct device *dev) {
  dev->kobj.kset = devices_kset;
  kobject_init(&dev->kobj, &device_ktype);
  INIT_LIST_HEAD(&dev->dma_pools);
  mutex_init(&dev->mutex);
  spin_lock_init(&dev->devres_lock);
  INIT_LIST_HEAD(&dev->devres_head);
  device_pm_init(dev);
}

int dev_set_name(struct device *dev, const char *fmt, ...) {
  va_list vargs;
  va_start(vargs, fmt);
  int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
  va_end(vargs);
  return err;
}

// device_add calls this when dev->p is null. The child list takes references through the hooks
// above.
int device_private_init(struct device *dev) {
  dev->p = static_cast<struct device_private *>(kzalloc(sizeof(struct device_private), GFP_KERNEL));
  if (!dev->p) return -ENOMEM;
  dev->p->device = dev;
  klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
  INIT_LIST_HEAD(&dev->p->deferred_probe);
  return 0;
}

// Null in gives null out; otherwise a reference is taken on the embedded kobject.
struct device *get_device(struct device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(struct device *dev) {
  if (dev) kobject_put(&dev->kobj);
}

struct kobject *virtual_device_parent(struct device *) {
  // Made once; concurrent first users are serialised by gdp_mutex in get_device_parent, and
  // subsystem registration runs from start-up.
  static struct kobject *virtual_dir = nullptr;
  // /sys/devices/virtual. A failed creation returns null and is tried again on the next call.
  if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
  return virtual_dir;
}

// Glue directories: a class's directory under a parent that is no device of the class.
struct class_dir {
  // The embedded kobject, kept in the class's glue_dirs kset.
  struct kobject kobj;
  struct class_ *class_;
};

// Runs when the glue directory's last reference is dropped.
static void class_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct class_dir, kobj)); }

static const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj) {
  return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

// Children of a glue directory take their namespace type from the class.
static const struct kobj_type class_dir_ktype = {class_dir_release, &kobj_sysfs_ops, nullptr, class_dir_child_ns_type,
                                                 nullptr};

static struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj) {
  auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
  if (!dir) return nullptr;
  dir->class_ = cls;
  kobject_init(&dir->kobj, &class_dir_ktype);
  // Placed in the class's glue_dirs kset, so get_device_parent can find it by parent.
  dir->kobj.kset = &cls->p->glue_dirs;
  if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
    // After kobject_init, kobject_put frees the directory through class_dir_release.
    kobject_put(&dir->kobj);
    return nullptr;
  }
  return &dir->kobj;
}

// The sysfs directory the device goes in (referenced), or null for the caller's choice.
static struct kobject *get_device_parent(struct device *dev, struct device *parent) {
  // A class device with no parent goes into a glue directory under /sys/devices/virtual. With a
  // parent that has a class, and no namespace type in this class, it goes straight under the
  // parent. In every other case it goes into a glue directory named after the class, under the
  // parent.
  if (dev->class_ && dev->class_->p) {
    struct kobject *parent_kobj;
    if (!parent)
      parent_kobj = virtual_device_parent(dev);
    else if (parent->class_ && !dev->class_->ns_type)
      return &parent->kobj;
    else
      parent_kobj = &parent->kobj;
    mutex_guard g(&gdp_mutex);
    struct kobject *k;
    {
      spin_guard lg(&dev->class_->p->glue_dirs.list_lock);
      list_for_each_entry(k, &dev->class_->p->glue_dirs.list, entry) {
        // An existing glue directory for the same parent is reused with a new reference, so each
        // class device in it holds one.
        if (k->parent == parent_kobj) return kobject_get(k);
      }
    }
    // Creation also runs under gdp_mutex, so two devices cannot make two directories for one
    // parent. On failure this is null, and device_add then keeps the kobj.parent the caller set.
    return class_dir_create_and_add(dev->class_, parent_kobj);
  }
  // A bus device with no parent goes under the bus's dev_root when the bus has one.
  if (!parent && dev->bus && dev->bus->dev_root) return &dev->bus->dev_root->kobj;
  return parent ? &parent->kobj : nullptr;
}

static bool is_glue_dir(struct kobject *kobj) { return kobj && kobj->ktype == &class_dir_ktype; }

// Anything that is not a glue directory is left alone. A glue directory loses one reference, under
// the same mutex as the lookup.
static void cleanup_glue_dir(struct kobject *glue_dir) {
  if (!is_glue_dir(glue_dir)) return;
  mutex_guard g(&gdp_mutex);
  kobject_put(glue_dir);
}

// Makes three links: "subsystem" and "device" in the device's directory, and one named after the
// device in the class directory. A failure removes the links already made.
static int device_add_class_symlinks(struct device *dev) {
  if (!dev->class_ || !dev->class_->p) return 0;
  struct kobject *class_kobj = &dev->class_->p->subsys.kobj;
  int error = sysfs_create_link(&dev->kobj, class_kobj, "subsystem");
  if (error) return error;
  if (dev->parent) {
    error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
    if (error) goto out_subsys;
  }
  error = sysfs_create_link(class_kobj, &dev->kobj, dev_name(dev));
  if (error) goto out_device;
  return 0;
out_device:
  if (dev->parent) sysfs_remove_link(&dev->kobj, "device");
out_subsys:
  sysfs_remove_link(&dev->kobj, "subsystem");
  return error;
}

static void device_remove_class_symlinks(struct device *dev) {
  if (!dev->class_ || !dev->class_->p) return;
  if (dev->parent) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// The directory of the device's number links: its class's, else /sys/dev/char.
static struct kobject *device_to_dev_kobj(struct device *dev) {
  return dev->class_ && dev->class_->dev_kobj ? dev->class_->dev_kobj : sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(struct device *dev) {
  // Example: devt 8:1 gives the link name "8:1".
  char devt_str[15];
  snprintf(devt_str, sizeof(devt_str), "%u:%u", devt_major(dev->devt), devt_minor(dev->devt));
  return sysfs_create_link(device_to_dev_kobj(dev), &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev) {
  char devt_str[15];
  snprintf(devt_str, sizeof(devt_str), "%u:%u", devt_major(dev->devt), devt_minor(dev->devt));
  sysfs_remove_link(device_to_dev_kobj(dev), devt_str);
}

// The steps run in a fixed order: naming, the kobject in its directory, the uevent file, class
// links, attribute groups, bus, power files, then the number file and link. When a step fails, the
// labels below undo the earlier ones in reverse. Only after all of them succeed is the add event
// sent and the device probed.
int device_add(struct device *dev) {
  struct device *parent;
  struct kobject *kobj;
  int error = -EINVAL;
  // Held for the length of the call and dropped at done.
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  if (!dev->p) {
    error = device_private_init(dev);
    if (error) goto done;
  }
  if (dev->init_name) {
    // init_name becomes the kobject name once and is then cleared.
    dev_set_name(dev, "%s", dev->init_name);
    dev->init_name = nullptr;
  }
  // Bus fallback name: a bus dev_name of "ttyS" with id 2 gives "ttyS2".
  if (!dev_name(dev) && dev->bus && dev->bus->dev_name) dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
  if (!dev_name(dev)) {
    error = -EINVAL;
    goto name_error;
  }

  // This parent reference lasts while the device is added; device_del drops it.
  parent = get_device(dev->parent);
  kobj = get_device_parent(dev, parent);
  // When no directory was chosen, kobj.parent keeps whatever the caller set.
  if (kobj) dev->kobj.parent = kobj;

  error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
  if (error) {
    // Drops the reference get_device_parent took on a glue directory.
    cleanup_glue_dir(kobj);
    goto kobj_add_error;
  }
  error = device_add_uevent_file(dev);
  if (error) goto attr_error;
  error = device_add_class_symlinks(dev);
  if (error) goto symlink_error;
  error = device_add_attrs(dev);
  if (error) goto attrs_error;
  error = bus_add_device(dev);
  if (error) goto bus_error;
  error = dpm_sysfs_add(dev);
  if (error) goto dpm_error;
  device_pm_add(dev);

  if (devt_major(dev->devt)) {
    error = device_create_file(dev, &dev_attr_dev);
    if (error) goto devattr_error;
    error = device_create_sys_dev_entry(dev);
    if (error) goto devtattr_error;
    devtmpfs_create_node(dev);
  }

  bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  // Probing comes after the add event.
  bus_probe_device(dev);
  // The device joins its parent's child list and its class only after probing.
  if (parent) klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
  if (dev->class_) class_dev_add(dev);
// Both success and failure end here; error is 0 on success.
done:
  put_device(dev);
  return error;

devtattr_error:
  device_remove_file(dev, &dev_attr_dev);
devattr_error:
  device_pm_remove(dev);
  dpm_sysfs_remove(dev);
dpm_error:
  bus_remove_device(dev);
bus_error:
  device_remove_attrs(dev);
attrs_error:
  device_remove_class_symlinks(dev);
symlink_error:
  device_remove_file(dev, &dev_attr_uevent);
attr_error:
  // User space hears "remove" only for a device it heard "add" for.
  if (dev->kobj.state_add_uevent_sent) kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  {
    // The extra reference keeps a glue directory valid across kobject_del and cleanup_glue_dir.
    struct kobject *glue = dev->kobj.parent;
    kobject_get(glue);
    kobject_del(&dev->kobj);
    cleanup_glue_dir(glue);
    kobject_put(glue);
  }
kobj_add_error:
  put_device(parent);
name_error:
  // p is cleared, so a later device_del treats the device as never added.
  kfree(dev->p);
  dev->p = nullptr;
  goto done;
}

// For devices not yet initialised. After a failure the caller still holds a reference and drops it
// with put_device.
int device_register(struct device *dev) {
  device_initialize(dev);
  return device_add(dev);
}

// Undoes device_add roughly in reverse. The caller's reference stays, which is why
// device_unregister adds a put.
void device_del(struct device *dev) {
  struct device *parent = dev->parent;
  // A device that was never added (or whose add failed) has nothing in sysfs or on lists.
  if (!dev->p) return;
  bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
  dpm_sysfs_remove(dev);
  if (parent) klist_del(&dev->p->knode_parent);
  if (devt_major(dev->devt)) {
    devtmpfs_delete_node(dev);
    device_remove_sys_dev_entry(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
  if (dev->class_) {
    device_remove_class_symlinks(dev);
    // Interfaces hear of the removal after the class links are gone.
    class_dev_del(dev);
  }
  device_remove_file(dev, &dev_attr_uevent);
  device_remove_attrs(dev);
  bus_remove_device(dev);
  device_pm_remove(dev);
  driver_deferred_probe_del(dev);
  bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
  // The remove event goes out before the kobject leaves sysfs.
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  struct kobject *glue = dev->kobj.parent;
  kobject_get(glue);
  kobject_del(&dev->kobj);
  cleanup_glue_dir(glue);
  kobject_put(glue);
  // Drops the parent reference device_add took.
  put_device(parent);
}

// The release hook frees the record once no other reference remains.
void device_unregister(struct device *dev) {
  device_del(dev);
  put_device(dev);
}

// ---- Children ----

static struct device *next_device(struct klist_iter *i) {
  struct klist_node *n = klist_next(i);
  return n ? to_device_private_parent(n)->device : nullptr;
}

static struct device *prev_device(struct klist_iter *i) {
  struct klist_node *n = klist_prev(i);
  return n ? to_device_private_parent(n)->device : nullptr;
}

// Calls fn for each child in list order until it returns nonzero, and returns that value. A device
// never added has no list and gives 0.
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data)) {
  if (!parent->p) return 0;
  struct klist_iter i;
  struct device *child;
  int error = 0;
  klist_iter_init(&parent->p->klist_children, &i);
  while (!error && (child = next_device(&i))) error = fn(child, data);
  klist_iter_exit(&i);
  return error;
}

// The same walk, from the last child to the first.
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data)) {
  if (!parent->p) return 0;
  struct klist_iter i;
  struct device *child;
  int error = 0;
  klist_iter_init(&parent->p->klist_children, &i);
  while (!error && (child = prev_device(&i))) error = fn(child, data);
  klist_iter_exit(&i);
  return error;
}

// Returns the first matching child with a reference the caller must drop, or null.
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data)) {
  if (!parent || !parent->p) return nullptr;
  struct klist_iter i;
  struct device *child;
  klist_iter_init(&parent->p->klist_children, &i);
  while ((child = next_device(&i)))
    if (match(child, data) && get_device(child)) break;
  klist_iter_exit(&i);
  return child;
}

// ---- Root devices ----

struct root_device {
  struct device dev;
  struct module *owner;
};

static void root_device_release(struct device *dev) { kfree(container_of(dev, struct root_device, dev)); }

// Returns an error pointer, never null.
struct device *__root_device_register(const char *name, struct module *owner) {
  auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));
  if (!root) return static_cast<struct device *>(ERR_PTR(-ENOMEM));
  int err = dev_set_name(&root->dev, "%s", name);
  if (err) {
    // The device was never initialised, so a plain kfree frees it.
    kfree(root);
    return static_cast<struct device *>(ERR_PTR(err));
  }
  // Set before registration, so any later put_device frees the whole root_device.
  root->dev.release = root_device_release;
  err = device_register(&root->dev);
  if (err) {
    // device_register has run device_initialize, so put_device frees the record through
    // root_device_release.
    put_device(&root->dev);
    return static_cast<struct device *>(ERR_PTR(err));
  }
  // Built-in code has no module directory to link to.
  root->owner = owner;
  return &root->dev;
}

void root_device_unregister(struct device *dev) { device_unregister(dev); }

// ---- Names, nodes and moves ----

const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp) {
  *tmp = nullptr;
  // The type's devnode hook wins over the class's. Either hook may also set the mode, and the
  // type's the owner too.
  if (dev->type && dev->type->devnode) *tmp = dev->type->devnode(dev, mode, uid, gid);
  if (*tmp) return *tmp;
  if (dev->class_ && dev->class_->devnode) *tmp = dev->class_->devnode(dev, mode);
  if (*tmp) return *tmp;
  // A name without '!' is returned as it is, with *tmp left null.
  if (!strchr(dev_name(dev), '!')) return dev_name(dev);
  char *s = kstrdup(dev_name(dev), GFP_KERNEL);
  if (!s) return nullptr;
  // '!' stands for a directory separator, so "a!b" becomes "a/b". The copy is returned in *tmp for
  // the caller to kfree.
  strreplace(s, '!', '/');
  *tmp = s;
  return s;
}

int device_rename(struct device *dev, const char *new_name) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  struct kobject *kobj = &dev->kobj;
  int error = -ENOMEM;
  // The old name is copied because kobject_rename replaces it, and the class link is renamed from
  // the old name first.
  const char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
  if (old_device_name) {
    error = 0;
    if (dev->class_ && dev->class_->p)
      error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_device_name, new_name,
                                   kobject_namespace(kobj));
    // The kobject is renamed only after the class link; a failed link rename leaves both names
    // unchanged.
    if (!error) error = kobject_rename(kobj, new_name);
  }
  put_device(dev);
  kfree(old_device_name);
  return error;
}

// device_shutdown walks this list from the tail, so the device moved last is shut down first.
void devices_kset_move_last(struct device *dev) {
  if (!devices_kset) return;
  spin_guard g(&devices_kset->list_lock);
  list_move_tail(&dev->kobj.entry, &devices_kset->list);
}

static void devices_kset_move_after(struct device *deva, struct device *devb) {
  spin_guard g(&devices_kset->list_lock);
  list_move(&deva->kobj.entry, &devb->kobj.entry);
}

static void devices_kset_move_before(struct device *deva, struct device *devb) {
  spin_guard g(&devices_kset->list_lock);
  list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
}

// Moves dev under new_parent in sysfs, then on the parents' child lists, then updates the "device"
// link of a class device. A link failure moves everything back. dpm_order then places the device
// relative to its new parent in the power and shutdown order.
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  int error;
  // The new parent's reference is kept as the device's parent reference; the old parent's is
  // dropped at the end.
  new_parent = get_device(new_parent);
  struct kobject *new_parent_kobj = get_device_parent(dev, new_parent);
  struct device *old_parent;
  error = kobject_move(&dev->kobj, new_parent_kobj);
  if (error) {
    cleanup_glue_dir(new_parent_kobj);
    put_device(new_parent);
    goto out;
  }
  old_parent = dev->parent;
  dev->parent = new_parent;
  if (old_parent) klist_remove(&dev->p->knode_parent);
  if (new_parent) klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
  if (dev->class_) {
    if (old_parent) sysfs_remove_link(&dev->kobj, "device");
    if (new_parent) error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    if (error) {
      // Put everything back where it was.
      if (new_parent) sysfs_remove_link(&dev->kobj, "device");
      if (old_parent) (void)sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
      // The parent field and child list are restored only if the kobject moves back.
      if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
        if (new_parent) klist_remove(&dev->p->knode_parent);
        dev->parent = old_parent;
        if (old_parent) klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
      }
      // error still holds the link failure, and that is returned.
      cleanup_glue_dir(new_parent_kobj);
      put_device(new_parent);
      goto out;
    }
  }
  switch (dpm_order) {
  case DPM_ORDER_NONE:
    break;
  case DPM_ORDER_DEV_AFTER_PARENT:
    // Shutdown walks from the tail, so a device placed after its parent is shut down before it.
    devices_kset_move_after(dev, new_parent);
    break;
  case DPM_ORDER_PARENT_BEFORE_DEV:
    devices_kset_move_before(new_parent, dev);
    break;
  case DPM_ORDER_DEV_LAST:
    device_pm_move_last(dev);
    devices_kset_move_last(dev);
    break;
  }
  // Drops the old parent's reference, taken when the device was added or last moved.
  put_device(old_parent);
out:
  put_device(dev);
  return error;
}

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode) {
  // A primary points at its secondary through secondary, and a secondary's own secondary is the
  // -ENODEV error value that marks it. fn_is_primary is true when dev->fwnode is a primary.
  struct fwnode_handle *fn = dev->fwnode;
  bool fn_is_primary = fn && !IS_ERR(fn->secondary);
  if (fwnode) {
    // Example: dev has primary P with secondary S, and setting Q leaves Q as primary with
    // secondary S and drops P. If dev had only a secondary S, Q takes S as its secondary.
    if (fn_is_primary) fn = fn->secondary;
    if (fn) {
      WARN_ON(fwnode->secondary);
      fwnode->secondary = fn;
    }
    dev->fwnode = fwnode;
  } else {
    // Clearing the primary leaves its secondary in place. With only a secondary, or nothing,
    // fwnode becomes null.
    dev->fwnode = fn_is_primary ? fn->secondary : nullptr;
  }
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode) {
  if (fwnode) fwnode->secondary = static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV));
  // With a primary in place the new node hangs off it; otherwise it becomes dev->fwnode on its
  // own. Passing null detaches the secondary from a primary.
  if (dev->fwnode && !IS_ERR(dev->fwnode->secondary))
    dev->fwnode->secondary = fwnode;
  else
    dev->fwnode = fwnode;
}

// ---- Online and offline ----

void lock_device_hotplug() { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock); }

int lock_device_hotplug_sysfs() {
  if (mutex_trylock(&device_hotplug_lock)) return 0;
  // A sysfs writer never waits for the lock: the system call starts again, so that a holder
  // that removes this very file is not blocked by it.
  msleep(5);
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// Checks children before the device itself, so any descendant that supports offline and is still
// online gives -EBUSY.
static int device_check_offline(struct device *dev, void *) {
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// Returns -EPERM for a device that forbids offline and -EBUSY while a descendant is online. It
// returns 1 when the device is already offline, 0 on success or when the bus has no offline
// support, else the bus hook's error.
int device_offline(struct device *dev) {
  if (dev->offline_disabled) return -EPERM;
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret) return ret;
  device_lock(dev);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = 1;
    } else {
      ret = dev->bus->offline(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
        dev->offline = true;
      }
    }
  }
  device_unlock(dev);
  return ret;
}

// Returns 1 when the device is already online, 0 on success or without bus support, else the bus
// hook's error.
int device_online(struct device *dev) {
  int ret = 0;
  device_lock(dev);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = dev->bus->online(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_ONLINE);
        dev->offline = false;
      }
    } else {
      ret = 1;
    }
  }
  device_unlock(dev);
  return ret;
}

// ---- Shutdown ----

void device_shutdown() {
  // Walks from the tail of devices_kset, so the newest entry is shut down first.
  spin_lock(&devices_kset->list_lock);
  while (!list_empty(&devices_kset->list)) {
    struct device *dev = kobj_to_dev(list_entry(devices_kset->list.prev, struct kobject, entry));
    // Hold the parent so that it outlives the child's shutdown.
    struct device *parent = get_device(dev->parent);
    get_device(dev);
    // Taking the device off the list makes the loop end, and the next tail is a different device.
    list_del_init(&dev->kobj.entry);
    // The spinlock is released across the shutdown, since device_lock takes a mutex.
    spin_unlock(&devices_kset->list_lock);
    // The parent is locked before the child.
    if (parent) device_lock(parent);
    device_lock(dev);
    pm_runtime_get_noresume(dev);
    // The bus's shutdown hook wins over the driver's. With neither, the device is only locked and
    // unlocked.
    if (dev->bus && dev->bus->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->bus->shutdown(dev);
    } else if (dev->driver && dev->driver->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->driver->shutdown(dev);
    }
    device_unlock(dev);
    if (parent) device_unlock(parent);
    put_device(dev);
    put_device(parent);
    spin_lock(&devices_kset->list_lock);
  }
  spin_unlock(&devices_kset->list_lock);
}

// ---- Messages ----

const char *dev_driver_string(const struct device *dev) {
  // Read once, since the driver can be bound or unbound meanwhile. The name comes from the driver,
  // else the bus, else the class, else it is empty.
  struct device_driver *drv = __atomic_load_n(&dev->driver, __ATOMIC_RELAXED);
  if (drv) return drv->name;
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return "";
}

// Builds NUL-separated SUBSYSTEM= and DEVICE= entries and returns their total length without the
// final NUL. It returns 0 when the device has neither class nor bus, or when the text does not
// fit. The class wins over the bus here. Example: class "block" with devt 8:1 gives
// "SUBSYSTEM=block", a NUL, then "DEVICE=b8:1", for 16 + 11 = 27.
size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen) {
  const char *subsys;
  if (dev->class_)
    subsys = dev->class_->name;
  else if (dev->bus)
    subsys = dev->bus->name;
  else
    return 0;
  size_t pos = 0;
  int n = snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
  if (n < 0 || (size_t)n >= hdrlen) goto overflow;
  pos = (size_t)n + 1;  // the NUL between the entries
  if (devt_major(dev->devt)) {
    char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
    n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, devt_major(dev->devt), devt_minor(dev->devt));
  } else if (strcmp(subsys, "net") == 0) {
    // A network device without a number is named "n" plus its interface index.
    n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u", net_device_ifindex(dev));
  } else {
    // Other devices are named "+" subsystem ":" device name.
    n = snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
  }
  if (n < 0 || (size_t)n >= hdrlen - pos) goto overflow;
  return pos + (size_t)n;
overflow:
  WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
  return 0;
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args) {
  char hdr[128];
  // A length of 0 means no header is passed.
  size_t hdrlen = dev ? create_syslog_header(dev, hdr, sizeof(hdr)) : 0;
  return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = dev_vprintk_emit(level, dev, fmt, args);
  va_end(args);
  return r;
}

static void __dev_printk(const char *level, const struct device *dev, struct nested_format *vaf) {
  // The numeric level is the digit at level[1], the character after the level string's first byte.
  if (dev)
    dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
  else
    printk("%s(NULL device *): %pV", level, vaf);
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  struct nested_format vaf = {fmt, &args};
  __dev_printk(level, dev, &vaf);
  va_end(args);
}

// Each function defined with this prints at a fixed level through __dev_printk.
#define define_dev_printk_level(func, kern_level)                   \
  void func(const struct device *dev, const char *fmt, ...) {       \
    va_list args;                                                   \
    va_start(args, fmt);                                            \
    struct nested_format vaf = {fmt, &args};                            \
    __dev_printk(kern_level, dev, &vaf);                            \
    va_end(args);                                                   \
  }

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

// ---- Start-up ----

int __init devices_init() {
  // /sys/devices gets device_uevent_ops, which every device added there uses.
  devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
  if (!devices_kset) return -ENOMEM;
  dev_kobj = kobject_create_and_add("dev", nullptr);
  if (!dev_kobj) goto dev_kobj_err;
  sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
  if (!sysfs_dev_block_kobj) goto block_kobj_err;
  sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
  if (!sysfs_dev_char_kobj) goto char_kobj_err;
  return 0;
// The labels unwind in reverse, removing whatever was made before the failure.
char_kobj_err:
  kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
  kobject_put(dev_kobj);
dev_kobj_err:
  kset_unregister(devices_kset);
  return -ENOMEM;
}
