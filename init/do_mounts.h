// Mounting the root file system.
#pragma once

// Mounts the root named by the root options and makes it pid 1's root; panics when no root can
// be mounted.
void prepare_namespace();
// Mounts `name` on "/root" with each candidate type in turn, once more read-only when every
// type refused; panics when none mounts it.
void mount_block_root(const char *name, int flags);
// Mounts the root device ROOT_DEV names (an NFS root first when it is 0:255).
void mount_root();
// Mounts `name` on "/root" with type `fs` and makes "/root" the current directory: 0 or the
// mount's error.
int do_mount_root(const char *name, const char *fs, int flags, void *data);
// Makes the first RAM disk's node; there is no RAM-disk driver. Returns 0.
int initrd_load();

// The root options: the "root=" text (saved_root_name, and root_device_name without "/dev/"),
// the "rootfstype=" list and the "rootflags=" data.
extern char saved_root_name[64];
extern char *root_device_name;
extern char *root_fs_names;
extern char *root_mount_data;
extern int rd_doload;
extern int mount_initrd;
