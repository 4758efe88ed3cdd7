// Files without a name: event descriptors and other objects that live only behind a descriptor
// share one inode on the internal "anon_inodefs" and differ by their file and private data.
#pragma once

struct file;
struct inode;
struct file_operations;

// The one inode every anonymous file is bound to (null until the file-system initcalls ran).
extern struct inode *anon_inode_inode;

// A new file named "anon_inode:" + name over `priv`, opened with the access mode and O_NONBLOCK
// of `flags` (FM_NONOTIFY is kept in its mode); the last fput calls fops->release. An error
// pointer: -ENODEV before start-up, -ENOENT when the owner module is going, -ENOMEM.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
// The same file installed at the lowest free descriptor (O_CLOEXEC honoured): the descriptor or
// a negative errno (-EMFILE and the errors above; nothing is left behind).
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);

// The file-system magic of anon_inodefs.
#define ANON_INODE_FS_MAGIC 0x09041934
