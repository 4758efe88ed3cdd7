// ramfs's own tables and the option parser it shares with the host tests.
#pragma once

#include <vorex/types.h>

struct file_operations;
struct inode_operations;

extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;

// The mount options: only the root directory's mode.
struct ramfs_mount_opts {
  umode_t mode;
};
#define RAMFS_DEFAULT_MODE 0755

// Parses a comma-separated option string (modified in place; null is empty): "mode=%o" sets the
// root mode (masked to 07777); empty pieces and unknown options are ignored. 0, or -EINVAL for a
// mode that is not an octal number.
int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts);
