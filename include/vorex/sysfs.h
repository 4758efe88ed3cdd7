// sysfs: attribute groups and files of a kobject.
#pragma once

struct kobject;
struct attribute;
struct attribute_group;

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
