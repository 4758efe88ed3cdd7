// sysfs: the device model's objects as files under /sys. A kobject is a directory, an attribute a
// small text file (one value, one page at most each way), a binary attribute a file with its own
// callbacks, a group a set of attributes that come and go together, and links relate objects.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

struct file;
struct kernfs_node;
struct kernfs_open_file;
struct kobject;
struct vm_area_struct;

// Only the permission bits become the file's mode; SYSFS_PREALLOC asks for a buffer allocated
// at open, so reads and writes allocate nothing.
struct attribute {
  const char *name;
  umode_t mode;
};
#define SYSFS_PREALLOC 0x1000
static_assert(SYSFS_PREALLOC == 010000);

struct bin_attribute {
  struct attribute attr;
  size_t size;  // 0: unbounded
  void *priv;
  ssize_t (*read)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                  size_t count);
  ssize_t (*write)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                   size_t count);
  int (*mmap)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma);
};

// Files created together, in a subdirectory when the group has a name. is_visible returns the
// mode to use for attribute `n`, 0 to leave it out.
struct attribute_group {
  const char *name;
  umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
  umode_t (*is_bin_visible)(struct kobject *kobj, struct bin_attribute *attr, int n);
  struct attribute **attrs;          // null-terminated
  struct bin_attribute **bin_attrs;  // null-terminated
};

// A kobject type's callbacks for plain attributes: show fills a 4096-byte page and returns its
// length; store gets a NUL-terminated copy of what was written and returns what it consumed.
struct sysfs_ops {
  ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
  ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

// Start-up: the hierarchy and the type "sysfs"; 0 or a negative errno.
int sysfs_init();
#define SYSFS_MAGIC 0x62656572
static_assert(SYSFS_MAGIC == 0x62656572);
extern struct kernfs_node *sysfs_root_kn;

// Directories of kobjects.
int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);

// Attribute files.
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
                           const void *ns);
int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin);
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute **attr);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr) {
  return sysfs_create_file_ns(kobj, attr, nullptr);
}
static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr) {
  sysfs_remove_file_ns(kobj, attr, nullptr);
}

// Links.
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old_name, const char *new_name,
                         const void *new_ns);
int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
                                           const char *target_name);

// Groups.
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);

// "sysfs: cannot create duplicate filename '%s/%s'" with the parent's path.
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
