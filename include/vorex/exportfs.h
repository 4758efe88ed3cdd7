// File handles: the operations a file system gives to turn its inodes into handles and back.
#pragma once

#include <vorex/libfs.h>  // struct fid and the handle types of 32-bit inode numbers
#include <vorex/types.h>

struct dentry;
struct inode;
struct super_block;

// The type of a handle that did not fit its buffer.
#define FILEID_INVALID 0xff
static_assert(FILEID_INO32_GEN == 1 && FILEID_INVALID == 255);

struct export_operations {
  // Writes the handle of `inode` into `fh` (at most *max_len words, set to the words needed):
  // the handle type, or FILEID_INVALID when the buffer is too short.
  int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
  // The dentry of a handle's inode with a reference, null when it is gone, or an error pointer.
  struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
  struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
  int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
  // The parent directory of a directory, for reconnecting a handle's dentry to the tree.
  struct dentry *(*get_parent)(struct dentry *child);
  int (*commit_metadata)(struct inode *inode);
};
