// Attribute groups: sets of files created and removed together, in a subdirectory when named.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kobject.h>
#include <vorex/fs.h>

#include "sysfs.h"

// Removes `attr`'s file from `parent` if it is the one `attr` created (a file of that name may
// belong to someone else).
static void sysfs_remove_own(struct kernfs_node *parent, const struct attribute *attr) {
  struct kernfs_node *kn = kernfs_find_and_get(parent, attr->name);
  if (!kn) return;
  // The node's private data is the attribute pointer sysfs_add_file_mode_ns stored, so a match
  // means this attribute created the file.
  if (kn->priv == attr) kernfs_remove(kn);
  kernfs_put(kn);
}

static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp) {
  // Every name in both lists is removed; entries that never got a file, because they were hidden,
  // are skipped by kernfs.
  if (grp->attrs)
    for (struct attribute *const *attr = grp->attrs; *attr; attr++)
      kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
  if (grp->bin_attrs)
    for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
      kernfs_remove_by_name_ns(parent, (*bin_attr)->attr.name, nullptr);
}

// Clamps a group file's mode to what group files may have.
static umode_t sysfs_group_mode(const char *name, umode_t mode) {
  WARN(mode & ~(SYSFS_PREALLOC | 0664), "Attribute %s: Invalid permissions 0%o\n", name, (unsigned int)mode);
  // Only read and write bits and SYSFS_PREALLOC remain. For example, 0666 and 0775 both warn and
  // become 0664.
  return mode & (SYSFS_PREALLOC | 0664);
}

// Creates the group's files in order; on an error removes the ones this call created.
static int create_files(struct kernfs_node *parent, struct kobject *kobj, const struct attribute_group *grp,
                        bool update) {
  // n_attrs and n_bins are one past the last index that got a file. Hidden entries inside that
  // range have no file, which is why the rollback goes through sysfs_remove_own.
  int error = 0, n_attrs = 0, n_bins = 0;
  if (grp->attrs) {
    for (int i = 0; grp->attrs[i] && !error; i++) {
      struct attribute *attr = grp->attrs[i];
      umode_t mode = attr->mode;
      // An update may change visibility: drop the old file first.
      if (update) kernfs_remove_by_name_ns(parent, attr->name, nullptr);
      if (grp->is_visible) {
        // The callback gets the entry's index and returns the mode to use; zero hides the file.
        mode = grp->is_visible(kobj, attr, i);
        if (!mode) continue;
      }
      error = sysfs_add_file_mode_ns(parent, attr, false, sysfs_group_mode(attr->name, mode), nullptr);
      if (!error) n_attrs = i + 1;
    }
  }
  // Bin files are created only if every text file succeeded.
  if (!error && grp->bin_attrs) {
    for (int i = 0; grp->bin_attrs[i] && !error; i++) {
      struct bin_attribute *bin_attr = grp->bin_attrs[i];
      umode_t mode = bin_attr->attr.mode;
      if (update) kernfs_remove_by_name_ns(parent, bin_attr->attr.name, nullptr);
      if (grp->is_bin_visible) {
        mode = grp->is_bin_visible(kobj, bin_attr, i);
        if (!mode) continue;
      }
      error = sysfs_add_file_mode_ns(parent, &bin_attr->attr, true, sysfs_group_mode(bin_attr->attr.name, mode),
                                     nullptr);
      if (!error) n_bins = i + 1;
    }
  }
  // Rolls back both lists, including text files when the error came from a bin file.
  if (error) {
    for (int i = 0; i < n_attrs; i++) sysfs_remove_own(parent, grp->attrs[i]);
    for (int i = 0; i < n_bins; i++) sysfs_remove_own(parent, &grp->bin_attrs[i]->attr);
  }
  return error;
}

static int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp) {
  // An update needs an existing directory and fails quietly; a plain create without one is warned
  // about.
  if (update && !kobj->sd) return -EINVAL;
  if (WARN_ON(!kobj->sd)) return -EINVAL;
  // A group must have at least one of the two lists.
  if (!grp->attrs && !grp->bin_attrs) {
    WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
         grp->name ? grp->name : "");
    return -EINVAL;
  }
  struct kernfs_node *kn;
  if (grp->name) {
    // The kobject becomes the group directory's private data, so sysfs_file_kobj resolves files in
    // it to the kobject.
    kn = kernfs_create_dir_ns(kobj->sd, grp->name, S_IFDIR | 0755, kobj, nullptr);
    if (IS_ERR(kn)) {
      if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(kobj->sd, grp->name);
      return (int)PTR_ERR(kn);
    }
  } else {
    kn = kobj->sd;
  }
  // The extra reference makes both branches end with the same kernfs_put.
  kernfs_get(kn);
  int error = create_files(kn, kobj, grp, update);
  // A named directory is removed whole on failure; in the kobject's own directory, create_files
  // has already rolled back.
  if (error && grp->name) kernfs_remove(kn);
  kernfs_put(kn);
  return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp) {
  return internal_create_group(kobj, false, grp);
}

// Every file is removed and created again, so a changed is_visible result shows or hides it.
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp) {
  return internal_create_group(kobj, true, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_create_group(kobj, groups[i]);
    if (error) {
      while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp) {
  struct kernfs_node *parent = kobj->sd, *kn;
  if (grp->name) {
    kn = kernfs_find_and_get(parent, grp->name);
    if (!kn) {
      // A named group that cannot be found is warned about and nothing is removed.
      WARN(1, "sysfs group %p not found for kobject '%s'\n", static_cast<const void *>(grp), kobject_name(kobj));
      return;
    }
  } else {
    kn = parent;
    kernfs_get(kn);
  }
  // The files go first, then the named directory; an unnamed group's files are removed from the
  // kobject's directory.
  remove_files(kn, grp);
  if (grp->name) kernfs_remove(kn);
  kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp) {
  // Merging adds files into an existing named group directory; grp->name must name one, and only
  // grp->attrs is used.
  struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent) return -ENOENT;
  int error = 0, i;
  for (i = 0; grp->attrs[i] && !error; i++) error = sysfs_add_file(parent, grp->attrs[i], false);
  if (error) {
    // The failed one is not ours; the ones before it are.
    for (i -= 2; i >= 0; i--) kernfs_remove_by_name_ns(parent, grp->attrs[i]->name, nullptr);
  }
  kernfs_put(parent);
  return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp) {
  struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
  if (!parent) return;
  for (struct attribute *const *attr = grp->attrs; *attr; attr++)
    kernfs_remove_by_name_ns(parent, (*attr)->name, nullptr);
  kernfs_put(parent);
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name) {
  struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
  if (!parent) return -ENOENT;
  // The link is created inside the group's directory instead of the kobject's own.
  int error = sysfs_create_link_sd(parent, target, link_name);
  kernfs_put(parent);
  return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name) {
  struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
  if (!parent) return;
  // A missing group directory makes this a no-op.
  kernfs_remove_by_name_ns(parent, link_name, nullptr);
  kernfs_put(parent);
}
