// The architecture's debugfs directory.
#pragma once

struct dentry;

// "mips" at the root of debugfs, made at boot; null when it could not be made.
extern struct dentry *mips_debugfs_dir;
