// /sys/module on the running kernel: the directories of the built-in modules with their version
// and parameter files, read through the module directory's own file operations.
#include <vorex/kobject.h>
#include <vorex/ktest.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/string.h>

#include "kernel/params_sysfs.h"
#include "sysfs_view.h"

namespace {

// The text of a module directory's file, through the directory's file operations; "" when the
// module or the file is missing.
const char *module_file(const char *module, const char *group, const char *file) {
  static char buf[4096];
  buf[0] = '\0';
  struct kobject *kobj = kset_find_obj(module_kset, module);
  if (!kobj) return buf;
  auto *mk = container_of(kobj, struct module_kobject, kobj);
  struct attribute *attr = nullptr;
  if (!group) {
    for (const module_version_attribute *v : builtin_modversions)
      if (!strcmp(v->module_name, module) && !strcmp("version", file))
        attr = const_cast<struct attribute *>(&v->mattr.attr);
  } else if (mk->mp) {
    for (unsigned i = 0; i < mk->mp->num; i++)
      if (!strcmp(mk->mp->attrs[i].mattr.attr.name, file)) attr = &mk->mp->attrs[i].mattr.attr;
  }
  if (attr) {
    ssize_t n = kobj->ktype->sysfs_ops->show(kobj, attr, buf);
    buf[n > 0 ? n : 0] = '\0';
  }
  kobject_put(kobj);
  return buf;
}


}  // namespace

KTEST_LATE(module_sysfs, versions_and_parameters_of_builtin_modules) {
  KASSERT_TRUE(module_sysfs_initialized);
  sysfs_view sys;
  KASSERT_TRUE(sys.ok);
  KEXPECT_EQ(0, strcmp("1.0\n", module_file("xz_dec", nullptr, "version")));
  KEXPECT_EQ(0, strcmp("3.5.36\n", module_file("sg", nullptr, "version")));
  KEXPECT_EQ(0, strcmp("Y\n", module_file("printk", "parameters", "time")));
  KEXPECT_TRUE(sys.has("/module/printk/parameters/time"));
  KEXPECT_TRUE(sys.has("/module/xz_dec/version"));
  KEXPECT_TRUE(sys.has("/module/xz_dec/uevent"));
  KEXPECT_TRUE(!sys.has("/module/cdrom"));  // every parameter of it has no file
}
