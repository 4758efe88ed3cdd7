// A place in the file-name space: a mount and a directory entry in it.
#pragma once

struct dentry;
struct vfsmount;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

// Take and drop the references of a path: the mount first, then the dentry; dropped in the
// opposite order.
void path_get(const struct path *path);
void path_put(const struct path *path);
static inline bool path_equal(const struct path *p1, const struct path *p2) {
  return p1->mnt == p2->mnt && p1->dentry == p2->dentry;
}
