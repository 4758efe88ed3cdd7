// debugfs: the in-memory file system of debugging files.
#pragma once

#include <vorex/types.h>

struct dentry;
struct file_operations;

// Creates directory `name` under parent (null: the root); the entry, or null or an error
// pointer when it could not be made.
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
// Creates file `name` with the given mode and operations; data becomes the inode's private data.
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops);
// Creates file `name` that reads and (with a write mode) sets the 32-bit unsigned *value, in
// decimal.
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
// Removes an entry made above (null or an error pointer does nothing).
void debugfs_remove(struct dentry *dentry);
