// A place in the file-name space: a mount and a directory entry in it.
#pragma once

struct dentry;
struct vfsmount;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};
