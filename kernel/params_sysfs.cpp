// Parameter files under /sys/module: building the "parameters" group of a module kobject, the
// read and write of one file, and the start-up view of the kernel's own parameters.
#include "params_sysfs.h"

#include <vorex/bug.h>
#include <vorex/completion.h>
#include <vorex/init.h>
#include <vorex/errno.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>

// Size of the buffer that a show callback fills. Both show paths here clip their output to it.
#define PARAM_PAGE_SIZE 4096
// Longest module name, its NUL included.
#define MODULE_NAME_LEN 60

// These macros recover the enclosing record from the module_attribute embedded in it as `mattr`.
#define to_param_attr(m) container_of(m, struct param_attribute, mattr)
#define to_module_version_attr(m) container_of(m, const struct module_version_attribute, mattr)

// Becomes true only once param_sysfs_init has created the "module" kset.
bool module_sysfs_initialized;

// The getter writes into buf while the module's parameter lock is held. A negative count is
// returned unchanged, and a zero count gets no newline. For example, a count of 4095 is clipped to
// 4094, the newline goes at index 4094 and the NUL at 4095, and 4095 is returned.
ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf) {
  const kernel_param *kp = to_param_attr(mattr)->param;
  if (!kp->ops->get) return -EPERM;

  kernel_param_lock(mk->mod);
  int count = kp->ops->get(buf, kp);
  kernel_param_unlock(mk->mod);
  if (count > 0) {
    // The newline and the NUL must still fit into the page.
    if (count > PARAM_PAGE_SIZE - 2) count = PARAM_PAGE_SIZE - 2;
    buf[count++] = '\n';
    buf[count] = '\0';
  }
  return count;
}

ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk,
                         const char *buf, size_t len) {
  // On success the whole `len` is reported as consumed, so one write is never split. A non-zero
  // result from the setter is passed back as the error.
  const kernel_param *kp = to_param_attr(mattr)->param;
  if (!kp->ops->set) return -EPERM;

  kernel_param_lock(mk->mod);
  // The unsafe-parameter check runs under the lock, before the setter sees the text.
  param_check_unsafe(kp);
  int err = kp->ops->set(buf, kp);
  kernel_param_unlock(mk->mod);
  return err ? err : (ssize_t)len;
}

// Each call grows two blocks by one entry: the record block to num+1 param_attributes, and the
// pointer list to num+2 slots, which holds num+1 entries plus the NULL end. For example, with
// num=2 there are 3 records and 4 pointers after the call.
int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name) {
  // The first call for this kobject creates an empty group, named "parameters", whose list holds
  // only its terminator.
  if (!mk->mp) {
    mk->mp = static_cast<module_param_attrs *>(kzalloc(sizeof(*mk->mp), GFP_KERNEL));
    if (!mk->mp) return -ENOMEM;
    mk->mp->grp.name = "parameters";
    // The NULL terminator of the attribute list.
    mk->mp->grp.attrs = static_cast<attribute **>(kzalloc(sizeof(attribute *), GFP_KERNEL));
    if (!mk->mp->grp.attrs) return -ENOMEM;
  }

  unsigned int num = mk->mp->num;
  auto *new_mp = static_cast<module_param_attrs *>(
      krealloc(mk->mp, sizeof(*mk->mp) + sizeof(param_attribute) * (num + 1), GFP_KERNEL));
  if (!new_mp) return -ENOMEM;
  mk->mp = new_mp;

  auto **new_attrs = static_cast<attribute **>(
      krealloc(mk->mp->grp.attrs, sizeof(attribute *) * (num + 2), GFP_KERNEL));
  if (!new_attrs) return -ENOMEM;
  mk->mp->grp.attrs = new_attrs;

  param_attribute *pa = &mk->mp->attrs[num];
  memset(pa, 0, sizeof(*pa));
  pa->param = kp;
  pa->mattr.show = param_attr_show;
  // Without any write bit there is no store callback, so module_attr_store answers a write with
  // -EIO.
  pa->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
  pa->mattr.attr.name = name;
  pa->mattr.attr.mode = kp->perm;
  // num is only raised once the new record is filled in, so a failed reallocation leaves the count
  // matching the filled records.
  mk->mp->num = ++num;

  // The reallocation may have moved the records: point the list at them again.
  for (unsigned int i = 0; i < num; i++) mk->mp->grp.attrs[i] = &mk->mp->attrs[i].mattr.attr;
  mk->mp->grp.attrs[num] = nullptr;
  return 0;
}

// Works when mk->mp is null. Resetting it lets a later add_sysfs_param start a fresh group.
void free_module_param_attrs(struct module_kobject *mk) {
  if (mk->mp) kfree(mk->mp->grp.attrs);
  kfree(mk->mp);
  mk->mp = nullptr;
}

// Records with perm 0 get no file. When no record qualifies, no group is created and 0 is
// returned.
int module_kobject_param_setup(struct module_kobject *mk, const struct kernel_param *kparam,
                               unsigned int num) {
  bool params = false;
  for (unsigned int i = 0; i < num; i++) {
    if (!kparam[i].perm) continue;
    params = true;
    int err = add_sysfs_param(mk, &kparam[i], kparam[i].name);
    if (err) {
      free_module_param_attrs(mk);
      return err;
    }
  }
  if (!params) return 0;

  // The group is created once, after all records are in place, because the pointer list may move
  // while it grows.
  int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
  if (err) free_module_param_attrs(mk);
  return err;
}

// The module kobject is unused, because the text comes from the version record alone.
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *, char *buf) {
  const module_version_attribute *vattr = to_module_version_attr(mattr);
  return scnprintf(buf, PARAM_PAGE_SIZE, "%s\n", vattr->version);
}

// Declares a static record with a read-only "version" file whose show prints `ver` and a newline.
#define MODVER(var, mod, ver)                                                                 \
  static constinit const struct module_version_attribute var = {                             \
      .mattr = {.attr = {.name = "version", .mode = 0444}, .show = __modver_version_show},    \
      .module_name = mod,                                                                     \
      .version = ver}
MODVER(modver_cifs, "cifs", "2.09");
MODVER(modver_ubifs, "ubifs", "1");
MODVER(modver_xz_dec, "xz_dec", "1.0");
MODVER(modver_eeprom_93cx6, "eeprom_93cx6", "1.0");
MODVER(modver_sg, "sg", "3.5.36");
MODVER(modver_libata, "libata", "3.00");
MODVER(modver_ubi, "ubi", "1");
MODVER(modver_uinput, "uinput", "0.3");
MODVER(modver_tda18271, "tda18271", "0.4");
MODVER(modver_btusb, "btusb", "0.8");
MODVER(modver_btintel, "btintel", "0.1");
MODVER(modver_bttlx, "bttlx", "0.1");
MODVER(modver_btrtl, "btrtl", "0.1");
MODVER(modver_tcp_cubic, "tcp_cubic", "2.3");
MODVER(modver_bluetooth, "bluetooth", "2.21");
MODVER(modver_hidp, "hidp", "1.2");

// version_sysfs_builtin walks this table. Each record adds a file to the directory named by its
// module_name.
constinit const struct module_version_attribute *const builtin_modversions[16] = {
    &modver_cifs,     &modver_ubifs,    &modver_xz_dec, &modver_eeprom_93cx6,
    &modver_sg,       &modver_libata,   &modver_ubi,    &modver_uinput,
    &modver_tda18271, &modver_btusb,    &modver_btintel, &modver_bttlx,
    &modver_btrtl,    &modver_tcp_cubic, &modver_bluetooth, &modver_hidp,
};

// ---- /sys/module ----

struct kset *module_kset;

#define to_module_attr(n) container_of(n, struct module_attribute, attr)
#define to_module_kobject(n) container_of(n, struct module_kobject, kobj)

// Converts the generic kobject and attribute to their module forms and calls the attribute's own
// show. Without one, the read fails with -EIO.
static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf) {
  struct module_attribute *attribute = to_module_attr(attr);
  if (!attribute->show) return -EIO;
  return attribute->show(attribute, to_module_kobject(kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len) {
  // Same dispatch as module_attr_show, for writes.
  struct module_attribute *attribute = to_module_attr(attr);
  if (!attribute->store) return -EIO;
  return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {module_attr_show, module_attr_store};

// The loader waits on the completion until the directory is really gone.
static void module_kobj_release(struct kobject *kobj) {
  // Only a kobject that was given a completion signals it; otherwise release does nothing.
  struct module_kobject *mk = to_module_kobject(kobj);
  if (mk->kobj_completion) complete(mk->kobj_completion);
}

const struct kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
};

// Only module directories announce themselves, not the directories inside them.
static int uevent_filter(struct kset *, struct kobject *kobj) { return kobj->ktype == &module_ktype; }
static const struct kset_uevent_ops module_uevent_ops = {.filter = uevent_filter};

// "uevent": writing an action name makes the module's directory announce it again.
static ssize_t store_uevent(struct module_attribute *, struct module_kobject *mk, const char *buffer, size_t count) {
  // An unparsable action name returns the parser's error. A parsed one is sent, and the whole
  // count is reported as written.
  enum kobject_action action;
  int rc = kobject_action_type(buffer, count, &action);
  if (rc) return rc;
  kobject_uevent(&mk->kobj, action);
  return (ssize_t)count;
}
// Mode 0200 with only a store callback makes the file write-only.
struct module_attribute module_uevent = {{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr};

// Finds or creates the module kobject of `name`, with a reference the caller drops. NULL (after a
// critical message) when it cannot be added.
static module_kobject *locate_module_kobject(const char *name) {
  // A directory that already exists is reused, together with the reference the lookup returns.
  struct kobject *kobj = kset_find_obj(module_kset, name);
  if (kobj) return to_module_kobject(kobj);

  auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  // A failed allocation here is treated as a bug and is not reported back to the caller.
  BUG_ON(!mk);
  mk->mod = nullptr;
  mk->kobj.kset = module_kset;
  int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
  // Every newly created module directory gets its "uevent" file before it is handed out.
  if (!err) err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
  if (err) {
    // This drops the initialisation reference, which ends in module_kobj_release.
    kobject_put(&mk->kobj);
    printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
    return nullptr;
  }
  // Held in both cases.
  kobject_get(&mk->kobj);
  return mk;
}

// Adds one built-in parameter to its module's directory; `name_skip` characters of its name are
// the module name and its ".".
static void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam,
                                   unsigned int name_skip) {
  // A missing directory has already been reported by locate_module_kobject, so the parameter is
  // silently skipped.
  module_kobject *mk = locate_module_kobject(name);
  if (!mk) return;

  // The existing group is removed, because add_sysfs_param may move its records and
  // sysfs_create_group then adds all files again, old and new.
  if (mk->mp) sysfs_remove_group(&mk->kobj, &mk->mp->grp);
  if (add_sysfs_param(mk, kparam, kparam->name + name_skip))
    panic("out of memory adding parameter %s to sysfs", kparam->name);
  if (sysfs_create_group(&mk->kobj, &mk->mp->grp))
    panic("cannot create the parameter files of module %s", name);
  // Each added parameter announces the directory again, and the put then drops the reference from
  // locate_module_kobject.
  kobject_uevent(&mk->kobj, KOBJ_ADD);
  kobject_put(&mk->kobj);
}

static void param_sysfs_builtin() {
  char modname[MODULE_NAME_LEN];
  // Walks every parameter record between the section bounds. Records with perm 0 get no file.
  for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    if (!kp->perm) continue;
    const char *dot = strchr(kp->name, '.');
    if (!dot) {
      // The kernel's own parameters have no module prefix.
      strcpy(modname, "kernel");
      kernel_add_sysfs_param(modname, kp, 0);
      continue;
    }
    // For example, "printk.time" gives the module "printk" and a skip of 7, so the file is named
    // "time". A prefix longer than 59 characters is truncated in the directory name, but the skip
    // still covers the full prefix.
    size_t name_len = (size_t)(dot - kp->name);
    if (name_len >= sizeof(modname)) name_len = sizeof(modname) - 1;
    memcpy(modname, kp->name, name_len);
    modname[name_len] = '\0';
    kernel_add_sysfs_param(modname, kp, (unsigned int)(dot - kp->name) + 1);
  }
}

static void version_sysfs_builtin() {
  // Each version record adds one file. A failure to create it only warns once, and the directory
  // is announced and released either way.
  for (const module_version_attribute *vattr : builtin_modversions) {
    module_kobject *mk = locate_module_kobject(vattr->module_name);
    if (!mk) continue;
    WARN_ON_ONCE(sysfs_create_file(&mk->kobj, &vattr->mattr.attr));
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
  }
}

int __init param_sysfs_init() {
  // On failure, the flag stays false and no built-in directories are made.
  module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
  if (!module_kset) {
    printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
    return -ENOMEM;
  }
  module_sysfs_initialized = true;
  // Version files are added before parameter files, and both go through locate_module_kobject, so
  // a module can share one directory for both.
  version_sysfs_builtin();
  param_sysfs_builtin();
  return 0;
}
subsys_initcall(param_sysfs_init);
