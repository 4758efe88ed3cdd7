// ramfs: a file system whose files live only in the page cache, never written back or evicted.
// It also serves as the initial root, which start-up fills from the built-in archive.
#pragma once

#include <vorex/types.h>

struct super_block;
struct dentry;
struct file_system_type;
struct inode;

#define RAMFS_MAGIC 0x858458f6
// The largest page-cache file a 32-bit system can hold.
#define RAMFS_MAX_FILE_SIZE 0x7ffffffffffll
static_assert(RAMFS_MAGIC == 0x858458f6 && RAMFS_MAX_FILE_SIZE == 0x7ffffffffffll);

// Fills a new super block: option string "mode=%o" (root mode, default 0755; other options are
// ignored), the root directory. 0, -ENOMEM, or -EINVAL for a malformed mode.
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
// The type's mount: a new instance per call, an error pointer on failure.
struct dentry *ramfs_mount(struct file_system_type *type, int flags, const char *dev_name, void *data);
// A new ramfs inode of `mode` (device number `dev` for special files) under `dir`, or null.
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
// Registers the "ramfs" type; later calls do nothing. 0 or the registration's error.
int init_ramfs_fs();
