// Parameter files under /sys/module: building the "parameters" group of a module kobject, the
// read and write of one file, and the start-up view of the kernel's own parameters.
#include "params_sysfs.h"

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>

#define PARAM_PAGE_SIZE 4096
// Longest module name, its NUL included.
#define MODULE_NAME_LEN 60

#define to_param_attr(m) container_of(m, struct param_attribute, mattr)
#define to_module_version_attr(m) container_of(m, const struct module_version_attribute, mattr)

bool module_sysfs_initialized;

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
  const kernel_param *kp = to_param_attr(mattr)->param;
  if (!kp->ops->set) return -EPERM;

  kernel_param_lock(mk->mod);
  param_check_unsafe(kp);
  int err = kp->ops->set(buf, kp);
  kernel_param_unlock(mk->mod);
  return err ? err : (ssize_t)len;
}

int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name) {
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
  pa->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
  pa->mattr.attr.name = name;
  pa->mattr.attr.mode = kp->perm;
  mk->mp->num = ++num;

  // The reallocation may have moved the records: point the list at them again.
  for (unsigned int i = 0; i < num; i++) mk->mp->grp.attrs[i] = &mk->mp->attrs[i].mattr.attr;
  mk->mp->grp.attrs[num] = nullptr;
  return 0;
}

void free_module_param_attrs(struct module_kobject *mk) {
  if (mk->mp) kfree(mk->mp->grp.attrs);
  kfree(mk->mp);
  mk->mp = nullptr;
}

// VX_STANDIN(drivers/base): kobjects and ksets are not built yet; the kset "module" is a fixed
// table of the kobjects made so far.
static module_kobject *module_kset_table[128];
static bool module_kset_create() { return true; }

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

  int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
  if (err) free_module_param_attrs(mk);
  return err;
}

ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *, char *buf) {
  const module_version_attribute *vattr = to_module_version_attr(mattr);
  return scnprintf(buf, PARAM_PAGE_SIZE, "%s\n", vattr->version);
}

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

constinit const struct module_version_attribute *const builtin_modversions[16] = {
    &modver_cifs,     &modver_ubifs,    &modver_xz_dec, &modver_eeprom_93cx6,
    &modver_sg,       &modver_libata,   &modver_ubi,    &modver_uinput,
    &modver_tda18271, &modver_btusb,    &modver_btintel, &modver_bttlx,
    &modver_btrtl,    &modver_tcp_cubic, &modver_bluetooth, &modver_hidp,
};

// Finds or creates the module kobject of `name`. NULL (after a critical message) when it
// cannot be added.
static module_kobject *locate_module_kobject(const char *name) {
  for (module_kobject *mk : module_kset_table)
    if (mk && !strcmp(mk->kobj.name, name)) return mk;

  auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  char *copy = static_cast<char *>(kmalloc(strlen(name) + 1, GFP_KERNEL));
  if (!mk || !copy) panic("out of memory adding module '%s' to sysfs", name);
  memcpy(copy, name, strlen(name) + 1);
  mk->kobj.name = copy;
  for (module_kobject *&slot : module_kset_table) {
    if (!slot) {
      slot = mk;
      return mk;
    }
  }
  printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n",
         name, -ENOMEM);
  kfree(copy);
  kfree(mk);
  return nullptr;
}

// Adds one built-in parameter to its module's directory; `name_skip` characters of its name are
// the module name and its ".".
static void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam,
                                   unsigned int name_skip) {
  module_kobject *mk = locate_module_kobject(name);
  if (!mk) return;

  if (mk->mp) sysfs_remove_group(&mk->kobj, &mk->mp->grp);
  if (add_sysfs_param(mk, kparam, kparam->name + name_skip))
    panic("out of memory adding parameter %s to sysfs", kparam->name);
  if (sysfs_create_group(&mk->kobj, &mk->mp->grp))
    panic("cannot create the parameter files of module %s", name);
}

static void param_sysfs_builtin() {
  char modname[MODULE_NAME_LEN];
  for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
    if (!kp->perm) continue;
    const char *dot = strchr(kp->name, '.');
    if (!dot) {
      // The kernel's own parameters have no module prefix.
      strcpy(modname, "kernel");
      kernel_add_sysfs_param(modname, kp, 0);
      continue;
    }
    size_t name_len = (size_t)(dot - kp->name);
    if (name_len >= sizeof(modname)) name_len = sizeof(modname) - 1;
    memcpy(modname, kp->name, name_len);
    modname[name_len] = '\0';
    kernel_add_sysfs_param(modname, kp, (unsigned int)(dot - kp->name) + 1);
  }
}

static void version_sysfs_builtin() {
  for (const module_version_attribute *vattr : builtin_modversions) {
    module_kobject *mk = locate_module_kobject(vattr->module_name);
    if (mk) WARN_ON_ONCE(sysfs_create_file(&mk->kobj, &vattr->mattr.attr));
  }
}

// VX_STANDIN(kernel): not yet registered as a subsystem initcall; it needs the slab allocator and sysfs.
int param_sysfs_init() {
  if (!module_kset_create()) {
    printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
    return -ENOMEM;
  }
  module_sysfs_initialized = true;
  version_sysfs_builtin();
  param_sysfs_builtin();
  return 0;
}

// Lookup for tests and the future sysfs glue: the kobject of a built-in module, or NULL.
struct module_kobject *find_builtin_module_kobject(const char *name) {
  for (module_kobject *mk : module_kset_table)
    if (mk && !strcmp(mk->kobj.name, name)) return mk;
  return nullptr;
}
