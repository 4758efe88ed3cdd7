// sysfs: attribute groups and files of a kobject.
#pragma once

struct kobject;
struct attribute;
struct attribute_group;

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);

// Start-up: registers the sysfs type; 0 or a negative errno.
int sysfs_init();
