// What the parts of sysfs share.
#pragma once

#include <vorex/kernfs.h>
#include <vorex/spinlock.h>
#include <vorex/sysfs.h>

extern struct kernfs_root *sysfs_root;
// Guards every kobject's directory field while a link to it is made or it is removed.
extern spinlock_t sysfs_symlink_target_lock;
