#include "sysfs_support.h"

#include <vorex/kobject.h>
#include <vorex/sysfs.h>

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
